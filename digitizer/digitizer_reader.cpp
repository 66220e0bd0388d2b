// The digitizer file. All numbers big-endian.
//
// Header, the first 256 bytes; only the first 32 matter:
//   offset  size  field
//        2     2  firstBlockOffset: absolute file offset of the first block
//        6     2  blockCount
//       16    16  signature "DIGITIZER 3 Ver2", no terminator
//
// Each block, the first at firstBlockOffset, every other one right behind the last:
//   descriptor, 32 bytes:
//        0     4  pixelDataOffset: 32 + 4 x number of colour definitions
//        4     2  x          Canvas column of the left edge
//        6     2  y          Canvas row of the top edge
//        8     2  width
//       10     2  height
//       12     2  aux1       only listed in the block list
//       14     2  aux2       only listed in the block list
//       16    16  label      only listed in the block list
//   colour definitions, 4 bytes each: register (folded), colour (0xFFFF: none)
//   pixels: height rows of width 16-bit values (folded), top row first
//
// The pixels follow the last whole definition, wherever pixelDataOffset points.
#include <cstring>

#include "digitizer.h"
#include "picture.h"

namespace {

constexpr int kHeaderBytes = 256;
constexpr int kSignatureOffset = 16;
constexpr char kSignature[] = "DIGITIZER 3 Ver2";
constexpr int kSignatureBytes = 16;
constexpr int kDefinitionBytes = 4;
constexpr std::uint32_t kInputBufferBytes = 128 * 1024;  // as large as cat reads

const std::string* digitizerName = nullptr;

// Values past 255 keep their low 7 bits in the upper half of the indices: the
// low byte, with its top bit set whenever the high byte is not 0. Taken from
// the two bytes as they lie in the file, the pixel loop vectorises.
std::uint8_t foldValueBytes(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint8_t>(low | (high != 0 ? 0x80 : 0));
}

// The file is read through a window of its own rather than stdio's buffer, so
// that the pixels are folded where the read put them, without another copy.
struct InputWindow {
    std::uint8_t bytes[kInputBufferBytes];
    std::size_t start;  // the next byte not yet taken
    std::size_t end;    // behind the last byte read
};
InputWindow window;

// Refills the window when it holds fewer than count bytes; returns how many it holds.
std::size_t fillWindow(std::size_t count) {
    std::size_t held = window.end - window.start;
    if (held >= count) return held;
    std::memmove(window.bytes, window.bytes + window.start, held);
    window.start = 0;
    window.end = held + std::fread(window.bytes + held, 1, kInputBufferBytes - held, runFiles.digitizer);
    return window.end;
}

// Every byte that the header and the descriptors announce must be there.
const std::uint8_t* takeExactly(std::size_t count) {
    if (fillWindow(count) < count) stopRun("'%s' is truncated.\n", digitizerName->c_str());
    const std::uint8_t* bytes = window.bytes + window.start;
    window.start += count;
    return bytes;
}

BlockDescriptor decodeDescriptor(const std::uint8_t* bytes) {
    BlockDescriptor block;
    block.pixelDataOffset = readBE32(bytes + 0);
    block.x = readBE16(bytes + 4);
    block.y = readBE16(bytes + 6);
    block.width = readBE16(bytes + 8);
    block.height = readBE16(bytes + 10);
    block.aux1 = readBE16(bytes + 12);
    block.aux2 = readBE16(bytes + 14);
    std::memcpy(block.label, bytes + 16, kLabelBytes);
    return block;
}

// pixelDataOffset - 32 taken as a signed number: below 36 there is none, and
// 1 to 3 bytes over a whole definition belong to the pixels.
std::uint32_t definitionCount(std::uint32_t pixelDataOffset) {
    std::uint32_t definitionBytes = pixelDataOffset - kBlockDescriptorBytes;
    if (definitionBytes & 0x80000000u) return 0;
    return definitionBytes / kDefinitionBytes;
}

void readDefinitions(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* bytes = takeExactly(kDefinitionBytes);
        std::uint8_t colorRegister = foldColorIndex(readBE16(bytes));
        std::uint16_t color = readBE16(bytes + 2);
        if (color != kUndefinedColor) defineColor(colorRegister, color);
    }
}

