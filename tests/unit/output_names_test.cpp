// The picture and block list names derived from the second name.
#include <gtest/gtest.h>

#include "output_names.h"

namespace {

// Holds deriveOutputNames and makePath to tables of literal names. One given name yields two: the
// .lbm name keeps an extension that was given, while the .dbl name replaces it. Both share the
// directory and the shortened base.
struct NameCase {
    const char* secondName;
    const char* lbmName;
    const char* dblName;
    const char* why;
};

// The base begins behind the last separator or drive colon, and the last dot after that point
// opens the extension. "verylongname.ext" thus becomes "verylong.ext" and "verylong.dbl", while
// the dot in "dir.x\\pic" stays part of the directory.
const NameCase kNameCases[] = {
    {"pic", "pic.lbm", "pic.dbl", "extension added"},
    {"pic.iff", "pic.iff", "pic.dbl", "a given extension is kept"},
    {"b:\\art\\pic", "b:\\art\\pic.lbm", "b:\\art\\pic.dbl", "drive and backslash directory"},
    {"art/pic", "art/pic.lbm", "art/pic.dbl", "slash directory"},
    {"picturefile", "picturef.lbm", "picturef.dbl", "base cut to 8 characters"},
    {"pic.abcdef", "pic.abc", "pic.dbl", "extension cut to 3 characters"},
    {"dir.x\\pic", "dir.x\\pic.lbm", "dir.x\\pic.dbl", "a dot in the directory is no extension"},
    {"pic.", "pic.", "pic.dbl", "a lone dot is an extension"},
    {"", ".lbm", ".dbl", "empty name"},
    {"c:pic", "c:pic.lbm", "c:pic.dbl", "drive without directory"},
    {"a.b.c", "a.b.c", "a.b.dbl", "only the last dot opens the extension"},
    {"verylongname.ext", "verylong.ext", "verylong.dbl", "long base with extension"},
    {"p", "p.lbm", "p.dbl", "one character"},
    {":", ":.lbm", ":.dbl", "one colon is no drive"},
    {"c:", "c:.lbm", "c:.dbl", "drive alone"},
    {"/", "/.lbm", "/.dbl", "separator alone"},
    {"a/b.c/", "a/b.c/.lbm", "a/b.c/.dbl", "trailing separator: empty base"},
    {".pic", ".pic", ".dbl", "a dot that opens the name opens its extension: empty base"},
    {"out/.iff", "out/.iff", "out/.dbl", "a dot right behind the separator opens the extension"},
    {".", ".", ".dbl", "a lone dot is the extension of an empty base"},
};

TEST(OutputNames, DerivedFromTheSecondName) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(std::string(c.why) + ": '" + c.secondName + "'");
        OutputNames names = deriveOutputNames(c.secondName);
        EXPECT_EQ(names.lbmName, c.lbmName);
        EXPECT_EQ(names.dblName, c.dblName);
    }
}

// UTF-8 is cut by characters, so that no name is left with half a character;
// other bytes, from a system of another encoding, as they always were.
const NameCase kCharacterCases[] = {
    {"\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f",
     "\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f.lbm",
     "\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f.dbl", "ten CJK characters keep eight"},
    {"\u00dcberschall.\u00e4\u00f6\u00fc\u00df", "\u00dcberscha.\u00e4\u00f6\u00fc", "\u00dcberscha.dbl",
     "umlauts in the base and the extension"},
    {"\u5199\u771f.dig", "\u5199\u771f.dig", "\u5199\u771f.dbl", "short enough: nothing cut"},
    {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
     "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600.lbm",
     "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600.dbl",
     "four-byte characters"},
    {"abcdefgh\u00e4", "abcdefgh.lbm", "abcdefgh.dbl", "the ninth character goes, both its bytes"},
    {"Cafe\u0301 au lait", "Cafe\u0301 au.lbm", "Cafe\u0301 au.dbl",
     "a combining accent is a character of its own"},
    {"\u00e4\u00e4\u00e4/\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4",
     "\u00e4\u00e4\u00e4/\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4.lbm",
     "\u00e4\u00e4\u00e4/\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4.dbl", "the directory is never cut"},
    {"\xdc" "berschall.\xe4\xf6\xfc\xdf", "\xdc" "berscha.\xe4\xf6\xfc", "\xdc" "berscha.dbl",
     "ISO 8859-1 is cut by bytes"},
    {"\u5199\u771f\u5199\u771f\xff\u5199\u771f", "\u5199\u771f\xe5\x86.lbm", "\u5199\u771f\xe5\x86.dbl",
     "a base that is not UTF-8 is cut by bytes, as it always was"},
    {"\xff/\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199",
     "\xff/\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f.lbm",
     "\xff/\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f.dbl",
     "a directory of another encoding does not decide for the base"},
};

TEST(OutputNames, CutByCharacters) {
    for (const NameCase& c : kCharacterCases) {
        SCOPED_TRACE(std::string(c.why) + ": '" + c.secondName + "'");
        OutputNames names = deriveOutputNames(c.secondName);
        EXPECT_EQ(names.lbmName, c.lbmName);
        EXPECT_EQ(names.dblName, c.dblName);
    }
}

TEST(OutputNames, LongDirectoryIsKeptWhole) {
    // With 140 characters the directory is far longer than the 8 allowed for a base, which shows
    // that the cut spares it.
    std::string directory = std::string(140, 'd') + "/";
    OutputNames names = deriveOutputNames(directory + "pic");
    EXPECT_EQ(names.lbmName, directory + "pic.lbm");
}

TEST(OutputNames, MakePathAddsMissingSeparatorAndDot) {
    // "art" gains a backslash and "lbm" a dot. The next call brings both along and gets no second
    // one, and an empty extension adds no dot.
    EXPECT_EQ(makePath("c:", "art", "pic", "lbm"), "c:art\\pic.lbm");
    EXPECT_EQ(makePath("", "art/", "pic", ".lbm"), "art/pic.lbm");
    EXPECT_EQ(makePath("", "", "pic", ""), "pic");
}

}  // namespace
