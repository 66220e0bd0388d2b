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
