// quorbex-thumbnailer --salvage on damaged files, each thumbnail read back by
// pngcheck and python3-pil and compared pixel for pixel with the model's
// salvage of the same bytes (tests/corpus) scaled here by the alpha-weighted
// area average, worked out apart from the thumbnailer's own scaling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "digitizer.h"
#include "digitizer_builder.h"
#include "digitizer_model.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "replay_oracle.h"
#include "scratch_directory.h"

namespace {

// Takes a sample cut at chosen bytes, or one with colour conflicts, through the thumbnailer at
// three box sizes and holds the PNG to what the model expects. placeOfBlock walks the block
// descriptors to find where to cut. modelSalvage gives the full-size picture, and
// scaledAsTheFormulaSays brings it to the thumbnail's size with the shares from sharesAlong. The
// decoded PNG is made RGBA by asRgba and compared by pictureDifference, while expectWarningOf
// holds the Warning text to the model's account of the loss.
constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 224;

// The weight is a length in the units of sharesAlong, not a fraction, so the sums stay exact whole
// numbers until the one rounding at the end.
struct Share {
    std::uint32_t pixel;
    std::uint64_t weight;
};

// For each pixel of the result along one axis, the source pixels under it and
// how much of each: both rows of edges walked in order on a line of
// source x scaled units, on which a source pixel is `scaled` long and a
// result pixel `source` long.
std::vector<std::vector<Share>> sharesAlong(std::uint32_t source, std::uint32_t scaled) {
    // For 3 source pixels into 2, the line is 6 units long, with source edges at 2, 4, 6 and
    // result edges at 3, 6. The first result pixel gets pixel 0 with weight 2 and pixel 1 with
    // weight 1, the second gets pixel 1 with 1 and pixel 2 with 2. The weights of each result
    // pixel add up to source.
    std::vector<std::vector<Share>> shares(scaled);
    std::uint64_t at = 0;
    std::uint32_t result = 0;
    std::uint32_t pixel = 0;
    while (result < scaled) {
        std::uint64_t resultEnd = std::uint64_t{result + 1} * source;
        std::uint64_t pixelEnd = std::uint64_t{pixel + 1} * scaled;
        std::uint64_t next = resultEnd < pixelEnd ? resultEnd : pixelEnd;
        shares[result].push_back({pixel, next - at});
        at = next;
        // Where both edges fall together both indices advance, so no share of length 0 is added.
        // The last edges meet at source x scaled, which ends the loop before pixel can pass the
        // last source pixel.
        if (at == resultEnd) ++result;
        if (at == pixelEnd) ++pixel;
    }
    return shares;
}

// numerator / denominator to the nearest whole number, halves up.
std::uint8_t roundedQuotient(std::uint64_t numerator, std::uint64_t denominator) {
    // Adding half the denominator before dividing, with both doubled to stay whole: 51 / 2 gives
    // (102 + 2) / 4 = 26. The denominator must not be 0.
    return static_cast<std::uint8_t>((2 * numerator + denominator) / (2 * denominator));
}

// A = sum(w a) / sum(w), C = sum(w a c) / sum(w a), C = 0 where A rounds to 0.
std::vector<std::uint8_t> scaledAsTheFormulaSays(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                 std::uint32_t height) {
    const std::vector<std::vector<Share>> columns = sharesAlong(kWidth, width);
    const std::vector<std::vector<Share>> rows = sharesAlong(kHeight, height);
    std::vector<std::uint8_t> scaled(4 * std::size_t{width} * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The sums need 64 bits: the weights of one result pixel add up to 320 x 224 = 71680,
            // and times 255 x 255 for alpha and colour that passes 32 bits.
            std::uint64_t weights = 0;
            std::uint64_t alpha = 0;
            std::uint64_t colors[3] = {0, 0, 0};
            for (const Share& row : rows[y]) {
                for (const Share& column : columns[x]) {
                    const std::uint8_t* pixel = rgba.data() + 4 * (std::size_t{row.pixel} * kWidth + column.pixel);
                    std::uint64_t w = row.weight * column.weight;
                    weights += w;
                    alpha += w * pixel[3];
                    for (int c = 0; c < 3; ++c) colors[c] += w * pixel[3] * pixel[c];
                }
            }
            std::uint8_t* out = scaled.data() + 4 * (std::size_t{y} * width + x);
            out[3] = roundedQuotient(alpha, weights);
            // Alpha is rounded first because it decides the colour. A sum of 0 rounds to 0, so the
            // division by alpha is never reached with a zero denominator.
            for (int c = 0; c < 3; ++c) out[c] = out[3] == 0 ? 0 : roundedQuotient(colors[c], alpha);
        }
    }
    return scaled;
}

// A file that can not be opened reads as an empty string; the test's size check on the sample then
// stops it.
std::string readPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian. The casts keep a byte of 0x80 or more from being sign-extended where char is signed.
// Nothing checks the range, so both bytes must lie within the string.
std::uint32_t be16(const std::string& bytes, std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 8 | static_cast<std::uint8_t>(bytes[at + 1]);
}

