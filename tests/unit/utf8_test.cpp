// UTF-8 as names carry it: what is a character, and the way between UTF-16
// and UTF-8 that Windows names take, unpaired surrogates included.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

struct DecodeCase {
    std::string bytes;
    std::size_t length;  // 0: no character starts at the first byte
    char32_t codePoint;
    bool utf8;  // the bytes are UTF-8: utf16FromUtf8 takes them
    const char* why;
};

const DecodeCase kDecodeCases[] = {
    {"A", 1, U'A', true, "ASCII"},
    {"\xc3\xa4", 2, U'ä', true, "two bytes"},
    {"\xe5\x86\x99", 3, U'写', true, "three bytes"},
    {"\xf0\x9f\x98\x80", 4, U'😀', true, "four bytes"},
    {"\xc2\x80", 2, 0x80, true, "the smallest two-byte character"},
    {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, true, "the last code point"},
    {"\xed\xa0\x80", 3, 0xD800, false, "a surrogate's form is decoded but is no UTF-8"},
    {"\xed\x9f\xbf", 3, 0xD7FF, true, "just below the surrogates"},
    {"\xc3", 0, 0, false, "cut after its first byte"},
    {"\xe5\x86", 0, 0, false, "cut after its second byte"},
    {"\x86\x99", 0, 0, false, "a continuation byte starts nothing"},
    {"\xc3\x41", 0, 0, false, "a continuation byte missing"},
    {"\xc0\xaf", 0, 0, false, "an overlong '/'"},
    {"\xe0\x80\xaf", 0, 0, false, "an overlong '/' in three bytes"},
    {"\xf4\x90\x80\x80", 0, 0, false, "past U+10FFFF"},
    {"\xff", 0, 0, false, "a byte UTF-8 never holds"},
    {"\xdc", 0, 0, false, "ISO 8859-1 'Ü'"},
};

TEST(Utf8, WhatIsACharacter) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.why);
        Utf8Character character = decodeUtf8(c.bytes, 0);
        EXPECT_EQ(character.length, c.length);
        if (c.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(character.codePoint), static_cast<std::uint32_t>(c.codePoint));
        }
        std::u16string units;
        EXPECT_EQ(utf16FromUtf8(c.bytes, units), c.utf8);
    }
}

struct Utf16Case {
    std::u16string units;
    std::string bytes;
    bool utf8;  // the bytes are UTF-8, and come back as the same units
    const char* why;
};

const Utf16Case kUtf16Cases[] = {
    {u"\u03a9mega", "\xce\xa9mega", true, "a Greek letter"},
    {u"\u0141\u00f3d\u017a", "\xc5\x81\xc3\xb3" "d\xc5\xba", true, "Polish letters, outside code page 1252"},
    {u"\u5199\u771f", "\xe5\x86\x99\xe7\x9c\x9f", true, "CJK"},
    {u"\U0001F600", "\xf0\x9f\x98\x80", true, "a surrogate pair is one character"},
    {std::u16string(1, u'\xd800') + u"x", "\xed\xa0\x80x", false, "an unpaired high surrogate keeps its form"},
    {u"x" + std::u16string(1, u'\xdc00'), "x\xed\xb0\x80", false, "an unpaired low surrogate keeps its form"},
    {std::u16string(1, u'\xdc00') + std::u16string(1, u'\xd800'), "\xed\xb0\x80\xed\xa0\x80", false,
     "low before high is no pair"},
    {u"", "", true, "empty"},
};

TEST(Utf8, FromAndToUtf16) {
    for (const Utf16Case& c : kUtf16Cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(utf8FromUtf16(c.units), c.bytes);
        std::u16string back;
        EXPECT_EQ(utf16FromUtf8(c.bytes, back), c.utf8);
        if (c.utf8) {
            EXPECT_TRUE(back == c.units);
        }
    }
}

// A name is refused for a broken byte anywhere in it, not only at its start.
TEST(Utf8, BrokenBytesAnywhereAreFound) {
    std::u16string units;
    EXPECT_FALSE(utf16FromUtf8("abc\xe5\x86", units));
    EXPECT_FALSE(utf16FromUtf8("\xe5\x86\x99\xe7\x9c", units));
    EXPECT_FALSE(utf16FromUtf8("pic\xff.lbm", units));
    EXPECT_FALSE(utf16FromUtf8("pic\xed\xa0\x80.lbm", units));
    EXPECT_TRUE(utf16FromUtf8("\xe5\x86\x99\xe7\x9c\x9f.dig", units));
}

}  // namespace
