// The model walks the file as a byte string with an offset, where the
// converter reads a stream: a different route to the same result.
#include "digitizer_model.h"

#include <algorithm>
#include <cstring>

#include "byte_text.h"

namespace {

// One byte per pixel, row after row: 71680 bytes, the last at 223 * 320 + 319 = 71679.
constexpr std::size_t kCanvasBytes = 320 * 224;
// Exactly 16 characters, compared without the closing null against bytes 16 to 31 of the file.
constexpr char kSignature[] = "DIGITIZER 3 Ver2";

// The caller must know that both bytes are there. Without the casts to an unsigned byte, a char of
// 0x80 or more could be extended with its sign and spoil the high bits.
std::uint32_t be16(const std::string& file, std::uint64_t offset) {
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[offset])) << 8) |
           static_cast<std::uint8_t>(file[offset + 1]);
}

std::uint32_t be32(const std::string& file, std::uint64_t offset) {
    return (be16(file, offset) << 16) | be16(file, offset + 2);
}

// Values from 256 up keep their low seven bits and get the top bit: 0x0105 becomes 0x85. Different
// values can so meet in one register, as 0x0100 and 0x80 do.
std::uint8_t fold(std::uint32_t value) {
    return static_cast<std::uint8_t>(value < 256 ? value : 0x80 | (value & 0x7F));
}

std::string dosLine(const std::string& text) { return withCrLf(text + "\n"); }

// The block list's entry for the descriptor at offset at.
std::string entryText(const std::string& file, std::uint64_t at) {
    // Needs all 32 bytes of the descriptor. Position 10, 20 and size 30, 40 followed by the values
    // 1 and 2 give "@10:20(30:40)1:2", and the last 16 bytes follow as a line of their own.
    return dosLine("@" + std::to_string(be16(file, at + 4)) + ":" + std::to_string(be16(file, at + 6)) + "(" +
                   std::to_string(be16(file, at + 8)) + ":" + std::to_string(be16(file, at + 10)) + ")" +
                   std::to_string(be16(file, at + 12)) + ":" + std::to_string(be16(file, at + 14))) +
           dosLine(file.substr(at + 16, 16));
}

// 4-bit components, red in the lowest bits, each times 16.
std::uint32_t expandedColor(std::int32_t color) {
    // 0x0123 gives red 48, green 32, blue 16, so 0x302010; the top four bits are ignored. No
    // component exceeds 240, so a defined colour never equals the 0xFFFFFF that stands for an
    // undefined register.
    std::uint32_t red = (color & 0xF) * 16;
    std::uint32_t green = ((color >> 4) & 0xF) * 16;
    std::uint32_t blue = ((color >> 8) & 0xF) * 16;
    return (red << 16) | (green << 8) | blue;
}

}  // namespace

// Walks the blocks in file order and stops at the first fault. An early return keeps the registers
// and list entries gathered so far but sets no canvas; a full walk leaves the ending at its
// initial value.
ExpectedConversion modelConversion(const std::string& file) {
    ExpectedConversion expected;
    // Colours are 16-bit values, so -1 cannot be mistaken for one.
    expected.registers.fill(-1);
    if (file.size() < 32 || std::memcmp(file.data() + 16, kSignature, 16) != 0) {
        expected.ending = Ending::NotDigitizer;
        return expected;
    }
    const std::uint64_t size = file.size();
    std::uint32_t blockCount = be16(file, 6);
    // The header says where the first descriptor starts, which may be past the end of the file;
    // the check in the loop then reports truncation. 64 bits keep the sums from overflowing.
    std::uint64_t at = be16(file, 2);
    std::vector<std::uint8_t> canvas(kCanvasBytes, 0);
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
        // Listed before its definitions and pixels are checked, so a block that turns out
        // truncated or in conflict still has its entry.
        expected.blockList += entryText(file, at);
        at += 32;

        // Counted as a signed number: an offset below 36 has no definitions.
        std::int64_t definitionBytes = static_cast<std::int32_t>(pixelDataOffset - 32u);
        // An offset of 40 leaves 8 bytes, so two definitions; 39 leaves 7, so one. The odd bytes
        // are not skipped: the pixels start right after the last definition.
        std::int64_t definitions = definitionBytes > 0 ? definitionBytes / 4 : 0;
        for (std::int64_t i = 0; i < definitions; ++i) {
            if (at + 4 > size) {
                expected.ending = Ending::Truncated;
                return expected;
            }
            std::uint8_t colorRegister = fold(be16(file, at));
            std::int32_t color = static_cast<std::int32_t>(be16(file, at + 2));
            at += 4;
            // Such an entry takes up its four bytes but defines nothing, so it can neither set a
            // register nor conflict.
            if (color == 0xFFFF) continue;
            std::int32_t& defined = expected.registers[colorRegister];
            // The registers last across blocks: giving one the same colour again is fine, a
            // different colour ends the conversion even when it comes from a later block.
            if (defined != -1 && defined != color) {
                expected.ending = Ending::ColourConflict;
                return expected;
            }
            defined = color;
        }

        // Two bytes per pixel, counted in 64 bits because 2 * 65535 * 65535 does not fit in 32.
        // Checking the whole block first lets the loop below read without checks.
        std::uint64_t pixelBytes = 2ull * width * height;
        if (at + pixelBytes > size) {
            expected.ending = Ending::Truncated;
            return expected;
        }
        for (std::uint32_t r = 0; r < height; ++r) {
            for (std::uint32_t c = 0; c < width; ++c, at += 2) {
                // Row and column wrap at 65536 each, but a column past 319 runs on into the next
                // row: x 319 with c 1 in row 0 lands on offset 320, the start of row 1. Values
                // beyond the canvas are dropped, yet their bytes are still passed over.
                std::uint64_t offset = ((y + r) % 65536) * 320ull + (x + c) % 65536;
                if (offset < kCanvasBytes) canvas[offset] = fold(be16(file, at));
            }
        }
    }
    expected.canvas = canvas;
    return expected;
}

