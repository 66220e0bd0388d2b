/*
 * Compares byte strings and renders values for test messages. The text for a difference is built
 * on the offset search, while the colour and line-end helpers stand alone.
 */
#include "byte_text.h"

#include <cstdio>

std::size_t firstDifferingOffset(const std::string& actual, const std::string& expected) {
    if (actual == expected) return std::string::npos;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return at;
}

std::string describeDifference(const std::string& actual, const std::string& expected) {
    std::size_t at = firstDifferingOffset(actual, expected);
    if (at == std::string::npos) return "none";
    return "offset " + std::to_string(at) + " (sizes " + std::to_string(actual.size()) + " and " +
           std::to_string(expected.size()) + ")";
}

std::string hexRgb(std::uint32_t rgb) {
    // Six digits and the terminating null take seven bytes; the mask keeps a set top byte of rgb
    // from adding digits.
    char text[8];
    std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
    return text;
}

std::string withCrLf(const std::string& text) {
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // A text that already has "\r\n" comes out with "\r\r\n".
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}
