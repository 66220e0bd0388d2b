// Names as people and file systems compare them (name_order.h).
#include "name_order.h"

#include <cstddef>

#include "utf8.h"

namespace {

// The fixed fold: a file system that folds case compares these letters so.
char32_t upperCase(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) != 0 ? c : c - 1;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t digitsEnd(const std::string& text, std::size_t at) {
    while (at < text.size() && isDigit(text[at])) ++at;
    return at;
}

// Negative, 0 or positive. The folded names are compared byte by byte, which
// in UTF-8 is by code point, but where both hold a run of digits: the longer
// number without its leading zeros is the larger, else the digits decide.
// Every digit sorts between "/" and ":" as itself, whatever number it starts,
// so the order is one.
int compareNames(const std::string& a, const std::string& b) {
    const std::string x = foldLetterCase(a);
    const std::string y = foldLetterCase(b);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() && j < y.size()) {
        if (isDigit(x[i]) && isDigit(y[j])) {
            std::size_t xEnd = digitsEnd(x, i);
            std::size_t yEnd = digitsEnd(y, j);
            while (i + 1 < xEnd && x[i] == '0') ++i;
            while (j + 1 < yEnd && y[j] == '0') ++j;
            if (xEnd - i != yEnd - j) return xEnd - i < yEnd - j ? -1 : 1;
            if (int digits = x.compare(i, xEnd - i, y, j, yEnd - j)) return digits;
            i = xEnd;
            j = yEnd;
            continue;
        }
        unsigned char p = static_cast<unsigned char>(x[i]);
        unsigned char q = static_cast<unsigned char>(y[j]);
        if (p != q) return p < q ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < x.size() || j < y.size()) return i < x.size() ? 1 : -1;
    return a.compare(b);
}

}  // namespace

std::string foldLetterCase(const std::string& name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        unsigned char byte = static_cast<unsigned char>(name[at]);
        if (byte < 0x80) {
            folded += static_cast<char>(upperCase(byte));
            ++at;
            continue;
        }
        Utf8Character character = decodeUtf8(name, at);
        if (character.length == 0) {
            folded += name[at++];
            continue;
        }
        char32_t upper = upperCase(character.codePoint);
        if (upper == character.codePoint) {
            folded.append(name, at, character.length);
        } else {
            appendUtf8(folded, upper);
        }
        at += character.length;
    }
    return folded;
}

bool comesBefore(const std::string& a, const std::string& b) { return compareNames(a, b) < 0; }

bool pathComesBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        std::size_t iEnd = a.find('/', i);
        std::size_t jEnd = b.find('/', j);
        int parts = compareNames(a.substr(i, iEnd == std::string::npos ? std::string::npos : iEnd - i),
                                 b.substr(j, jEnd == std::string::npos ? std::string::npos : jEnd - j));
        if (parts != 0) return parts < 0;
        // Equal parts: the path that ends here comes first.
        if (iEnd == std::string::npos || jEnd == std::string::npos) return iEnd == std::string::npos && jEnd != std::string::npos;
        i = iEnd + 1;
        j = jEnd + 1;
    }
}
