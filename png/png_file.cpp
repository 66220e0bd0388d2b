// Writing PNG files whole, and telling a whole one from a cut or damaged one.
//
// A PNG file, all numbers big-endian:
//   the 8-byte signature, then chunks, each
//     length  4  of the data alone, at most 2^31 - 1
//     type    4  ASCII letters; IHDR first, IEND (length 0) last
//     data    length bytes
//     CRC     4  CRC-32 of type and data
#include "png_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include "digitizer.h"
#include "file_steps.h"
#include "png_encoder.h"
#include "temporary_file.h"

namespace {

constexpr std::uint32_t kLargestChunkLength = 0x7FFFFFFF;
constexpr std::uint32_t kIhdrLength = 13;
constexpr std::size_t kCheckBufferBytes = 16 * 1024;

bool writeAllBytes(int fd, const unsigned char* bytes, std::size_t size, std::string& failure) {
    if (writeFull(fd, bytes, size)) return true;
    failure = std::strerror(errno);
    return false;
}

PngImage indexedImage(const Canvas& pixels, const ColorMap& colors) {
    return PngImage{kCanvasWidth, kCanvasHeight, pixels.pixels, &colors};
}

PngImage rgbImage(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
    return PngImage{width, height, rgb, nullptr};
}

bool writeImage(int fd, const PngImage& image, std::string& failure) {
    EncodedPng encoded;
    if (!encodePng(image, encoded)) {
        failure = encoded.failure;
        errno = 0;
        return false;
    }
    bool written = writeAllBytes(fd, encoded.bytes, encoded.size, failure);
    int error = errno;
    releaseEncodedPng(encoded);
    errno = error;
    return written;
}

// Encoded first, so that a picture libpng refuses never makes a file.
bool placeImage(int directory, const std::string& name, const PngImage& image, std::string& failure) {
    EncodedPng encoded;
    if (!encodePng(image, encoded)) {
        failure = encoded.failure;
        return false;
    }
    TemporaryFile file;
    bool placed = createTemporaryFile(directory, file, failure) &&
                  writeAllBytes(file.fd, encoded.bytes, encoded.size, failure) &&
                  placeTemporaryFile(file, name, failure);
    if (!placed) discardTemporaryFile(file);
    releaseEncodedPng(encoded);
    return placed;
}

// False when the file ends or a read fails before count bytes.
bool readExactly(int fd, unsigned char* bytes, std::size_t count) {
    return readFull(fd, bytes, count) == static_cast<ssize_t>(count);
}

bool atEnd(int fd) {
    unsigned char byte;
    return readFull(fd, &byte, 1) == 0;
}

bool isChunkType(const unsigned char* type) {
    for (int i = 0; i < 4; ++i) {
        bool letter = (type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z');
        if (!letter) return false;
    }
    return true;
}

// Reads a chunk's data and its CRC; true when the CRC is right.
bool chunkCrcMatches(int fd, const unsigned char* type, std::uint32_t length) {
    unsigned char buffer[kCheckBufferBytes];
    uLong crc = crc32(crc32(0, Z_NULL, 0), type, 4);
    while (length > 0) {
        std::uint32_t piece = length < kCheckBufferBytes ? length : static_cast<std::uint32_t>(kCheckBufferBytes);
        if (!readExactly(fd, buffer, piece)) return false;
        crc = crc32(crc, buffer, piece);
        length -= piece;
    }
    unsigned char stored[4];
    return readExactly(fd, stored, 4) && readBE32(stored) == crc;
}

}  // namespace

bool writeIndexedPng(int fd, const Canvas& pixels, const ColorMap& colors, std::string& failure) {
    return writeImage(fd, indexedImage(pixels, colors), failure);
}

bool writeRgbPng(int fd, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                 std::string& failure) {
    return writeImage(fd, rgbImage(rgb, width, height), failure);
}

bool placeIndexedPng(int directory, const std::string& name, const Canvas& pixels, const ColorMap& colors,
                     std::string& failure) {
    return placeImage(directory, name, indexedImage(pixels, colors), failure);
}

bool placeRgbPng(int directory, const std::string& name, const std::uint8_t* rgb, std::uint32_t width,
                 std::uint32_t height, std::string& failure) {
    return placeImage(directory, name, rgbImage(rgb, width, height), failure);
}

bool isWholePng(int fd) {
    unsigned char signature[8];
    if (!readExactly(fd, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature) != 0) {
        return false;
    }
    bool first = true;
    bool sawImageData = false;
    for (;;) {
        unsigned char header[8];
        if (!readExactly(fd, header, sizeof header)) return false;
        std::uint32_t length = readBE32(header);
        const unsigned char* type = header + 4;
        bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        if (length > kLargestChunkLength || !isChunkType(type) || isHeader != first) return false;
        if (isHeader && length != kIhdrLength) return false;
        if (!chunkCrcMatches(fd, type, length)) return false;
        first = false;
        sawImageData = sawImageData || std::memcmp(type, "IDAT", 4) == 0;
        if (std::memcmp(type, "IEND", 4) == 0) return length == 0 && sawImageData && atEnd(fd);
    }
}

bool readPngSize(const std::string& start, std::uint32_t& width, std::uint32_t& height) {
    if (start.size() < kPngSizeBytes) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(start.data());
    if (png_sig_cmp(bytes, 0, 8) != 0 || readBE32(bytes + 8) != kIhdrLength || std::memcmp(bytes + 12, "IHDR", 4) != 0) {
        return false;
    }
    width = readBE32(bytes + 16);
    height = readBE32(bytes + 20);
    return true;
}
