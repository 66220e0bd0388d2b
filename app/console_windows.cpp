// The console on Windows. When standard input is a console the question reads
// single keys without echo and without Enter; redirected input is read as bytes.
// Console text shows names in full Unicode.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include "console.h"
#include "utf8.h"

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

// Each byte that starts no character, and each unpaired surrogate, as '?'.
std::string displayText(const std::string& text) {
    std::string shown;
    for (std::size_t at = 0; at < text.size();) {
        Utf8Character character = decodeUtf8(text, at);
        if (character.length == 0 || isSurrogate(character.codePoint)) {
            shown += '?';
            at += character.length == 0 ? 1 : character.length;
        } else {
            shown.append(text, at, character.length);
            at += character.length;
        }
    }
    return shown;
}

}  // namespace

// A console gets the names as typed through its wide calls, whatever its code
// page. Redirected, the text stays UTF-8, byte for byte as on Linux but for
// the CR LF, so that a script reads every name exactly.
void writeConsoleText(const std::string& text) {
    const std::string shown = displayText(text);
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    std::u16string units;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode) ||
        !utf16FromUtf8(shown, units)) {
        std::fwrite(shown.data(), 1, shown.size(), stderr);
        return;
    }
    std::wstring wide;
    for (char16_t unit : units) {
        if (unit == u'\n') wide += L'\r';
        wide += static_cast<wchar_t>(unit);
    }
    const wchar_t* next = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
        DWORD written = 0;
        // Lost, as a write to a closed stream would be.
        if (!WriteConsoleW(error, next, left, &written, nullptr) || written == 0) return;
        next += written;
        left -= written;
    }
}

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
