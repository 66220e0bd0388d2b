// UTF-8 as names carry it: the 8.3 cut counts its characters, and on Windows
// every name passes between the system's UTF-16 and the run's UTF-8.
#pragma once

#include <cstddef>
#include <string>

struct Utf8Character {
    std::size_t length = 0;  // 1 to 4 bytes; 0 where no character starts
    char32_t codePoint = 0;
};

// The character at `at`. Overlong forms, code points past U+10FFFF and stray
// or missing continuation bytes are none; a surrogate's three-byte form is
// decoded, since it is how a Windows name keeps an unpaired one (see below),
// and only utf16FromUtf8 refuses it.
Utf8Character decodeUtf8(const std::string& text, std::size_t at);

bool isSurrogate(char32_t codePoint);

// The code point's UTF-8 form, a surrogate's three-byte one included.
void appendUtf8(std::string& text, char32_t codePoint);

// A surrogate pair becomes its one character; an unpaired surrogate, which a
// Windows name may hold, becomes its own three-byte form, so that the name
// stays what was typed and yet is no UTF-8 that utf16FromUtf8 would take.
std::string utf8FromUtf16(const std::u16string& units);

// False, with `units` undefined, unless the text is well-formed UTF-8
// without surrogates.
bool utf16FromUtf8(const std::string& text, std::u16string& units);
