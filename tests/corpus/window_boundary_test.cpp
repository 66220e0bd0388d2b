// The reader takes the file through a window of kInputBufferBytes; what the
// window still holds when it runs short moves to its front before the next
// read. A descriptor, a colour definition or a pixel value cut by a window's
// end must read as the same bytes whole, judged by the replay oracle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer.h"
#include "digitizer_builder.h"
#include "replay_oracle.h"

namespace {

constexpr std::size_t kDescriptorBytes = 32;
constexpr std::size_t kMostValuesInARow = 0xFFFF;
constexpr std::size_t kFirstBoundary = kInputBufferBytes;

enum class Cut { Descriptor, Definition, Pixel };

struct BoundaryCase {
    const char* why;
    std::uint16_t firstBlockOffset;
    bool secondBoundary;      // else the first
    Cut cut;
    std::size_t bytesBefore;  // of the item, ahead of the boundary; 0: it starts right there
};

// The first refill carries the filler's value cut at the first boundary, a
// byte when the offset is odd, so the second window ends that much earlier.
std::size_t boundaryOf(const BoundaryCase& row) {
    if (!row.secondBoundary) return kFirstBoundary;
    return 2 * kInputBufferBytes - row.firstBlockOffset % 2;
}

// Varied values, some past 255, so that a byte read from the wrong place shows.
TestBlock fillerBlock(std::size_t values, std::uint16_t seed) {
    TestBlock block = solidBlock(0, 0, static_cast<std::uint16_t>(values), 1, 0);
    for (std::size_t i = 0; i < values; ++i) block.pixels[i] = static_cast<std::uint16_t>((i * 37 + seed) % 0x1F3);
    return block;
}

// Registers and values whose high bytes are not 0: the header's zeros, read in
// place of a cut item's first bytes, change the result.
TestBlock subjectBlock() {
    TestBlock block = solidBlock(5, 7, 4, 4, 0);
    block.label = "ACROSS";
    block.definitions = {{0x0042, 0x0ABC}, {0x0043, 0x0DEF}, {0x0105, 0x0123}};
    for (std::size_t i = 0; i < block.pixels.size(); ++i) block.pixels[i] = static_cast<std::uint16_t>(0x0100 | (i * 23));
    return block;
}

// Where the cut item lies in the subject block, and its size.
std::size_t itemOffset(Cut cut, const TestBlock& subject) {
    switch (cut) {
    case Cut::Descriptor: return 0;
    case Cut::Definition: return kDescriptorBytes + 2 * 4;  // the third, whose first byte is not 0
    case Cut::Pixel: return kDescriptorBytes + 4 * subject.definitions.size() + 2 * 5;  // the sixth value
    }
    return 0;
}

std::size_t itemBytes(Cut cut) {
    switch (cut) {
    case Cut::Descriptor: return kDescriptorBytes;
    case Cut::Definition: return 4;
    case Cut::Pixel: return 2;
    }
    return 0;
}

TEST(WindowBoundaries, AnItemCutByTheWindowReadsWhole) {
    const BoundaryCase kCases[] = {
        {"even offset: a descriptor across the first boundary", 256, false, Cut::Descriptor, 10},
        {"even offset: a definition across the first boundary", 256, false, Cut::Definition, 2},
        {"even offset: pixels through the first boundary, none cut", 256, false, Cut::Pixel, 0},
        {"even offset: a descriptor across the second boundary", 256, true, Cut::Descriptor, 10},
        {"even offset: a definition across the second boundary", 256, true, Cut::Definition, 2},
        {"even offset: pixels through the second boundary, none cut", 256, true, Cut::Pixel, 0},
        {"odd offset: a descriptor across the first boundary", 257, false, Cut::Descriptor, 11},
        {"odd offset: a definition's first byte before the first boundary", 257, false, Cut::Definition, 1},
        {"odd offset: a definition's last byte behind the first boundary", 257, false, Cut::Definition, 3},
        {"odd offset: a pixel value cut by the first boundary", 257, false, Cut::Pixel, 1},
        {"odd offset: a descriptor across the second boundary", 257, true, Cut::Descriptor, 10},
        {"odd offset: a definition across the second boundary", 257, true, Cut::Definition, 2},
        {"odd offset: pixels through the second boundary, none cut", 257, true, Cut::Pixel, 0},
    };
    for (const BoundaryCase& row : kCases) {
        SCOPED_TRACE(row.why);
        const TestBlock subject = subjectBlock();
        const std::size_t itemStart = boundaryOf(row) - row.bytesBefore;
        const std::size_t subjectStart = itemStart - itemOffset(row.cut, subject);

        TestDigitizer file;
        file.firstBlockOffset = row.firstBlockOffset;
        std::size_t fillerBytes = subjectStart - row.firstBlockOffset;
        // Past the first boundary in one block, so that its pixels take the first refill.
        if (row.secondBoundary) {
            file.blocks.push_back(fillerBlock(kMostValuesInARow, 1));
            fillerBytes -= encodeBlock(file.blocks.back()).size();
        }
        ASSERT_EQ(fillerBytes % 2, 0u) << "the item cannot start there";
        const std::size_t values = (fillerBytes - kDescriptorBytes) / 2;
        ASSERT_LE(values, kMostValuesInARow);
        file.blocks.push_back(fillerBlock(values, 2));
        file.blocks.push_back(subject);
        const std::string bytes = buildDigitizerFile(file);
        ASSERT_EQ(bytes.substr(itemStart, itemBytes(row.cut)),
                  encodeBlock(subject).substr(itemOffset(row.cut, subject), itemBytes(row.cut)))
            << "the item is not where the case puts it";

        ReplayVerdict verdict = replayDigitizerFile(bytes);
        EXPECT_EQ(verdict.ending, "converted");
        for (const std::string& fault : verdict.faults) ADD_FAILURE() << fault;
    }
}

}  // namespace