// Where block k (from 0) of a file starts, and where its pixels do.
struct BlockPlace {
    std::size_t start;
    std::size_t pixels;
};

// Follows the blocks from the offset stored at byte 2, since a block's place is known only from
// the sizes of those before it. It does not look for the end of the file, so it must be given
// whole bytes and a k that the file has.
BlockPlace placeOfBlock(const std::string& bytes, int k) {
    std::size_t at = be16(bytes, 2);
    for (int i = 0;; ++i) {
        std::uint32_t pixelDataOffset = be16(bytes, at) << 16 | be16(bytes, at + 2);
        // The pixel data offset counts from the block's start, and what lies between the 32-byte
        // descriptor and the pixels is taken in whole 4-byte definitions: an offset of 42 leaves
        // 10 bytes, counted as 8, so the pixels start at 40.
        std::size_t pixels = at + 32 + (pixelDataOffset - 32) / 4 * 4;
        if (i == k) return {at, pixels};
        // The next block follows directly on the pixels, at 2 bytes each.
        at = pixels + 2 * std::size_t{be16(bytes, at + 8)} * be16(bytes, at + 10);
    }
}

// Any mode but RGBA and RGB gives an empty picture, which pictureDifference then reports as a
// wrong number of bytes.
std::vector<std::uint8_t> asRgba(const DecodedPng& png) {
    if (png.mode == "RGBA") return png.pixels;
    std::vector<std::uint8_t> rgba;
    for (std::size_t i = 0; png.mode == "RGB" && i + 2 < png.pixels.size(); i += 3) {
        rgba.insert(rgba.end(), {png.pixels[i], png.pixels[i + 1], png.pixels[i + 2], 255});
    }
    return rgba;
}

std::string hexPixel(const std::vector<std::uint8_t>& rgba, std::size_t pixel) {
    // Eight hex digits and the terminating null.
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", rgba[4 * pixel], rgba[4 * pixel + 1], rgba[4 * pixel + 2],
                  rgba[4 * pixel + 3]);
    return text;
}

// How many pixels differ, and the first of them.
std::string pictureDifference(const std::vector<std::uint8_t>& actual, const std::vector<std::uint8_t>& expected,
                              std::uint32_t width) {
    // Unequal sizes return here, because the loop below indexes both pictures by the length of the
    // expected one.
    if (actual.size() != expected.size()) {
        return std::to_string(actual.size()) + " bytes of pixels, " + std::to_string(expected.size()) + " due";
    }
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t pixel = 0; pixel < expected.size() / 4; ++pixel) {
        bool same = true;
        for (int c = 0; c < 4; ++c) same = same && actual[4 * pixel + c] == expected[4 * pixel + c];
        // The count goes up only for a differing pixel, and it is still 0 just at the first of
        // them, so first is set once. With a width of 128, pixel 130 is reported as column 2, row
        // 1.
        if (!same && differing++ == 0) first = pixel;
    }
    if (differing == 0) return "";
    return std::to_string(differing) + " pixels differ; the first, column " + std::to_string(first % width) +
           " row " + std::to_string(first / width) + ", is " + hexPixel(actual, first) + " where " +
           hexPixel(expected, first) + " is due";
}

std::string textOf(const DecodedPng& png, const std::string& keyword) {
    for (const auto& text : png.texts) {
        if (text.first == keyword) return text.second;
    }
    // A missing text and an empty one look alike here, which is why the test also counts the
    // Warning texts.
    return "";
}

// What the Warning line must say of the model's salvage.
void expectWarningOf(const std::string& warning, const ExpectedSalvage& expected) {
    if (!expected.salvaged) {
        EXPECT_EQ(warning, "") << "a whole file is not salvaged";
        return;
    }
    // Only the beginning is compared, as conflicts may be named behind it. The percentage is cut
    // down, not rounded: 11963 painted pixels of 71680 are 16.7 %, and the text must say 16.
    if (expected.cut) {
        std::string loss = "Salvaged: the file ends at byte " + std::to_string(expected.endOffset) + ", in block " +
                           std::to_string(expected.endBlock) + " of " + std::to_string(expected.blockCount) + "; " +
                           std::to_string(std::uint64_t{expected.paintedPixels} * 100 / (kWidth * kHeight)) +
                           " % of the picture painted, the rest transparent";
        EXPECT_EQ(warning.compare(0, loss.size(), loss), 0) << warning;
    }
    for (const SalvageConflict& conflict : expected.conflicts) {
        std::string named = "register " + std::to_string(conflict.colorRegister) + " in block " +
                            std::to_string(conflict.block);
        EXPECT_NE(warning.find(named), std::string::npos) << warning;
    }
    const std::string colours = "; each block in its own colours";
    if (!expected.conflicts.empty()) {
        // The min keeps the start from wrapping below zero when the warning is shorter than the
        // ending; the whole warning is then compared and fails.
        EXPECT_EQ(warning.substr(warning.size() - std::min(warning.size(), colours.size())), colours) << warning;
    }
}

