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
constexpr std::uint32_t kInputBufferBytes = 64 * 1024;
constexpr std::uint32_t kPixelChunkValues = 4096;

const std::string* digitizerName = nullptr;

// Every byte that the header and the descriptors announce must be there.
void readExactly(std::uint8_t* bytes, std::size_t count) {
    if (std::fread(bytes, 1, count, runFiles.digitizer) != count) {
        stopRun("'%s' is truncated.\n", digitizerName->c_str());
    }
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
    std::uint8_t bytes[kDefinitionBytes];
    for (std::uint32_t i = 0; i < count; ++i) {
        readExactly(bytes, kDefinitionBytes);
        std::uint8_t colorRegister = foldColorIndex(readBE16(bytes));
        std::uint16_t color = readBE16(bytes + 2);
        if (color != kUndefinedColor) defineColor(colorRegister, color);
    }
}

// Placement is a plain linear offset, so a block running past column 319
// continues on the next row; what falls beyond the Canvas is read and dropped.
void paintPixels(const BlockDescriptor& block) {
    static std::uint8_t bytes[kPixelChunkValues * 2];
    for (std::uint32_t r = 0; r < block.height; ++r) {
        std::uint32_t rowStart = ((block.y + r) & 0xFFFF) * kCanvasWidth;
        std::uint32_t c = 0;
        while (c < block.width) {
            std::uint32_t chunk = block.width - c;
            if (chunk > kPixelChunkValues) chunk = kPixelChunkValues;
            readExactly(bytes, chunk * 2);
            for (std::uint32_t i = 0; i < chunk; ++i, ++c) {
                std::uint32_t offset = rowStart + ((block.x + c) & 0xFFFF);
                if (offset < kCanvasBytes) canvas->pixels[offset] = foldColorIndex(readBE16(bytes + 2 * i));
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

// Values past 255 keep their low 7 bits in the upper half of the indices.
std::uint8_t foldColorIndex(std::uint16_t value) {
    if (value >= 256) return static_cast<std::uint8_t>((value & 0x7F) | 0x80);
    return static_cast<std::uint8_t>(value);
}

void readDigitizerFile(const std::string& name) {
    digitizerName = &name;
    std::setvbuf(runFiles.digitizer, nullptr, _IOFBF, kInputBufferBytes);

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
    for (std::uint32_t k = 0; k < blockCount; ++k) {
        std::uint8_t bytes[kBlockDescriptorBytes];
        readExactly(bytes, kBlockDescriptorBytes);
        BlockDescriptor block = decodeDescriptor(bytes);
        if (runFiles.blockList != nullptr) writeBlockEntry(block);
        readDefinitions(definitionCount(block.pixelDataOffset));
        paintPixels(block);
    }

    closeRunFile(runFiles.digitizer);
    if (runFiles.blockList != nullptr && !closeRunFile(runFiles.blockList)) stopRun("Disk full.\n");
}
