// The bundled test card, converted and decoded by netpbm's ilbmtoppm: every
// pixel must have the colour its block and the block's definitions ask for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "byte_text.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// Works out what the sample asks for without the converter, then compares that with the colours an
// outside decoder sees in the converted picture. The sample's bytes become a register per pixel
// and a colour per register; the decoder's output becomes one RGB value per pixel. Both are in row
// order, so the test walks them with a single index.
constexpr int kWidth = 320;
constexpr int kHeight = 224;

// A file that cannot be opened gives an empty string, which the test turns into its own failure
// message.
std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the sample asks for, read straight from its bytes: the register of
// every pixel and the 12-bit colour of every register it defines.
struct SampleLayout {
    // -1 marks a pixel that no block has covered.
    std::vector<int> registers = std::vector<int>(kWidth * kHeight, -1);
    std::map<int, std::uint16_t> colors;
};

// The sample is well formed: every block lies inside the Canvas, and its
// registers and pixels are below 256, so nothing folds or wraps.
SampleLayout readSample(const std::string& bytes) {
    SampleLayout layout;
    std::size_t at = readBE16At(bytes, 2);
    int blockCount = readBE16At(bytes, 6);
    EXPECT_GT(blockCount, 1) << "a test card of one block";
    for (int k = 0; k < blockCount; ++k) {
        // The 32-byte block header has to fit before its fields are read; on failure the layout
        // built so far is returned.
        if (at + 32 > bytes.size()) {
            ADD_FAILURE() << "block " << k << " lies past the end";
            return layout;
        }
        // The block's first field counts the bytes from its start to its pixels: the header and
        // four bytes per definition. A value of 48 therefore means 4 definitions.
        std::uint32_t definitions = (readBE32At(bytes, at) - 32) / 4;
        int x = readBE16At(bytes, at + 4);
        int y = readBE16At(bytes, at + 6);
        int width = readBE16At(bytes, at + 8);
        int height = readBE16At(bytes, at + 10);
        at += 32;
        EXPECT_GT(definitions, 0u) << "block " << k << " defines its own colours";
        EXPECT_LE(x + width, kWidth) << "block " << k;
        EXPECT_LE(y + height, kHeight) << "block " << k;
        for (std::uint32_t i = 0; i < definitions; ++i, at += 4) {
            int colorRegister = readBE16At(bytes, at);
            std::uint16_t color = readBE16At(bytes, at + 2);
            EXPECT_LT(colorRegister, 256);
            // The layout keeps one colour per register for the whole picture, so blocks may repeat
            // a definition but not change it.
            auto known = layout.colors.find(colorRegister);
            EXPECT_TRUE(known == layout.colors.end() || known->second == color)
                << "register " << colorRegister << " defined twice differently";
            layout.colors[colorRegister] = color;
        }
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c, at += 2) {
                int pixel = readBE16At(bytes, at);
                EXPECT_LT(pixel, 256);
                // The bounds are tested again because the EXPECT_LE checks above do not stop the
                // run. The position advances in the loop header, so a skipped pixel still uses up
                // its two bytes.
                if (y + r < kHeight && x + c < kWidth) layout.registers[(y + r) * kWidth + x + c] = pixel;
            }
        }
    }
    EXPECT_EQ(at, bytes.size()) << "bytes behind the last block";
    return layout;
}

// A 4-bit component c becomes c * 16; red is in bits 0-3, green 4-7, blue 8-11.
std::uint32_t expectedRgb(std::uint16_t color) {
    // For example, 0x0F84 has red 4, green 8 and blue 15, which gives 0x4080F0.
    std::uint32_t red = (color & 0xF) * 16;
    std::uint32_t green = ((color >> 4) & 0xF) * 16;
    std::uint32_t blue = ((color >> 8) & 0xF) * 16;
    return (red << 16) | (green << 8) | blue;
}

// A binary PPM of maxval 255, as ilbmtoppm writes it, as 0xRRGGBB per pixel.
std::vector<std::uint32_t> parsePpm(const std::string& ppm, int& width, int& height) {
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Takes exactly the one separator after the maximum; a formatted read would also swallow
    // leading samples that look like white space.
    in.get();
    std::vector<std::uint32_t> pixels;
    // A header cut short leaves the stream failed, so this also guards tellg below, which would
    // return -1.
    if (magic != "P6" || maxval != 255 || !in) {
        ADD_FAILURE() << "not a P6 image of maxval 255: " << ppm.substr(0, 20);
        return pixels;
    }
    std::size_t start = static_cast<std::size_t>(in.tellg());
    std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The size must match exactly, so the loop stays within the string and trailing bytes are
    // noticed. The empty result makes the caller's size check fail.
    if (ppm.size() - start != 3 * count) {
        ADD_FAILURE() << "PPM holds " << ppm.size() - start << " bytes of pixels for " << count << " pixels";
        return pixels;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* rgb = reinterpret_cast<const unsigned char*>(ppm.data() + start + 3 * i);
        pixels.push_back((std::uint32_t{rgb[0]} << 16) | (std::uint32_t{rgb[1]} << 8) | rgb[2]);
    }
    return pixels;
}

TEST(Sample, DecodesToTheColoursItsBlocksAskFor) {
    QUORBEX_NEEDS(canRun(QUORBEX_ILBMTOPPM), "ilbmtoppm (netpbm)");
    const std::string sample = readWholeFile(QUORBEX_SAMPLE_FILE);
    ASSERT_FALSE(sample.empty()) << QUORBEX_SAMPLE_FILE << " is missing";
    SampleLayout layout = readSample(sample);

    ScratchDirectory dir;
    dir.writeFile("sample.dig", sample);
    RunResult result = runQuorbex(dir.path(), {"sample.dig", "sample"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    const std::string decode =
        "'" + std::string(QUORBEX_ILBMTOPPM) + "' '" + dir.pathOf("sample.lbm") + "' 2>/dev/null";
    std::FILE* decoder = popen(decode.c_str(), "r");
    ASSERT_NE(decoder, nullptr);
    std::string ppm;
    char buffer[65536];
    // Reads until the decoder closes its end, so that pclose then waits only for its exit.
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, decoder)) > 0;) ppm.append(buffer, count);
    ASSERT_EQ(pclose(decoder), 0) << "ilbmtoppm failed";

    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> decoded = parsePpm(ppm, width, height);
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // With equal sizes, index i means the same pixel in both vectors.
    ASSERT_EQ(decoded.size(), layout.registers.size());

    int wrong = 0;
    // Stops after ten wrong pixels, since one wrong colour can affect a whole block.
    for (std::size_t i = 0; i < decoded.size() && wrong < 10; ++i) {
        int colorRegister = layout.registers[i];
        auto color = layout.colors.find(colorRegister);
        // Without a colour of its own in the sample, a pixel has no expected value here, so it
        // counts as wrong and is not compared.
        if (colorRegister < 0 || color == layout.colors.end()) {
            ADD_FAILURE() << "the sample leaves pixel " << i << " to the default palette";
            ++wrong;
            continue;
        }
        if (decoded[i] != expectedRgb(color->second)) {
            ADD_FAILURE() << "row " << i / kWidth << ", column " << i % kWidth << " (register " << colorRegister
                          << ") decodes as " << hexRgb(decoded[i]) << ", not " << hexRgb(expectedRgb(color->second));
            ++wrong;
        }
    }
}

}  // namespace
