// The ".dbl" block list byte for byte: DOS line ends, labels as they stand,
// unsigned numbers, and when no list is written at all.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// A string literal with its NUL bytes, all but the terminator.
template <std::size_t N>
std::string bytesOf(const char (&text)[N]) {
    // The length is given because a string built from the bare pointer would end at the first NUL.
    return std::string(text, N - 1);
}

// Calls here keep width or height at 0, so a block has no pixel values and the other number can
// still be as large as 0xFFFF.
TestBlock emptyBlock(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                     std::uint16_t aux1, std::uint16_t aux2, const std::string& label) {
    TestBlock block = blockAt(x, y, width, height);
    block.aux1 = aux1;
    block.aux2 = aux2;
    block.label = label;
    return block;
}

struct ListCase {
    const char* why;
    std::vector<TestBlock> blocks;
    std::string blockList;
};

TEST(BlockList, WritesEveryEntryByteForByte) {
    const std::string spaces(16, ' ');
    // A short label is filled with spaces to 16 bytes before line feeds are turned into CR LF:
    // "TWO\nLINES" has 9 characters, gets 7 spaces, and reaches the disk as 17 bytes. The literal
    // with \x1a is split after it since the C that follows would count as another hex digit.
    const ListCase kCases[] = {
        {"a line feed in a label becomes CR LF, so the label takes 17 bytes",
         {emptyBlock(0, 0, 0, 0, 0, 0, "TWO\nLINES")},
         "#1\r\n@0:0(0:0)0:0\r\nTWO\r\nLINES       \r\n"},
        {"CR, the end-of-file mark and NUL are written unchanged, a CR LF pair gains a CR",
         {emptyBlock(0, 0, 0, 0, 0, 0, bytesOf("A\rB\x1a" "C\0D\r\nE"))},
         bytesOf("#1\r\n@0:0(0:0)0:0\r\nA\rB\x1a" "C\0D\r\r\nE      \r\n")},
        {"a label of NULs is 16 bytes 0x00", {emptyBlock(0, 0, 0, 0, 0, 0, std::string(16, '\0'))},
         "#1\r\n@0:0(0:0)0:0\r\n" + std::string(16, '\0') + "\r\n"},
        {"the fields come in the order x, y, width, height, aux1, aux2",
         {emptyBlock(7, 8, 0, 9, 10, 11, "ORDER")}, "#1\r\n@7:8(0:9)10:11\r\nORDER           \r\n"},
        {"numbers are unsigned decimal in full, 0xFFFF is 65535",
         {emptyBlock(0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0x8000, spaces),
          emptyBlock(0, 0, 0, 0xFFFF, 0, 0, spaces)},
         "#2\r\n@65535:65535(65535:0)65535:32768\r\n" + spaces + "\r\n@0:0(0:65535)0:0\r\n" + spaces + "\r\n"},
    };
    for (const ListCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        TestDigitizer file;
        file.blocks = row.blocks;
        dir.writeFile("in.dig", buildDigitizerFile(file));
        // No /y is needed: the directory is new, so there is no old output to ask about.
        RunResult result = runQuorbex(dir.path(), {"in.dig", "pic"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, bannerText());
        EXPECT_EQ(dir.readFile("pic.dbl"), row.blockList);
    }
}

struct SwitchCase {
    const char* why;
    std::vector<std::string> arguments;
    // Decides both the input and the expected picture: false takes the last byte off the file.
    bool goodInput;
    const char* oldBlockList;  // there before the run, or nullptr
    int exitStatus;
};

TEST(BlockList, SwitchDLeavesItAlone) {
    const SwitchCase kCases[] = {
        {"/d: a picture and no block list", {"/d", "in.dig", "pic"}, true, nullptr, 0},
        {"-D with /y: an old block list keeps its bytes", {"-D", "/y", "in.dig", "pic"}, true, "old list", 0},
        {"/d on a truncated file: no block list either", {"in.dig", "pic", "/d"}, false, nullptr, 1},
    };
    for (const SwitchCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        TestDigitizer file;
        file.blocks = {solidBlock(0, 0, 2, 2, 1)};
        std::string input = buildDigitizerFile(file);
        // The block has four values in 8 bytes; with one byte gone the last value is cut and the
        // file counts as truncated.
        if (!row.goodInput) input.pop_back();
        dir.writeFile("in.dig", input);
        if (row.oldBlockList != nullptr) dir.writeFile("pic.dbl", row.oldBlockList);
        RunResult result = runQuorbex(dir.path(), row.arguments);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(dir.exists("pic.lbm"), row.goodInput);
        if (row.oldBlockList != nullptr) {
            EXPECT_EQ(dir.readFile("pic.dbl"), row.oldBlockList);
        } else {
            EXPECT_FALSE(dir.exists("pic.dbl"));
        }
    }
}

// A full disk shows in the buffered writes of a long list and, for a short one,
// only when the list is closed.
TEST(BlockList, FailedWritesAreDiskFull) {
    struct Case {
        const char* why;
        int blockCount;
        bool conflictBehind;  // a last block redefines a register
    } const kCases[] = {
        {"a short list fails when it is closed", 3, false},
        {"a long list fails while it is written", 2000, false},
        {"a failed write is told at once, not hidden by a later colour conflict", 2000, true},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        TestDigitizer file;
        // An entry here takes 32 bytes on disk, 14 for the numbers and 18 for the label. Three
        // blocks make a list of 100 bytes, 2000 blocks one of 64007, both beyond the limit set
        // below.
        file.blocks.assign(static_cast<std::size_t>(row.blockCount), emptyBlock(1, 2, 0, 0, 0, 0, "FULL"));
        if (row.conflictBehind) {
            TestBlock conflict = emptyBlock(0, 0, 0, 0, 0, 0, "CONFLICT");
            // Two colours for register 1 would end the run with the palette message if it got as
            // far as this block.
            conflict.definitions = {{1, 0x0F00}, {1, 0x00F0}};
            file.blocks.push_back(conflict);
        }
        dir.writeFile("in.dig", buildDigitizerFile(file));
        RunRequest request;
        request.arguments = {"in.dig", "pic"};
        // The limit holds for the run; in.dig is written by the test before it and may be larger.
        request.fileSizeLimit = 20;
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_EQ(result.exitStatus, 1);
        // The whole text is compared, so a second message, such as the one for the conflict, would
        // fail the case.
        EXPECT_EQ(result.standardError, bannerText() + consoleText("Disk full.\n"));
        EXPECT_FALSE(dir.exists("pic.lbm"));
        EXPECT_FALSE(dir.exists(kScratchName));
    }
}

}  // namespace
