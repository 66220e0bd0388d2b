// Salvaged pictures, pixel for pixel, against the model's salvage of the same
// bytes: files cut at every kind of boundary, files whose definitions
// conflict, reads that fail part-way, and files with nothing to salvage.
// Each file is salvaged by salvage_driver in a process of its own, as the
// programs beside quorbex do it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "digitizer_model.h"
#include "replay_oracle.h"
#include "salvage.h"
#include "salvage_run.h"

namespace {

std::string refusalMessage(SalvageRefusal refusal) {
    switch (refusal) {
    case SalvageRefusal::None: return "";
    case SalvageRefusal::NotDigitizer: return "'in.dig' is not digitizer file.\n";
    case SalvageRefusal::Truncated: return "'in.dig' is truncated.\n";
    case SalvageRefusal::Unreadable: return "Can not read 'in.dig'.\n";
    case SalvageRefusal::ColourConflict: return "Color palette error.\n";
    }
    return "";
}

// What salvage_driver prints ahead of its Warning line.
std::string factsText(const ExpectedSalvage& expected) {
    auto yesNo = [](bool value) { return value ? "yes" : "no"; };
    char line[200];
    std::string text;
    text += std::string("salvaged ") + yesNo(expected.salvaged) + "\n";
    text += std::string("cut ") + yesNo(expected.cut) + "\n";
    text += std::string("read failed ") + yesNo(expected.readFailed) + "\n";
    if (expected.cut || expected.readFailed) text += "ends at " + std::to_string(expected.endOffset) + "\n";
    if (expected.cut) {
        text += "in block " + std::to_string(expected.endBlock) + " of " + std::to_string(expected.blockCount) + "\n";
    }
    std::snprintf(line, sizeof line, "painted %u, %u %%\n", expected.paintedPixels,
                  static_cast<unsigned>(std::uint64_t{expected.paintedPixels} * 100 / kCanvasBytes));
    text += line;
    text += "conflicts " + std::to_string(expected.conflicts.size()) + " in " +
            std::to_string(expected.conflictBlocks) + " blocks\n";
    for (std::size_t i = 0; i < expected.conflicts.size() && i < kNamedConflicts; ++i) {
        text += "register " + std::to_string(expected.conflicts[i].colorRegister) + " in block " +
                std::to_string(expected.conflicts[i].block) + "\n";
    }
    text += "entries " + std::to_string(expected.entries) + "\n";
    return text;
}

std::string hexPixel(const std::string& rgba, std::size_t pixel) {
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", static_cast<unsigned char>(rgba[4 * pixel]),
                  static_cast<unsigned char>(rgba[4 * pixel + 1]), static_cast<unsigned char>(rgba[4 * pixel + 2]),
                  static_cast<unsigned char>(rgba[4 * pixel + 3]));
    return text;
}

// The first pixel that differs, by column and row, and how many do.
std::string pictureDifference(const std::string& actual, const std::vector<std::uint8_t>& expected) {
    const std::string due(expected.begin(), expected.end());
    if (actual.size() != due.size()) {
        return "the picture has " + std::to_string(actual.size()) + " bytes, " + std::to_string(due.size()) + " due";
    }
    std::size_t first = 0;
    std::size_t differing = 0;
    for (std::size_t pixel = 0; pixel < due.size() / 4; ++pixel) {
        if (actual.compare(4 * pixel, 4, due, 4 * pixel, 4) == 0) continue;
        if (differing++ == 0) first = pixel;
    }
    if (differing == 0) return "";
    return std::to_string(differing) + " pixels differ; the first, column " + std::to_string(first % 320) +
           " row " + std::to_string(first / 320) + ", is " + hexPixel(actual, first) + " where " +
           hexPixel(due, first) + " is due";
}

// The salvage of bytes as the model works it out: the refusal, or the facts,
// the picture and the block list.
void expectAsModelled(const std::string& bytes, std::optional<std::uint64_t> readableBytes = std::nullopt) {
    const ExpectedSalvage expected = modelSalvage(bytes, readableBytes, defaultColors());
    const SalvageRun run = runSalvageDriver(bytes, readableBytes);
    if (expected.refusal != SalvageRefusal::None) {
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.standardError, refusalMessage(expected.refusal));
        EXPECT_TRUE(run.rgba.empty()) << "a picture of a file with nothing to salvage";
        return;
    }
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    const std::string& out = run.standardOutput;
    const std::size_t warningAt = out.rfind("warning ");
    ASSERT_NE(warningAt, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, warningAt), factsText(expected));
    const std::string warning = out.substr(warningAt + 8, out.size() - warningAt - 9);
    EXPECT_EQ(warning.rfind("Salvaged: ", 0) == 0, expected.salvaged) << warning;
    EXPECT_EQ(warning.empty(), !expected.salvaged) << warning;
    EXPECT_LE(warning.size(), kLongestWarning) << warning;
    EXPECT_EQ(pictureDifference(run.rgba, expected.rgba), "");
    EXPECT_EQ(run.blockList, expected.blockList);
}

