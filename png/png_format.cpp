/*
 * Appends the pieces of a PNG to a byte vector: the signature, then chunks, each framed by its
 * length, type and CRC-32. IHDR and IEND go through the same writeChunk as other data, so the
 * frame is built in one place. Nothing is kept between calls, so the caller sets the order:
 * signature, IHDR, the image's chunks, IEND. The checks in png_file.cpp share isChunkType and
 * extendCrc.
 */
#include "png_format.h"

#include <libdeflate.h>

#include "digitizer.h"

const unsigned char kPngSignature[kPngSignatureBytes] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void writePngBE32(std::vector<unsigned char>& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    putBE32(&bytes[bytes.size() - 4], value);
}

bool isChunkType(const unsigned char* type) {
    for (int i = 0; i < 4; ++i) {
        bool letter = (type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z');
        if (!letter) return false;
    }
    return true;
}

std::uint32_t extendCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t count) {
    return libdeflate_crc32(crc, bytes, count);
}

void writeSignature(std::vector<unsigned char>& file) {
    file.insert(file.end(), kPngSignature, kPngSignature + kPngSignatureBytes);
}

void writeChunk(std::vector<unsigned char>& file, const char* type, const unsigned char* data, std::size_t length) {
    writePngBE32(file, static_cast<std::uint32_t>(length));
    // An index, not a pointer, since the inserts below may move the vector's bytes. The CRC starts
    // here, leaving out the length; for IEND it covers 4 bytes.
    std::size_t typeAt = file.size();
    file.insert(file.end(), type, type + 4);
    if (length > 0) file.insert(file.end(), data, data + length);
    writePngBE32(file, extendCrc(0, file.data() + typeAt, 4 + length));
}

void writeIhdr(std::vector<unsigned char>& file, std::uint32_t width, std::uint32_t height, int bitDepth,
               PngColorType colorType) {
    std::vector<unsigned char> data;
    writePngBE32(data, width);
    writePngBE32(data, height);
    data.push_back(static_cast<unsigned char>(bitDepth));
    data.push_back(static_cast<unsigned char>(colorType));
    data.push_back(0);  // compression: deflate
    data.push_back(0);  // filter method: the five row filters
    data.push_back(0);  // interlace: none
    writeChunk(file, "IHDR", data.data(), data.size());
}

void writeIend(std::vector<unsigned char>& file) { writeChunk(file, "IEND", nullptr, 0); }
