// Rows of every length around the pixel loop's group sizes, painted whole:
// each pixel lands in its place with its folded index, and nothing beside it.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// Paints one block per case through the real converter and compares the whole decoded canvas with
// one computed here pixel by pixel. The block's values come from a formula on position, so a pixel
// that is shifted, repeated or left out is likely to show as a wrong index. The expected canvas
// starts at zero, which also catches writes outside the block.
constexpr int kWidth = 320;
constexpr int kHeight = 224;

// The rule as the format states it, apart from the converter's own.
std::uint8_t folded(std::uint16_t value) {
    // From 256 up, the low seven bits are kept and bit 7 is set, so the result lies in 128 to 255:
    // 0x3D0A becomes 0x0A | 0x80 = 0x8A.
    return static_cast<std::uint8_t>(value < 256 ? value : (value & 0x7F) | 0x80);
}

// Values that change in both bytes from pixel to pixel; every third one stays
// below 256, the others mostly pass it.
TestBlock patternBlock(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    TestBlock block = blockAt(x, y, width, height);
    for (unsigned i = 0; i < unsigned{width} * height; ++i) {
        // For x = 5 and y = 1 the first value is 0x9E37 + 155 + 1 = 0x9ED3, cut to 0xD3 because i
        // is 0. The second is 0x13D0A, stored as 0x3D0A, which folds.
        unsigned value = 0x9E37 * (i + 1) + 31u * x + y;
        block.pixels.push_back(static_cast<std::uint16_t>(i % 3 == 0 ? value & 0xFF : value));
    }
    return block;
}

TEST(PixelRuns, EveryLengthPaintsItsPixelsAndNoOthers) {
    struct Case {
        const char* why;
        TestBlock block;
    } const kCases[] = {
        {"one pixel", patternBlock(5, 1, 1, 1)},
        {"three: below the smallest group", patternBlock(5, 1, 3, 2)},
        {"four: one small group", patternBlock(5, 1, 4, 2)},
        {"five: a group and one more", patternBlock(5, 1, 5, 2)},
        {"fifteen: three small groups and three more", patternBlock(7, 2, 15, 2)},
        {"sixteen: one large group", patternBlock(7, 2, 16, 2)},
        {"seventeen: a large group and one more", patternBlock(7, 2, 17, 2)},
        {"twenty-three: sixteen, four and three more", patternBlock(9, 3, 23, 3)},
        {"thirty-one: sixteen, three times four and three more", patternBlock(9, 3, 31, 2)},
        {"thirty-two: two sixteens in one turn", patternBlock(9, 3, 32, 2)},
        {"fifty-five: thirty-two, sixteen, four and three more", patternBlock(11, 5, 55, 3)},
        {"a whole row", patternBlock(0, 4, kWidth, 2)},
        {"rows past column 319 go on in the next row", patternBlock(301, 6, 37, 3)},
        {"the last row of the Canvas, up to its last byte", patternBlock(283, kHeight - 1, 37, 1)},
        {"a run one pixel past the Canvas's last byte: that pixel is dropped", patternBlock(317, kHeight - 1, 4, 1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint8_t> expected(kWidth * kHeight, 0);
        for (unsigned r = 0; r < c.block.height; ++r) {
            for (unsigned col = 0; col < c.block.width; ++col) {
                // The offset is linear, so a column past 319 carries into the next row: with x =
                // 301, col 19 lands in column 0 one row down.
                std::size_t at = (c.block.y + r) * kWidth + c.block.x + col;
                // The canvas has 71,680 bytes. In the last case the fourth pixel falls on offset
                // 223 * 320 + 320 = 71,680, just outside, and is left out.
                if (at < expected.size()) expected[at] = folded(c.block.pixels[r * c.block.width + col]);
            }
        }
        TestDigitizer file;
        file.blocks = {c.block};
        ScratchDirectory dir;
        dir.writeFile("in.dig", buildDigitizerFile(file));
        RunResult result = runQuorbex(dir.path(), {"/d", "in.dig", "pic"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, bannerText());
        std::string picture = dir.readFile("pic.lbm");
        // Fatal, so that only a picture of full size is decoded.
        ASSERT_EQ(picture.size(), kPictureBytes);
        std::vector<std::uint8_t> painted = decodeCanvas(picture);
        for (std::size_t i = 0; i < painted.size(); ++i) {
            if (painted[i] == expected[i]) continue;
            ADD_FAILURE() << "pixel at row " << i / kWidth << ", column " << i % kWidth << " is " << int{painted[i]}
                          << ", not " << int{expected[i]};
            // One report per case is enough, as a shifted run would make many pixels differ.
            break;
        }
    }
}

}  // namespace