std::uint64_t blockStart(const TestDigitizer& file, std::size_t block) {
    std::uint64_t at = std::max<std::uint64_t>(file.firstBlockOffset, file.headerBytes);
    for (std::size_t i = 0; i < block; ++i) at += encodeBlock(file.blocks[i]).size();
    return at;
}

// Three blocks: a second that covers part of the first and brings group 1's
// first definitions, which the first block's pixels show; a third apart.
TestDigitizer layeredFile() {
    TestBlock under = blockAt(0, 0, 8, 4);
    under.label = "UNDER";
    under.definitions = {{1, 0x0F00}, {2, 0x00F0}};
    const std::uint16_t underValues[] = {1, 2, 3, 0x0105, 17, 18, 2, 1};
    for (int i = 0; i < 32; ++i) under.pixels.push_back(underValues[i % 8]);
    TestBlock over = blockAt(4, 2, 8, 4);
    over.label = "OVER";
    over.definitions = {{20, 0x0123}, {18, 0x0ABC}};
    for (int i = 0; i < 32; ++i) {
        const std::uint16_t values[] = {static_cast<std::uint16_t>(0x0302 + i), 20, 18, 0x0141};
        over.pixels.push_back(values[i % 4]);
    }
    TestBlock far = solidBlock(100, 100, 4, 2, 33);
    far.label = "FAR";
    far.definitions = {{33, 0x0456}};
    TestDigitizer file;
    file.blocks = {under, over, far};
    return file;
}

TEST(Salvage, FilesCutAtEachKindOfBoundary) {
    const TestDigitizer layered = layeredFile();
    const std::string bytes = buildDigitizerFile(layered);
    const std::uint64_t over = blockStart(layered, 1);
    const std::uint64_t overPixels = over + 32 + 8;
    TestDigitizer early = layered;
    early.firstBlockOffset = 32;
    early.headerBytes = 32;
    const std::string earlyBytes = buildDigitizerFile(early);

    struct Case {
        const char* why;
        const std::string& bytes;
        std::uint64_t kept;
    } const kCases[] = {
        {"inside the header, the first block at byte 32, in its pixels", earlyBytes, 100},
        {"inside the second block's descriptor", bytes, over + 10},
        {"inside the second block's first definition: group 1 stays unused", bytes, over + 32 + 2},
        {"inside its second definition, a byte before its end: only the first counts", bytes, over + 32 + 7},
        {"in the middle of a value that lies over the first block", bytes, overPixels + 3 * 2 + 1},
        {"between two values of the second block", bytes, overPixels + 12 * 2},
        {"right behind the second block: the third is cut before its descriptor", bytes, blockStart(layered, 2)},
        {"inside the third block's pixels", bytes, bytes.size() - 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.why) + ", at byte " + std::to_string(c.kept));
        ASSERT_LT(c.kept, c.bytes.size());
        expectAsModelled(c.bytes.substr(0, c.kept));
    }
}

// Every length of a small file, so that no boundary is left out.
TEST(Salvage, AFileCutAtEveryByte) {
    const std::string bytes = buildDigitizerFile(layeredFile());
    for (std::size_t kept = 0; kept <= bytes.size(); ++kept) {
        SCOPED_TRACE("the first " + std::to_string(kept) + " bytes");
        expectAsModelled(bytes.substr(0, kept));
        if (HasFailure()) break;
    }
}

