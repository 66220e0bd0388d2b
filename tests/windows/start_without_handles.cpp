// Starts a Windows program with some of its standard handles missing, as a
// service or a program without a console may start it, or on the NUL device,
// to compare. Used by missing_handles_test.sh under wine.
//   start_without_handles STREAMS PROGRAM [ARGUMENT...]
// STREAMS has one letter each for standard input, output and error: "-" hands
// on this program's own handle, "x" none at all, "n" the NUL device.
// The exit status is the program's, or 120 when it cannot be started.
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

namespace {

constexpr int kCannotStart = 120;

// The rules by which the C runtime splits a command line into arguments.
std::string quoted(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    return out + "\"";
}

HANDLE handleFor(char letter, DWORD ownHandle, bool forReading) {
    if (letter == 'x') return nullptr;
    if (letter == 'n') {
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
        return CreateFileA("NUL", forReading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherited, OPEN_EXISTING, 0, nullptr);
    }
    return GetStdHandle(ownHandle);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strlen(argv[1]) != 3 || std::strspn(argv[1], "-xn") != 3) {
        std::fprintf(stderr, "usage: start_without_handles STREAMS PROGRAM [ARGUMENT...]\n");
        return kCannotStart;
    }
    std::string commandLine = quoted(argv[2]);
    for (int i = 3; i < argc; ++i) commandLine += " " + quoted(argv[i]);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handleFor(argv[1][0], STD_INPUT_HANDLE, true);
    startup.hStdOutput = handleFor(argv[1][1], STD_OUTPUT_HANDLE, false);
    startup.hStdError = handleFor(argv[1][2], STD_ERROR_HANDLE, false);
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "start_without_handles: cannot start %s (error %lu)\n", argv[2], GetLastError());
        return kCannotStart;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = kCannotStart;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
