// UTF-8 decoded and encoded by hand: the C++ library's converters are
// deprecated, and none of them keeps an unpaired surrogate.
//
//   bytes  first byte  then            code points
//       1  00..7F                      U+0000..U+007F
//       2  C2..DF      80..BF          U+0080..U+07FF
//       3  E0..EF      2 x 80..BF      U+0800..U+FFFF (ED A0..BF: the surrogates)
//       4  F0..F4      3 x 80..BF      U+10000..U+10FFFF
#include "utf8.h"

namespace {

constexpr char32_t kLastCodePoint = 0x10FFFF;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Needs at to lie inside text. A malformed or cut sequence gives the empty result, which
// utf16FromUtf8 recognises by its length of 0. Surrogates are decoded like other code points, so a
// caller that cannot take them has to test for them.
Utf8Character decodeUtf8(const std::string& text, std::size_t at) {
    const unsigned char first = static_cast<unsigned char>(text[at]);
    std::size_t length;
    char32_t codePoint;
    // The least value that needs this length. Without it an overlong form would pass: C0 80
    // decodes to 0, which is below 0x80.
    char32_t smallest;
    if (first < 0x80) return {1, first};
    if (first >= 0xC0 && first < 0xE0) {
        length = 2;
        codePoint = first & 0x1F;
        smallest = 0x80;
    } else if (first >= 0xE0 && first < 0xF0) {
        length = 3;
        codePoint = first & 0x0F;
        smallest = 0x800;
    } else if (first >= 0xF0 && first < 0xF8) {
        length = 4;
        codePoint = first & 0x07;
        smallest = 0x10000;
    } else {
        return {};
    }
    // Keeps the loop below from reading past the end when the text stops inside a character.
    if (text.size() - at < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[at + i]);
        if (!isContinuation(byte)) return {};
        // E2 82 AC goes 0x2, 0x82, 0x20AC.
        codePoint = codePoint << 6 | (byte & 0x3F);
    }
    // Lead bytes F5..F7 get this far and fail here, as does F4 90 80 80, which gives 0x110000.
    if (codePoint < smallest || codePoint > kLastCodePoint) return {};
    return {length, codePoint};
}

// Checks nothing: the code point must be at most 0x10FFFF, and a surrogate becomes three bytes,
// D800 giving ED A0 80.
void appendUtf8(std::string& text, char32_t codePoint) {
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | codePoint >> 6);
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | codePoint >> 12);
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | codePoint >> 18);
        text += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isSurrogate(char32_t codePoint) { return codePoint >= 0xD800 && codePoint <= 0xDFFF; }

// Cannot refuse its input. An unpaired surrogate is written as three bytes, which utf16FromUtf8
// will not take back.
std::string utf8FromUtf16(const std::u16string& units) {
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t codePoint = units[i];
        const bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(text, codePoint);
    }
    return text;
}

// On false, units still holds what was converted ahead of the bad character. Empty text succeeds
// with no units.
bool utf16FromUtf8(const std::string& text, std::u16string& units) {
    units.clear();
    for (std::size_t at = 0; at < text.size();) {
        Utf8Character character = decodeUtf8(text, at);
        // Tested before at moves on, as a length of 0 would keep the loop in place forever.
        if (character.length == 0 || isSurrogate(character.codePoint)) return false;
        at += character.length;
        if (character.codePoint < 0x10000) {
            units += static_cast<char16_t>(character.codePoint);
        } else {
            // 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200 give
            // DE00.
            const char32_t above = character.codePoint - 0x10000;
            units += static_cast<char16_t>(0xD800 + (above >> 10));
            units += static_cast<char16_t>(0xDC00 + (above & 0x3FF));
        }
    }
    return true;
}
