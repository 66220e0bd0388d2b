/*
 * Serializes digitizer test files to byte strings, high byte first. A file is a header, optional
 * zero padding and the encoded blocks in list order. Counts and offsets are derived from the data
 * unless a case overrides them, and overrides are written unchecked, so malformed files can be
 * built too.
 */
#include "digitizer_builder.h"

#include <utility>

void appendBE16(std::string& bytes, std::uint16_t value) {
    bytes += static_cast<char>(value >> 8);
    bytes += static_cast<char>(value & 0xFF);
}

void appendBE32(std::string& bytes, std::uint32_t value) {
    appendBE16(bytes, static_cast<std::uint16_t>(value >> 16));
    appendBE16(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
}

std::string encodeBlock(const TestBlock& block) {
    std::string bytes;
    // The fixed part is 32 bytes: this offset, six 16-bit fields and the 16-byte label. Two
    // definitions of 4 bytes each thus give 40. bytesBeforePixels is not counted in.
    appendBE32(bytes, block.pixelDataOffset.value_or(
                          static_cast<std::uint32_t>(32 + 4 * block.definitions.size())));
    appendBE16(bytes, block.x);
    appendBE16(bytes, block.y);
    appendBE16(bytes, block.width);
    appendBE16(bytes, block.height);
    appendBE16(bytes, block.aux1);
    appendBE16(bytes, block.aux2);
    std::string label = block.label;
    label.resize(16, ' ');
    bytes += label;
    for (const TestDefinition& definition : block.definitions) {
        appendBE16(bytes, definition.colorRegister);
        appendBE16(bytes, definition.color);
    }
    bytes += block.bytesBeforePixels;
    for (std::uint16_t pixel : block.pixels) appendBE16(bytes, pixel);
    return bytes;
}

std::string buildDigitizerFile(const TestDigitizer& file) {
    std::string header(256, '\0');
    header[2] = static_cast<char>(file.firstBlockOffset >> 8);
    header[3] = static_cast<char>(file.firstBlockOffset & 0xFF);
    std::uint16_t count = file.blockCount.value_or(static_cast<std::uint16_t>(file.blocks.size()));
    header[6] = static_cast<char>(count >> 8);
    header[7] = static_cast<char>(count & 0xFF);
    header.replace(16, 16, file.signature.substr(0, 16));
    // A signature under 16 bytes shortens the header in the replace above; this restores 256 bytes
    // before headerBytes cuts it.
    header.resize(32 + 224);
    std::string bytes = header.substr(0, file.headerBytes);
    // Only ever lengthens: with firstBlockOffset inside the header, the blocks still follow the
    // header.
    if (bytes.size() < file.firstBlockOffset) bytes.resize(file.firstBlockOffset, '\0');
    for (const TestBlock& block : file.blocks) bytes += encodeBlock(block);
    return bytes;
}

std::string digitizerFileOf(std::vector<TestBlock> blocks) {
    TestDigitizer file;
    file.blocks = std::move(blocks);
    return buildDigitizerFile(file);
}

TestBlock blockAt(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    TestBlock block;
    block.x = x;
    block.y = y;
    block.width = width;
    block.height = height;
    return block;
}

TestBlock solidBlock(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                     std::uint16_t pixel) {
    TestBlock block = blockAt(x, y, width, height);
    // Widened first, since 65535 * 65535 would overflow int.
    block.pixels.assign(static_cast<std::size_t>(width) * height, pixel);
    return block;
}

std::string colorConflictAcrossBlocks() {
    TestBlock first = solidBlock(0, 0, 200, 150, 16);
    first.definitions = {{16, 0x00F}, {0, 0x888}};
    TestBlock second = blockAt(101, 61, 219, 163);
    second.definitions = {{16, 0x0F0}, {17, 0xF00}};
    // Remainders 0 to 4 give 16, and 5 and 6 give 17. The block ends at 320 x 224, leaving the top
    // right and bottom left corners uncovered.
    for (int i = 0; i < 219 * 163; ++i) second.pixels.push_back(static_cast<std::uint16_t>(16 + i % 7 / 5));
    return digitizerFileOf({first, second});
}