// Works in groups of 16 registers. If only register 18 is defined, 16 to 31 lose their defaults
// and all but 18 turn white, while the other groups keep theirs.
std::array<std::uint32_t, 256> modelColorMap(const std::array<std::int32_t, 256>& registers,
                                             const std::array<std::uint32_t, 256>& defaults) {
    std::array<std::uint32_t, 256> map = defaults;
    for (int group = 0; group < 256; group += 16) {
        bool used = false;
        for (int i = group; i < group + 16; ++i) used = used || registers[i] != -1;
        if (!used) continue;
        for (int i = group; i < group + 16; ++i) {
            map[i] = registers[i] == -1 ? 0xFFFFFF : expandedColor(registers[i]);
        }
    }
    return map;
}

// The salvage walks the same bytes as far as they are there: a descriptor,
// definition or value that is not there whole ends the walk and counts for
// nothing; every pixel keeps the colour its own block last gave its register.
ExpectedSalvage modelSalvage(const std::string& file, std::optional<std::uint64_t> readableBytes,
                             const std::array<std::uint32_t, 256>& defaults) {
    ExpectedSalvage expected;
    // A limit at or past the end of the file is no failure, as every byte can be read.
    const bool readFails = readableBytes.has_value() && *readableBytes < file.size();
    const std::string bytes = readFails ? file.substr(0, *readableBytes) : file;
    const std::uint64_t size = bytes.size();
    if (size < 32 || std::memcmp(bytes.data() + 16, kSignature, 16) != 0) {
        // When reading failed, the missing signature is put down to that, even if 32 bytes came.
        expected.refusal = readFails ? SalvageRefusal::Unreadable : SalvageRefusal::NotDigitizer;
        return expected;
    }
    expected.readFailed = readFails;
    if (readFails) expected.endOffset = size;
    expected.blockCount = be16(bytes, 6);
    std::uint64_t at = be16(bytes, 2);

    // The first colour each register got in the whole file, for the map; blockColors below starts
    // afresh with each block and keeps the last one instead.
    std::array<std::int32_t, 256> firstDefinitions;
    firstDefinitions.fill(-1);
    std::vector<std::uint8_t> indices(kCanvasBytes, 0);
    std::vector<bool> painted(kCanvasBytes, false);
    std::vector<std::int32_t> ownColors(kCanvasBytes, -1);  // the painting block's last definition
    // Only the first fault is kept, and a failed read is set before the walk, so a cut or conflict
    // found later never replaces it.
    SalvageRefusal firstFault = readFails ? SalvageRefusal::Unreadable : SalvageRefusal::None;
    std::string entryLines;

    for (std::uint32_t k = 0; k < expected.blockCount && !expected.cut; ++k) {
        const std::uint32_t block = k + 1;
        // The end is given as the number of bytes there are, not as the start of the incomplete
        // item, and blocks count from 1.
        auto cutHere = [&] {
            expected.cut = true;
            expected.endBlock = block;
            expected.endOffset = size;
            if (firstFault == SalvageRefusal::None) firstFault = SalvageRefusal::Truncated;
        };
        if (at + 32 > size) {
            cutHere();
            break;
        }
        std::uint32_t pixelDataOffset = be32(bytes, at);
        std::uint32_t x = be16(bytes, at + 4);
        std::uint32_t y = be16(bytes, at + 6);
        std::uint32_t width = be16(bytes, at + 8);
        std::uint32_t height = be16(bytes, at + 10);
        entryLines += entryText(bytes, at);
        ++expected.entries;
        at += 32;

        std::array<std::int32_t, 256> blockColors;
        blockColors.fill(-1);
        std::array<bool, 256> conflicted{};
        std::int64_t definitionBytes = static_cast<std::int32_t>(pixelDataOffset - 32u);
        std::int64_t definitions = definitionBytes > 0 ? definitionBytes / 4 : 0;
        for (std::int64_t i = 0; i < definitions; ++i) {
            if (at + 4 > size) {
                cutHere();
                // Leaves only this loop; the cut flag then keeps the pixel loop and any further
                // block from starting.
                break;
            }
            std::uint8_t colorRegister = fold(be16(bytes, at));
            std::int32_t color = static_cast<std::int32_t>(be16(bytes, at + 2));
            at += 4;
            if (color == 0xFFFF) continue;
            blockColors[colorRegister] = color;
            std::int32_t& first = firstDefinitions[colorRegister];
            if (first == -1) {
                first = color;
            } else if (first != color && !conflicted[colorRegister]) {
                if (firstFault == SalvageRefusal::None) firstFault = SalvageRefusal::ColourConflict;
                // Must be asked before the flag is set, so that a block counts once: registers 3
                // and 5 in conflict in one block add one to conflictBlocks and two to conflicts.
                if (std::none_of(conflicted.begin(), conflicted.end(), [](bool b) { return b; })) {
                    ++expected.conflictBlocks;
                }
                conflicted[colorRegister] = true;
                expected.conflicts.push_back({colorRegister, block});
            }
        }
        for (std::uint32_t r = 0; r < height && !expected.cut; ++r) {
            for (std::uint32_t c = 0; c < width; ++c, at += 2) {
                // Checked value by value, unlike in modelConversion, so the pixels before the cut
                // stay painted. It comes before the canvas check, so a missing value outside the
                // canvas is a cut too.
                if (at + 2 > size) {
                    cutHere();
                    break;
                }
                std::uint64_t offset = ((y + r) % 65536) * 320ull + (x + c) % 65536;
                if (offset >= kCanvasBytes) continue;
                std::uint8_t index = fold(be16(bytes, at));
                indices[offset] = index;
                painted[offset] = true;
                // Stays -1 if the block gave this register no colour, and the map decides later. A
                // later block painting the same pixel replaces all three records.
                ownColors[offset] = blockColors[index];
            }
        }
    }

    expected.paintedPixels = static_cast<std::uint32_t>(std::count(painted.begin(), painted.end(), true));
    // A fault with nothing painted leaves nothing to salvage. A sound file without pixels passes,
    // and its canvas is plain background.
    if (firstFault != SalvageRefusal::None && expected.paintedPixels == 0) {
        expected.refusal = firstFault;
        return expected;
    }
    expected.salvaged = firstFault != SalvageRefusal::None;
    // Counts the descriptors that came whole, not those the header promised: five promised with
    // the third one cut gives "#2".
    expected.blockList = dosLine("#" + std::to_string(expected.entries)) + entryLines;
    const std::array<std::uint32_t, 256> map = modelColorMap(firstDefinitions, defaults);
    const bool bytesLost = expected.cut || expected.readFailed;
    expected.rgba.assign(4 * kCanvasBytes, 0);
    for (std::size_t i = 0; i < kCanvasBytes; ++i) {
        // If bytes were lost, an unpainted pixel may have had a value, so it stays transparent. A
        // conflict alone loses none, and the pixel gets the opaque background of register 0.
        if (!painted[i] && bytesLost) continue;
        std::uint32_t rgb = !painted[i] ? map[0] : ownColors[i] != -1 ? expandedColor(ownColors[i]) : map[indices[i]];
        expected.rgba[4 * i] = static_cast<std::uint8_t>(rgb >> 16);
        expected.rgba[4 * i + 1] = static_cast<std::uint8_t>(rgb >> 8);
        expected.rgba[4 * i + 2] = static_cast<std::uint8_t>(rgb);
        expected.rgba[4 * i + 3] = 0xFF;
    }
    return expected;
}
