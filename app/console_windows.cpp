// The console on Windows. When standard input is a console the question reads
// single keys without echo and without Enter; redirected input is read as bytes.
#include <cstdio>
#include <cstdlib>

#include <windows.h>

#include "console.h"

namespace {

HANDLE input = INVALID_HANDLE_VALUE;
DWORD savedMode = 0;
volatile LONG modeChanged = 0;
bool inputIsConsole = false;

void restoreConsole() {
    if (InterlockedExchange(&modeChanged, 0) != 0) SetConsoleMode(input, savedMode);
}

// Ctrl-C, Ctrl-Break or a closed window: restore, then let the default end the process.
BOOL WINAPI restoreOnControl(DWORD) {
    restoreConsole();
    return FALSE;
}

extern "C" void restoreAtExit() { restoreConsole(); }

}  // namespace

// Nothing to do: the C runtime keeps descriptors 0 to 2 taken when the process
// starts without a handle for them (its handle is then -2), so no file opened
// later can become one; the question then reads no key (a "no") and console
// text goes nowhere. Windows has no SIGPIPE: a write to a closed pipe just fails.
void guardStandardStreams() {}

void beginKeyInput() {
    input = GetStdHandle(STD_INPUT_HANDLE);
    // The C runtime's isatty also says yes for the NUL device; the console knows better.
    DWORD mode;
    inputIsConsole = input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
    if (!inputIsConsole) return;
    static bool atExitRegistered = false;
    if (!atExitRegistered) atExitRegistered = std::atexit(restoreAtExit) == 0;
    SetConsoleCtrlHandler(restoreOnControl, TRUE);
    savedMode = mode;
    modeChanged = 1;
    if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) restoreConsole();
}

int readKey() {
    if (input == INVALID_HANDLE_VALUE || input == nullptr) return -1;
    DWORD count = 0;
    if (inputIsConsole) {
        // Wide reads: a narrow read of a key outside the console's code page can
        // come back empty, which would end the question as a no.
        for (;;) {
            wchar_t key;
            SetLastError(ERROR_SUCCESS);
            if (ReadConsoleW(input, &key, 1, &count, nullptr) && count == 1) return key;
            // Ctrl-C cuts a read short; its handler ends the process, unless Ctrl-C is ignored.
            if (GetLastError() != ERROR_OPERATION_ABORTED) return -1;
        }
    }
    unsigned char byte;
    if (!ReadFile(input, &byte, 1, &count, nullptr) || count == 0) return -1;
    return byte;
}

void endKeyInput() {
    restoreConsole();
    if (inputIsConsole) SetConsoleCtrlHandler(restoreOnControl, FALSE);
}
