// Console text, on every platform: standard error, which holds nothing back.
#include <cstdio>
#include <vector>

#include "console.h"

// Formatted whole first, so that the platform can write the text, names and
// all, in one piece.
void consolePrintList(const char* format, std::va_list arguments) {
    std::va_list measuring;
    va_copy(measuring, arguments);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) return;
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    writeConsoleText(std::string(text.data(), static_cast<std::size_t>(length)));
}

void consolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    consolePrintList(format, arguments);
    va_end(arguments);
}