// One block of as many values as a row takes, so that it runs across the
// reader's first window; an odd offset puts a value across the window's end.
TEST(Salvage, FilesCutAtTheReadersWindow) {
    struct Case {
        const char* why;
        std::uint16_t firstBlockOffset;
        std::uint64_t kept;
    } const kCases[] = {
        {"on a value boundary, at the first window's end", 256, kInputBufferBytes},
        {"one byte into the second window: its first value cut", 256, kInputBufferBytes + 1},
        {"a value whose first byte ends the first window", 257, kInputBufferBytes},
        {"a value whose second byte starts the second window, cut behind it", 257, kInputBufferBytes + 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        TestBlock wide = blockAt(0, 0, 0xFFFF, 1);
        for (std::size_t i = 0; i < 0xFFFF; ++i) wide.pixels.push_back(static_cast<std::uint16_t>((i * 37) % 0x1F3));
        wide.definitions = {{0x0105, 0x0ABC}};
        TestDigitizer file;
        file.firstBlockOffset = c.firstBlockOffset;
        file.blocks = {wide, solidBlock(0, 0, 2, 2, 7)};
        const std::string bytes = buildDigitizerFile(file);
        ASSERT_LT(c.kept, bytes.size());
        expectAsModelled(bytes.substr(0, c.kept));
    }
}

// Block 1 gives register 5 three colours, the last its own, which counts as
// one conflict; block 2 shows the first colour and gives register 0, which
// every pixel that no value reached shows.
TestDigitizer conflictInOneBlock() {
    TestBlock first = blockAt(0, 0, 4, 2);
    first.definitions = {{5, 0x000F}, {5, 0x0F00}, {5, 0x00F0}};
    first.pixels = {5, 5, 5, 5, 6, 6, 0, 0};
    TestBlock second = blockAt(10, 0, 4, 1);
    second.definitions = {{0, 0x0F0F}};
    second.pixels = {5, 5, 0, 0};
    TestDigitizer file;
    file.blocks = {first, second};
    return file;
}

// Registers 5, 33 and 161 (also as 0x0121, which folds to it) get other
// colours in block 2, over part of block 1; block 3, over part of block 2,
// defines nothing; block 4 defines 5 against its first colour and then with
// it again. Register 34 is undefined in a used group, 35 only defined as "no
// colour", 200 in a group the file leaves alone.
TestDigitizer conflictsAcrossBlocks() {
    TestBlock first = blockAt(0, 0, 8, 2);
    first.definitions = {{5, 0x000F}, {33, 0x0123}, {161, 0x0555}};
    for (int i = 0; i < 16; ++i) first.pixels.push_back(i % 3 == 0 ? 5 : i % 3 == 1 ? 33 : 161);
    TestBlock second = blockAt(4, 0, 8, 2);
    second.definitions = {{5, 0x0F00}, {33, 0x0321}, {0x0121, 0x0666}, {35, 0xFFFF}};
    const std::uint16_t secondValues[] = {5, 33, 34, 35, 200, 0x0121, 5, 33};
    for (int i = 0; i < 16; ++i) second.pixels.push_back(secondValues[i % 8]);
    TestBlock third = blockAt(8, 0, 2, 2);
    third.pixels = {5, 33, 161, 5};
    TestBlock fourth = blockAt(0, 4, 4, 1);
    fourth.definitions = {{5, 0x0F00}, {5, 0x000F}};
    fourth.pixels = {5, 5, 33, 0};
    TestDigitizer file;
    file.blocks = {first, second, third, fourth};
    return file;
}

// Every register given another colour in every block.
std::string hostileConflicts(int blocks) {
    TestDigitizer file;
    for (int k = 0; k < blocks; ++k) {
        TestBlock block = solidBlock(static_cast<std::uint16_t>(k), 0, 1, 1, static_cast<std::uint16_t>(k));
        for (int r = 0; r < 256; ++r) {
            block.definitions.push_back({static_cast<std::uint16_t>(r), static_cast<std::uint16_t>((r + k) & 0x0FFF)});
        }
        file.blocks.push_back(block);
    }
    return buildDigitizerFile(file);
}

TEST(Salvage, ConflictsShowEachBlocksOwnColours) {
    const std::string inOne = buildDigitizerFile(conflictInOneBlock());
    const TestDigitizer across = conflictsAcrossBlocks();
    const std::string acrossBytes = buildDigitizerFile(across);
    struct Case {
        const char* why;
        std::string bytes;
    } const kCases[] = {
        {"in one block, whole: the rest of the canvas opaque in register 0's first colour", inOne},
        {"across blocks, with groups used and left alone", acrossBytes},
        {"across blocks, cut in block 4's pixels: the rest transparent", acrossBytes.substr(0, acrossBytes.size() - 5)},
        {"every register in every block: the Warning line names a few", hostileConflicts(40)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        expectAsModelled(c.bytes);
    }
}

// The fault library fails the reads behind the first N bytes with EIO.
TEST(Salvage, AReadThatFailsPartWay) {
    if (!readErrorsCanBeMade()) GTEST_SKIP() << "the fault library is built on Linux only";
    TestBlock full = solidBlock(0, 0, 320, 224, 0x42);
    full.definitions = {{0x42, 0x0ABC}};
    TestBlock corner = solidBlock(0, 0, 16, 16, 0x43);
    const std::string bytes = digitizerFileOf({full, corner});
    const std::uint64_t cornerAt = 256 + encodeBlock(full).size();
    struct Case {
        const char* why;
        std::uint64_t readable;
    } const kCases[] = {
        {"in the first block's pixels, in the first read", 300},
        {"in the first block's pixels, in a later read", 140000},
        {"inside the second block's descriptor: all the canvas painted", cornerAt + 10},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        expectAsModelled(bytes, c.readable);
    }
}

// The reader reads ahead: a read that fails behind the bytes the blocks need
// makes quorbex refuse the file, though nothing of the picture is lost.
TEST(Salvage, AReadThatFailsBehindTheBlocksLosesNothing) {
    if (!readErrorsCanBeMade()) GTEST_SKIP() << "the fault library is built on Linux only";
    TestBlock full = solidBlock(0, 0, 320, 224, 0x42);
    full.definitions = {{0x42, 0x0ABC}};
    const std::string blocks = digitizerFileOf({full});
    const std::uint64_t readable = blocks.size() + 5000;
    const SalvageRun run = runSalvageDriver(blocks + std::string(100000, '\0'), readable);
    ASSERT_EQ(run.exitStatus, 0) << run.standardError;
    const std::string n = std::to_string(readable);
    EXPECT_EQ(run.standardOutput,
              "salvaged yes\ncut no\nread failed yes\nends at " + n +
                  "\npainted 71680, 100 %\nconflicts 0 in 0 blocks\nentries 1\n"
                  "warning Salvaged: reading fails at byte " + n +
                  ", after the last block (block 1 of 1); 100 % of the picture painted\n");
    const ExpectedSalvage whole = modelSalvage(blocks, std::nullopt, defaultColors());
    EXPECT_EQ(pictureDifference(run.rgba, whole.rgba), "");
    EXPECT_EQ(run.blockList, whole.blockList);
}

TEST(Salvage, NothingToSalvageFailsAsQuorbexDoes) {
    const std::string layered = buildDigitizerFile(layeredFile());
    TestBlock defining = blockAt(0, 0, 0, 0);
    defining.definitions = {{9, 0x0001}, {9, 0x0002}};
    TestBlock offCanvas = solidBlock(0, 300, 4, 1, 1);
    TestDigitizer wrongSignature = layeredFile();
    wrongSignature.signature = "DIGITIZER 3 Ver1";
    struct Case {
        const char* why;
        std::string bytes;
        std::optional<std::uint64_t> readable;
        SalvageRefusal refusal;
    } const kCases[] = {
        {"the header cut before the first block at byte 256", layered.substr(0, 200), {}, SalvageRefusal::Truncated},
        {"the first descriptor cut", layered.substr(0, 256 + 10), {}, SalvageRefusal::Truncated},
        {"a conflict in a block without pixels, then a cut: the conflict comes first", digitizerFileOf({defining, blockAt(0, 0, 1, 1)}).substr(0, 256 + 40 + 5),
         {}, SalvageRefusal::ColourConflict},
        {"every value read lies off the canvas", digitizerFileOf({offCanvas, offCanvas}).substr(0, 256 + 40 + 8), {},
         SalvageRefusal::Truncated},
        {"conflicts in blocks that paint nothing", digitizerFileOf({defining, defining}), {},
         SalvageRefusal::ColourConflict},
        {"no digitizer file", buildDigitizerFile(wrongSignature), {}, SalvageRefusal::NotDigitizer},
        {"a read error before the signature is whole", layered, 20, SalvageRefusal::Unreadable},
        {"a read error before the first block", layered, 200, SalvageRefusal::Unreadable},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        if (c.readable && !readErrorsCanBeMade()) continue;
        EXPECT_EQ(modelSalvage(c.bytes, c.readable, defaultColors()).refusal, c.refusal) << "the case is not what it says";
        expectAsModelled(c.bytes, c.readable);
    }
}

// Files that quorbex converts or refuses for other reasons come out as the
// model says too: whole ones as quorbex's own picture.
TEST(Salvage, EveryCorpusInputAndTheSample) {
    std::vector<std::string> inputs = replayInputsIn(QUORBEX_CORPUS_DIR);
    inputs.push_back(QUORBEX_SAMPLE_FILE);
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        expectAsModelled(readWholeFile(path));
    }
}

}  // namespace
