// The Warning line of a salvaged picture, word for word, its length however
// large the file's numbers, and the painted share it gives.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "salvage.h"

namespace {

SalvageFacts cutFacts(std::uint64_t endOffset, std::uint32_t endBlock, std::uint16_t blockCount,
                      std::uint32_t painted) {
    SalvageFacts facts;
    facts.firstFault = SalvageFault::Truncated;
    facts.cut = true;
    facts.endOffset = endOffset;
    facts.endBlock = endBlock;
    facts.blockCount = blockCount;
    facts.paintedPixels = painted;
    return facts;
}

SalvageFacts withConflicts(SalvageFacts facts, std::uint32_t count, std::uint32_t blocks,
                           const std::vector<ColorConflict>& named) {
    noteSalvageFault(facts, SalvageFault::ColorConflict);
    facts.conflicts = count;
    facts.conflictBlocks = blocks;
    for (std::size_t i = 0; i < named.size(); ++i) facts.named[i] = named[i];
    return facts;
}

SalvageFacts readFailure(SalvageFacts facts, bool cut) {
    facts.firstFault = SalvageFault::Unreadable;
    facts.readFailed = true;
    facts.cut = cut;
    return facts;
}

TEST(SalvageWarning, SaysWhatWasLost) {
    const SalvageFacts whole = cutFacts(0, 0, 3, 71680);
    SalvageFacts unfaulted = whole;
    unfaulted.firstFault = SalvageFault::None;
    unfaulted.cut = false;
    SalvageFacts conflictsOnly = unfaulted;
    conflictsOnly.paintedPixels = 1000;
    const std::vector<ColorConflict> eight = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {7, 2}};
    struct Case {
        const char* why;
        SalvageFacts facts;
        std::string line;
    } const kCases[] = {
        {"cut in a block", cutFacts(140000, 2, 3, 45231),
         "Salvaged: the file ends at byte 140000, in block 2 of 3; 63 % of the picture painted, the rest transparent"},
        {"a read that fails in a block", readFailure(cutFacts(140000, 2, 3, 45231), true),
         "Salvaged: reading fails at byte 140000, in block 2 of 3; 63 % of the picture painted, the rest transparent"},
        {"a read that fails behind every block's bytes, all painted", readFailure(cutFacts(150000, 0, 3, 71680), false),
         "Salvaged: reading fails at byte 150000, after the last block (block 3 of 3); 100 % of the picture painted"},
        {"one conflict", withConflicts(conflictsOnly, 1, 1, {{5, 2}}),
         "Salvaged: 1 colour conflict in 1 block: register 5 in block 2; each block in its own colours"},
        {"conflicts grouped by block", withConflicts(conflictsOnly, 4, 2, {{5, 2}, {7, 3}, {9, 3}, {255, 3}}),
         "Salvaged: 4 colour conflicts in 2 blocks: register 5 in block 2, registers 7, 9 and 255 in block 3; "
         "each block in its own colours"},
        {"more conflicts than are named", withConflicts(conflictsOnly, 300, 40, eight),
         "Salvaged: 300 colour conflicts in 40 blocks: registers 0, 1, 2, 3, 4, 5, 6 and 7 in block 2, ...; "
         "each block in its own colours"},
        {"cut, and conflicts before the cut", withConflicts(cutFacts(400, 3, 4, 12), 1, 1, {{5, 2}}),
         "Salvaged: the file ends at byte 400, in block 3 of 4; 0 % of the picture painted, the rest transparent; "
         "1 colour conflict in 1 block: register 5 in block 2; each block in its own colours"},
        {"a file that needed no salvage", unfaulted, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(salvageWarning(c.facts), c.line);
    }
}

// Every number at its largest, every named conflict in a block of its own.
TEST(SalvageWarning, StaysShortWhateverTheFileHolds) {
    SalvageFacts facts = readFailure(cutFacts(std::numeric_limits<std::uint64_t>::max(), 65535, 65535, 71679), false);
    std::vector<ColorConflict> named;
    for (std::uint32_t i = 0; i < kNamedConflicts; ++i) named.push_back({255, 65535 - i});
    facts = withConflicts(facts, 65535 * 256, 65535, named);
    const std::string line = salvageWarning(facts);
    EXPECT_LE(line.size(), kLongestWarning) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(SalvageWarning, PaintedShareRoundsDown) {
    struct Case {
        std::uint32_t painted;
        unsigned percent;
    } const kCases[] = {{0, 0}, {716, 0}, {717, 1}, {45231, 63}, {71679, 99}, {71680, 100}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.painted) + " pixels");
        SalvageFacts facts;
        facts.paintedPixels = c.painted;
        EXPECT_EQ(paintedPercent(facts), c.percent);
    }
}

}  // namespace