// Placement is a plain linear offset, so a block running past column 319
// continues on the next row; what falls beyond the Canvas is read and dropped.
void paintSlowly(std::uint32_t rowStart, std::uint32_t column, const std::uint8_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t offset = rowStart + ((column + i) & 0xFFFF);
        if (offset < kCanvasBytes) canvas->pixels[offset] = foldValueBytes(values[2 * i], values[2 * i + 1]);
    }
}

// Paints count values into row r of the block, from its column c on.
void paintRun(const BlockDescriptor& block, std::uint32_t r, std::uint32_t c, const std::uint8_t* values,
              std::uint32_t count) {
    std::uint32_t rowStart = ((block.y + r) & 0xFFFF) * kCanvasWidth;
    std::uint32_t column = block.x + c;
    // Nearly every run lies wholly inside the Canvas; this loop is the one
    // the compiler can vectorise.
    if (column + count <= 0x10000 && rowStart + column + count <= kCanvasBytes) {
        std::uint8_t* out = canvas->pixels + rowStart + column;
        for (std::size_t i = 0; i < count; ++i) out[i] = foldValueBytes(values[2 * i], values[2 * i + 1]);
        return;
    }
    paintSlowly(rowStart, column, values, count);
}

// The pixels are painted straight from the window, as many as it holds at a time.
void paintPixels(const BlockDescriptor& block) {
    std::uint32_t r = 0;
    std::uint32_t c = 0;
    std::uint64_t left = std::uint64_t{block.width} * block.height;
    while (left > 0) {
        std::uint64_t chunk = fillWindow(2) / 2;
        if (chunk == 0) stopRun("'%s' is truncated.\n", digitizerName->c_str());
        if (chunk > left) chunk = left;
        const std::uint8_t* values = takeExactly(2 * chunk);
        left -= chunk;
        while (chunk > 0) {
            std::uint32_t count = block.width - c;
            if (count > chunk) count = static_cast<std::uint32_t>(chunk);
            paintRun(block, r, c, values, count);
            values += 2 * count;
            chunk -= count;
            c += count;
            if (c == block.width) {
                c = 0;
                ++r;
            }
        }
    }
}

}  // namespace

std::uint16_t readBE16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t readBE32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint8_t foldColorIndex(std::uint16_t value) {
    return foldValueBytes(static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF));
}

void readDigitizerFile(const std::string& name) {
    digitizerName = &name;
    std::setvbuf(runFiles.digitizer, nullptr, _IONBF, 0);

    // A short header is fine as long as its signature is complete.
    std::uint8_t header[kHeaderBytes] = {};
    std::fread(header, 1, kHeaderBytes, runFiles.digitizer);
    if (std::memcmp(header + kSignatureOffset, kSignature, kSignatureBytes) != 0) {
        stopRun("'%s' is not digitizer file.\n", name.c_str());
    }
    resetRegistry();

    std::uint16_t firstBlockOffset = readBE16(header + 2);
    std::uint16_t blockCount = readBE16(header + 6);
    if (runFiles.blockList != nullptr) writeCountLine(blockCount);

    std::fseek(runFiles.digitizer, firstBlockOffset, SEEK_SET);
    window.start = 0;
    window.end = 0;
    for (std::uint32_t k = 0; k < blockCount; ++k) {
        BlockDescriptor block = decodeDescriptor(takeExactly(kBlockDescriptorBytes));
        if (runFiles.blockList != nullptr) writeBlockEntry(block);
        readDefinitions(definitionCount(block.pixelDataOffset));
        paintPixels(block);
    }

    closeRunFile(runFiles.digitizer);
    if (runFiles.blockList != nullptr && !closeRunFile(runFiles.blockList)) stopRun("Disk full.\n");
}
