// Starts a Windows program as a Linux parent cannot under wine: with some of
// its standard handles missing, as a service or a program without a console
// may start it, or on the NUL device, to compare; and with arguments that hold
// any UTF-16 unit, an unpaired surrogate too, which no Linux argument turns
// into. Used by missing_handles_test.sh and unicode_names_test.sh.
//   start_program STREAMS PROGRAM [ARGUMENT...]
// STREAMS has one letter each for standard input, output and error: "-" hands
// on this program's own handle, "x" none at all, "n" the NUL device. In the
// arguments, \uXXXX stands for the UTF-16 unit XXXX.
// The exit status is the program's, or 120 when it cannot be started.
#include <cstdio>
#include <cwchar>
#include <string>

#include <windows.h>

namespace {

constexpr int kCannotStart = 120;

// The rules by which the C runtime splits a command line into arguments.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

std::wstring withUnits(const wchar_t* argument) {
    std::wstring out;
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (c[0] == L'\\' && c[1] == L'u' && std::wcslen(c) >= 6) {
            out += static_cast<wchar_t>(std::wcstoul(std::wstring(c + 2, 4).c_str(), nullptr, 16));
            c += 5;
        } else {
            out += *c;
        }
    }
    return out;
}

HANDLE handleFor(wchar_t letter, DWORD ownHandle, bool forReading) {
    if (letter == L'x') return nullptr;
    if (letter == L'n') {
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
        return CreateFileW(L"NUL", forReading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherited, OPEN_EXISTING, 0, nullptr);
    }
    return GetStdHandle(ownHandle);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3 || std::wcslen(argv[1]) != 3 || std::wcsspn(argv[1], L"-xn") != 3) {
        std::fprintf(stderr, "usage: start_program STREAMS PROGRAM [ARGUMENT...]\n");
        return kCannotStart;
    }
    std::wstring commandLine = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) commandLine += L" " + quoted(withUnits(argv[i]));

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handleFor(argv[1][0], STD_INPUT_HANDLE, true);
    startup.hStdOutput = handleFor(argv[1][1], STD_OUTPUT_HANDLE, false);
    startup.hStdError = handleFor(argv[1][2], STD_ERROR_HANDLE, false);
    PROCESS_INFORMATION process;
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "start_program: cannot start the program (error %lu)\n", GetLastError());
        return kCannotStart;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = kCannotStart;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
