// Console text, on every platform: standard error, which holds nothing back.
#include <cstdio>

#include "console.h"

// Formats text to stderr through one list form, and copies a name so that it shows on one line.
void consolePrintList(const char* format, std::va_list arguments) { std::vfprintf(stderr, format, arguments); }

void consolePrint(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    consolePrintList(format, arguments);
    va_end(arguments);
}

std::string shownName(const std::string& name) {
    std::string shown = name;
    for (char& c : shown) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up stay, so UTF-8 names survive.
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}