TEST(SalvagedThumbnail, ShowsWhatSurvivedScaledWithItsTransparencyAndSaysWhatWasLost) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    const std::string sample = readPath(QUORBEX_SAMPLE_FILE);
    // substr would quietly return the whole sample if it were shorter than a cut, so the longest
    // window cut must still lose at least one byte.
    ASSERT_GT(sample.size(), kInputBufferBytes + 1);
    const std::string conflicts = colorConflictAcrossBlocks();
    const BlockPlace first = placeOfBlock(sample, 0);
    struct Case {
        const char* why;
        std::string bytes;
    };
    // The offsets count from the places found: 2 x (320 x 37 + 123) + 1 is 11963 whole values and
    // half of the next, and 32 + 4 + 3 passes the descriptor, one definition and three bytes of
    // the second.
    const Case cases[] = {
        {"cut in the middle of a value, part-way along a row of the first block",
         sample.substr(0, first.pixels + 2 * (320 * 37 + 123) + 1)},
        {"cut inside the third block's descriptor", sample.substr(0, placeOfBlock(sample, 2).start + 10)},
        {"cut inside the fourth block's second colour definition",
         sample.substr(0, placeOfBlock(sample, 3).start + 32 + 4 + 3)},
        {"cut at the end of the reader's first window", sample.substr(0, kInputBufferBytes)},
        {"cut one byte into the reader's second window", sample.substr(0, kInputBufferBytes + 1)},
        {"a colour conflict in a whole file: opaque, each block in its own colours", conflicts},
        {"a colour conflict, cut in the second block", conflicts.substr(0, conflicts.size() / 2 + 1)},
        {"the whole sample: quorbex's picture, no Warning", sample},
    };
    // With fewer definitions the cut meant for the second one would fall among the pixels and test
    // something else.
    ASSERT_GE(placeOfBlock(sample, 3).pixels, placeOfBlock(sample, 3).start + 32 + 8) << "two definitions in block 4";
    struct Size {
        const char* box;
        std::uint32_t width;
        std::uint32_t height;
    };
    // 320 leaves the picture unscaled, so a failure there points at the salvage and not at the
    // filter. The other two have ratios that split source pixels between neighbours.
    const Size sizes[] = {{"128", 128, 90}, {"256", 256, 179}, {"320", 320, 224}};
    for (const Case& c : cases) {
        const ExpectedSalvage expected = modelSalvage(c.bytes, std::nullopt, defaultColors());
        ASSERT_EQ(expected.refusal, SalvageRefusal::None) << c.why;
        for (const Size& size : sizes) {
            SCOPED_TRACE(std::string(c.why) + ", size " + size.box);
            // A new directory for each run, so that no earlier thumbnail can pass for this one's.
            ScratchDirectory dir;
            dir.writeFile("in.dig", c.bytes);
            RunRequest request;
            request.program = {QUORBEX_THUMBNAILER_BINARY};
            request.arguments = {"--salvage", "-s", size.box, "in.dig", "out.png"};
            request.timeoutSeconds = 60;  // only against a hang
            RunResult result = runQuorbex(dir.path(), request);
            EXPECT_EQ(result.exitStatus, 0) << "a file manager takes any other status for a failed thumbnail";
            EXPECT_EQ(result.standardError, "");
            EXPECT_EQ(listFiles(dir), (std::set<std::string>{"in.dig", "out.png"}));
            DecodedPng png = decodePng(dir.pathOf("out.png"));
            // The size is settled before the pixels, as the due picture is laid out for exactly
            // this width.
            ASSERT_EQ(png.failure, "");
            ASSERT_EQ(png.width, static_cast<int>(size.width));
            ASSERT_EQ(png.height, static_cast<int>(size.height));
            const std::vector<std::uint8_t> due = scaledAsTheFormulaSays(expected.rgba, size.width, size.height);
            bool opaque = true;
            for (std::size_t i = 3; i < due.size(); i += 4) opaque = opaque && due[i] == 255;
            // Asked one way only: an opaque picture may come as RGB or RGBA, and asRgba evens out
            // the two.
            if (!opaque) {
                EXPECT_EQ(png.mode, "RGBA");
            }
            EXPECT_EQ(pictureDifference(asRgba(png), due, size.width), "") << png.mode;
            int warnings = 0;
            // textOf returns just the first match, so a second Warning would show only in this
            // count.
            for (const auto& text : png.texts) warnings += text.first == "Warning";
            EXPECT_EQ(warnings, expected.salvaged ? 1 : 0);
            expectWarningOf(textOf(png, "Warning"), expected);
            EXPECT_EQ(textOf(png, "Software"), std::string("quorbex-thumbnailer ") + QUORBEX_EXPECTED_VERSION);
        }
    }
}

}  // namespace
