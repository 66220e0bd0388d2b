// Names beyond ASCII, on Linux and under wine alike: the file named is the
// file opened, never a look-alike that a code page makes of it; messages show
// the names as typed; the 8.3 cut never splits a character; and the name
// limit counts UTF-8 bytes on both.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// A file whose block list tells which file it was: its one block's label.
std::string labelledDigitizer(const std::string& label) {
    TestBlock block = solidBlock(0, 0, 8, 1, 0x81);
    block.label = label;
    return digitizerFileOf({block});
}

std::string blockListOf(const std::string& label) {
    return "#1\r\n@0:0(8:1)0:0\r\n" + label + std::string(16 - label.size(), ' ') + "\r\n";
}

const char kQuestion[] = "Would you like do over write?(y/n)";

struct NameCase {
    const char* why;
    std::vector<TestFile> before;
    std::vector<std::string> arguments;
    std::string keys;
    int exitStatus;
    std::string message;                // after the banner
    std::vector<FileOutcome> outcomes;  // every other file stays as it was
    std::vector<TestFile> written;      // outcomes whose bytes are known
};

void runNameCases(const std::vector<NameCase>& cases) {
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        writeFiles(dir, c.before);
        RunResult result = runQuorbex(dir.path(), c.arguments, c.keys);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(c.message));
        expectFilesLeft(dir, c.before, c.outcomes);
        for (const TestFile& file : c.written) EXPECT_EQ(dir.readFile(file.name), file.bytes) << file.name;
    }
}

// Ω is not in code page 1252, whose best fit for it is O; Ł, ź and 写真 are
// not in it at all.
TEST(UnicodeNames, TheFileNamedIsTheFileOpened) {
    const TestFile omega = {"\u03a9mega.dig", labelledDigitizer("OMEGA")};
    const TestFile plainO = {"Omega.dig", labelledDigitizer("PLAIN O")};
    runNameCases({
        {"a Greek letter beside its look-alike", {omega, plainO}, {"/y", omega.name, "\u03a9mega"}, "", 0, "",
         {{"\u03a9mega.lbm", Left::Picture}, {"\u03a9mega.dbl", Left::BlockList}},
         {{"\u03a9mega.dbl", blockListOf("OMEGA")}}},
        {"the look-alike is opened by its own name", {omega, plainO}, {"/y", plainO.name, "Omega"}, "", 0, "",
         {{"Omega.lbm", Left::Picture}, {"Omega.dbl", Left::BlockList}}, {{"Omega.dbl", blockListOf("PLAIN O")}}},
        {"Polish letters", {{"\u0141\u00f3d\u017a.dig", labelledDigitizer("LODZ")}},
         {"/y", "\u0141\u00f3d\u017a.dig", "\u0141\u00f3d\u017a"}, "", 0, "",
         {{"\u0141\u00f3d\u017a.lbm", Left::Picture}, {"\u0141\u00f3d\u017a.dbl", Left::BlockList}},
         {{"\u0141\u00f3d\u017a.dbl", blockListOf("LODZ")}}},
        {"CJK", {{"\u5199\u771f.dig", labelledDigitizer("PHOTO")}}, {"/y", "\u5199\u771f.dig", "\u5199\u771f"}, "",
         0, "", {{"\u5199\u771f.lbm", Left::Picture}, {"\u5199\u771f.dbl", Left::BlockList}},
         {{"\u5199\u771f.dbl", blockListOf("PHOTO")}}},
        {"a missing file is not replaced by its look-alike", {plainO}, {"/y", omega.name, "pic"}, "", 1,
         "'\u03a9mega.dig' is not available.\n", {}, {}},
        {"an existing look-alike of the picture is no reason to ask", {omega, {"Omega.lbm", "old"}},
         {omega.name, "\u03a9mega"}, "", 0, "", {{"\u03a9mega.lbm", Left::Picture}, {"\u03a9mega.dbl", Left::BlockList}},
         {}},
    });
}

TEST(UnicodeNames, MessagesShowTheNamesAsTyped) {
    const std::string lodz = "\u0141\u00f3d\u017a";
    const std::string photo = "\u5199\u771f";
    TestDigitizer wrongSignature;
    wrongSignature.signature = "DIGITIZER 3 Ver1";
    runNameCases({
        {"not there", {}, {"/y", lodz + ".dig", "pic"}, "", 1, "'" + lodz + ".dig' is not available.\n", {}, {}},
        {"no digitizer file", {{photo + ".dig", buildDigitizerFile(wrongSignature)}}, {"/y", photo + ".dig", photo},
         "", 1, "'" + photo + ".dig' is not digitizer file.\n", {{photo + ".dbl", Left::Empty}}, {}},
        {"both outputs in the question", {{"in.dig", labelledDigitizer("IN")}, {lodz + ".lbm", "old"},
                                          {lodz + ".dbl", "old"}},
         {"in.dig", lodz}, "n", 1,
         "'" + lodz + ".lbm' and '" + lodz + ".dbl' is already available in this disk.\n" + kQuestion +
             "n\n\nbreak!.\n",
         {}, {}},
    });
}

TEST(UnicodeNames, TheCutKeepsWholeCharacters) {
    const std::string photos = "\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f";
    const std::string eight = "\u5199\u771f\u5199\u771f\u5199\u771f\u5199\u771f";
    const TestFile input = {photos + ".dig", labelledDigitizer("PHOTOS")};
    std::vector<NameCase> cases = {
        {"ten CJK characters keep eight", {input}, {"/y", input.name, photos}, "", 0, "",
         {{eight + ".lbm", Left::Picture}, {eight + ".dbl", Left::BlockList}}, {}},
        {"the question names the cut names", {input, {eight + ".dbl", "old"}}, {input.name, photos}, "y", 0,
         "'" + eight + ".dbl' is already available in this disk.\n" + kQuestion + "y\n",
         {{eight + ".lbm", Left::Picture}, {eight + ".dbl", Left::BlockList}}, {}},
        {"umlauts in the base and in the extension", {input}, {"/y", input.name, "\u00dcberschall.\u00e4\u00f6\u00fc\u00df"},
         "", 0, "", {{"\u00dcberscha.\u00e4\u00f6\u00fc", Left::Picture}, {"\u00dcberscha.dbl", Left::BlockList}}, {}},
    };
    if (!binaryIsWindows()) {
        // wine hands a Windows program such bytes as U+FFFD; Linux keeps them.
        cases.push_back({"a name in ISO 8859-1 is cut by bytes", {input}, {"/y", input.name, "\xdc" "berschall"}, "", 0,
                         "", {{"\xdc" "berscha.lbm", Left::Picture}, {"\xdc" "berscha.dbl", Left::BlockList}}, {}});
    }
    runNameCases(cases);
}

// A limit in characters would let Windows names run three times as long as
// the same names on Linux.
TEST(UnicodeNames, TheNameLimitCountsUtf8Bytes) {
    std::string name141;
    for (int i = 0; i < 47; ++i) name141 += "\u5199";
    const std::string name143 = name141 + "ab";
    const std::string name144 = name141 + "\u5199";
    const TestFile input = {name143, labelledDigitizer("LONG")};
    runNameCases({
        {"143 bytes are taken", {input}, {"/y", input.name, "pic"}, "", 0, "",
         {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}}, {}},
        {"144 bytes, 48 characters, are too long", {input}, {"/y", input.name, name144}, "", 1,
         "'" + name144 + "' is too long.\n", {}, {}},
    });
}

}  // namespace
