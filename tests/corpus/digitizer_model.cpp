// The model walks the file as a byte string with an offset, where the
// converter reads a stream: a different route to the same result.
#include "digitizer_model.h"

#include <cstring>

#include "byte_text.h"

namespace {

// One byte per pixel, 71680 in all, and the bound that decides which pixel values land on the
// canvas.
constexpr std::size_t kCanvasBytes = 320 * 224;
constexpr char kSignature[] = "DIGITIZER 3 Ver2";

// Both bytes must lie in the file: modelConversion compares offset and size before it calls this.
// The cast to uint8_t comes first because a plain char of 0x80 or more may be negative.
std::uint32_t be16(const std::string& file, std::uint64_t offset) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[offset])) << 8) |
           static_cast<std::uint8_t>(file[offset + 1]);
}

std::uint32_t be32(const std::string& file, std::uint64_t offset) {
    return (be16(file, offset) << 16) | be16(file, offset + 2);
}

// A value below 256 stays; a larger one keeps its low seven bits and gets bit 7 set, so 0x0105
// becomes 0x85.
std::uint8_t fold(std::uint32_t value) {
    return static_cast<std::uint8_t>(value < 256 ? value : 0x80 | (value & 0x7F));
}

std::string dosLine(const std::string& text) { return withCrLf(text + "\n"); }

}  // namespace

ExpectedConversion modelConversion(const std::string& file) {
    ExpectedConversion expected;
    // -1 can stand for undefined because a stored colour lies between 0 and 0xFFFE.
    expected.registers.fill(-1);
    // The size test has to come first: the comparison reads bytes 16 to 31.
    if (file.size() < 32 || std::memcmp(file.data() + 16, kSignature, 16) != 0) {
        expected.ending = Ending::NotDigitizer;
        return expected;
    }
    const std::uint64_t size = file.size();
    std::uint32_t blockCount = be16(file, 6);
    std::uint64_t at = be16(file, 2);
    std::vector<std::uint8_t> canvas(kCanvasBytes, 0);
    // Lines enter the list as the walk reaches them, so an early return hands back the entries up
    // to that point.
    expected.blockList = dosLine("#" + std::to_string(blockCount));

    for (std::uint32_t k = 0; k < blockCount; ++k) {
        if (at + 32 > size) {
            expected.ending = Ending::Truncated;
            return expected;
        }
        std::uint32_t pixelDataOffset = be32(file, at);
        std::uint32_t x = be16(file, at + 4);
        std::uint32_t y = be16(file, at + 6);
        std::uint32_t width = be16(file, at + 8);
        std::uint32_t height = be16(file, at + 10);
        expected.blockList += dosLine("@" + std::to_string(x) + ":" + std::to_string(y) + "(" +
                                      std::to_string(width) + ":" + std::to_string(height) + ")" +
                                      std::to_string(be16(file, at + 12)) + ":" +
                                      std::to_string(be16(file, at + 14)));
        expected.blockList += dosLine(file.substr(at + 16, 16));
        at += 32;

        // Counted as a signed number: an offset below 36 has no definitions.
        std::int64_t definitionBytes = static_cast<std::int32_t>(pixelDataOffset - 32u);
        // An offset of 44 leaves 12 bytes, three definitions; 47 also gives three, as the
        // remainder is dropped.
        std::int64_t definitions = definitionBytes > 0 ? definitionBytes / 4 : 0;
        for (std::int64_t i = 0; i < definitions; ++i) {
            if (at + 4 > size) {
                expected.ending = Ending::Truncated;
                return expected;
            }
            std::uint8_t colorRegister = fold(be16(file, at));
            std::int32_t color = static_cast<std::int32_t>(be16(file, at + 2));
            at += 4;
            if (color == 0xFFFF) continue;
            std::int32_t& defined = expected.registers[colorRegister];
            // Defining a register twice with the same colour is allowed. The test uses the folded
            // number, so 0x0105 and 0x0085 are one register here.
            if (defined != -1 && defined != color) {
                expected.ending = Ending::ColourConflict;
                return expected;
            }
            defined = color;
        }

        // The 64-bit factor comes first: 65535 by 65535 values need over 8 billion bytes, which 32
        // bits cannot hold.
        std::uint64_t pixelBytes = 2ull * width * height;
        if (at + pixelBytes > size) {
            expected.ending = Ending::Truncated;
            return expected;
        }
        for (std::uint32_t r = 0; r < height; ++r) {
            for (std::uint32_t c = 0; c < width; ++c, at += 2) {
                // Column and row wrap at 65536, and just the final offset is tested. With x at 318
                // and y at 0, the third value of the first row has column 320 and so lands on the
                // first pixel of row 1.
                std::uint64_t offset = ((y + r) % 65536) * 320ull + (x + c) % 65536;
                if (offset < kCanvasBytes) canvas[offset] = fold(be16(file, at));
            }
        }
    }
    expected.canvas = canvas;
    return expected;
}

std::array<std::uint32_t, 256> modelColorMap(const std::array<std::int32_t, 256>& registers,
                                             const std::array<std::uint32_t, 256>& defaults) {
    std::array<std::uint32_t, 256> map = defaults;
    for (int group = 0; group < 256; group += 16) {
        bool used = false;
        for (int i = group; i < group + 16; ++i) used = used || registers[i] != -1;
        if (!used) continue;
        for (int i = group; i < group + 16; ++i) {
            std::int32_t color = registers[i];
            if (color == -1) {
                map[i] = 0xFFFFFF;
                continue;
            }
            // Red is the lowest four bits: 0x0ABC gives red 0xC0, green 0xB0, blue 0xA0, hence
            // 0xC0B0A0.
            std::uint32_t red = (color & 0xF) * 16;
            std::uint32_t green = ((color >> 4) & 0xF) * 16;
            std::uint32_t blue = ((color >> 8) & 0xF) * 16;
            map[i] = (red << 16) | (green << 8) | blue;
        }
    }
    return map;
}
