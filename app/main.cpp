// quorbex: converts a digitizer block file into an IFF ILBM picture.
#include <string>
#include <vector>

#include "run.h"

#ifdef _WIN32
#include <cwchar>

#include "utf8.h"

// The arguments as typed, in UTF-16: the ANSI ones pass through the code
// page, which turns every character it lacks into a look-alike or a '?'.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(utf8FromUtf16(std::u16string(argv[i], argv[i] + std::wcslen(argv[i]))));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return run(arguments);
}
#endif
