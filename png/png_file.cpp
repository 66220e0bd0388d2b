// Writing PNG files whole, and telling a whole one from a cut or damaged
// one; the file's frame is png_format.h's.
#include "png_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "digitizer.h"
#include "file_steps.h"
#include "png_encoder.h"
#include "png_format.h"
#include "temporary_file.h"
#include "utf8.h"

namespace {

constexpr std::size_t kCheckBufferBytes = 16 * 1024;
// readPngSize makes sure of only kPngSizeBytes bytes before it reads the height: that begins at 8
// + 8 + 4 = 20 and ends with byte 23, so 24 bytes are enough.
static_assert(kPngSizeBytes == kIhdrHeightOffset + 4, "the size ends with IHDR's height");

bool writeAllBytes(int fd, const unsigned char* bytes, std::size_t size, std::string& failure) {
    if (writeFull(fd, bytes, size)) return true;
    failure = std::strerror(errno);
    return false;
}

// The PngImage made here, as in the next two functions, only points at the caller's pixels,
// colours and texts, which must stay alive until encodePng returns.
PngImage indexedImage(const Canvas& pixels, const ColorMap& colors) {
    return PngImage{kCanvasWidth, kCanvasHeight, PngPixels::Indexed, pixels.pixels, &colors, nullptr};
}

PngImage rgbImage(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
    return PngImage{width, height, PngPixels::Rgb, rgb, nullptr, nullptr};
}

PngImage rgbaImage(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                   const std::vector<PngText>& texts) {
    return PngImage{width, height, PngPixels::Rgba, rgba, nullptr, &texts};
}

bool writeImage(int fd, const PngImage& image, std::string& failure) {
    std::vector<unsigned char> file;
    if (!encodePng(image, file, failure)) {
        // 0 tells the caller that the picture was refused; without it errno could still hold the
        // cause of some earlier, unrelated failure.
        errno = 0;
        return false;
    }
    return writeAllBytes(fd, file.data(), file.size(), failure);
}

// Encoded first, so that a picture refused never makes a file.
bool placeImage(int directory, const std::string& name, const PngImage& image, std::string& failure) {
    std::vector<unsigned char> file;
    if (!encodePng(image, file, failure)) return false;
    TemporaryFile temporary;
    // Each step runs only when the one before it worked, so failure keeps the first reason. When
    // placeTemporaryFile fails it has already discarded the file, leaving fd -1 and an empty name,
    // and the second discard then does nothing.
    bool placed = createTemporaryFile(directory, temporary, failure) &&
                  writeAllBytes(temporary.fd, file.data(), file.size(), failure) &&
                  placeTemporaryFile(temporary, name, failure);
    if (!placed) discardTemporaryFile(temporary);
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

// Reads a chunk's data and its CRC; true when the CRC is right. data, when
// given, gets the chunk's bytes.
bool chunkCrcMatches(int fd, const unsigned char* type, std::uint32_t length, std::string* data = nullptr) {
    // The length comes from the file and may claim up to 2^31 - 1 bytes, so the data passes
    // through a fixed buffer: 40000 bytes go as 16384, 16384 and 7232. A chunk of length 0 skips
    // the loop but still has its CRC read.
    unsigned char buffer[kCheckBufferBytes];
    std::uint32_t crc = extendCrc(0, type, 4);
    while (length > 0) {
        std::uint32_t piece = length < kCheckBufferBytes ? length : static_cast<std::uint32_t>(kCheckBufferBytes);
        if (!readExactly(fd, buffer, piece)) return false;
        crc = extendCrc(crc, buffer, piece);
        if (data != nullptr) data->append(reinterpret_cast<const char*>(buffer), piece);
        length -= piece;
    }
    unsigned char stored[4];
    return readExactly(fd, stored, 4) && readBE32(stored) == crc;
}

std::string utf8OfLatin1(const std::string& bytes, std::size_t from, std::size_t to) {
    std::string text;
    // A Latin-1 byte's value is its code point; the cast keeps 0xE9 at 233 where char is signed.
    for (std::size_t at = from; at < to; ++at) appendUtf8(text, static_cast<unsigned char>(bytes[at]));
    return text;
}

// The text of a tEXt or iTXt chunk's data in UTF-8, when its keyword (Latin-1
// in both) is the one asked for (png_encoder.cpp has the layouts); a
// compressed iTXt is none.
bool textOfChunk(const unsigned char* type, const std::string& data, const std::string& keyword, std::string& text) {
    std::size_t end = data.find('\0');
    if (end == std::string::npos || utf8OfLatin1(data, 0, end) != keyword) return false;
    if (std::memcmp(type, "tEXt", 4) == 0) {
        text = utf8OfLatin1(data, end + 1, data.size());
        return true;
    }
    // Behind the keyword: the compression flag and method, then the language tag and the translated keyword.
    std::size_t language = end + 3;
    // With the keyword "Title" end is 5, the flag stands at 6, the method at 7 and the language
    // tag begins at 8, so fewer than 8 bytes cannot hold both flag and method. A flag other than 0
    // means compressed text.
    if (data.size() < language || data[end + 1] != '\0') return false;
    std::size_t translated = data.find('\0', language);
    // translated is the NUL that ends the language tag, start the one that ends the translated
    // keyword. npos is passed on as it is, since npos + 1 would wrap to 0 and search from the
    // front again.
    std::size_t start = translated == std::string::npos ? translated : data.find('\0', translated + 1);
    if (start == std::string::npos) return false;
    text = data.substr(start + 1);
    return true;
}

// Every chunk of the PNG read whole, as isWholePng tells; with keyword, the
// first tEXt or iTXt under it that is at most longest bytes goes to text.
bool readChunks(int fd, const std::string* keyword, std::size_t longest, std::string* text) {
    unsigned char signature[kPngSignatureBytes];
    if (!readExactly(fd, signature, sizeof signature) || std::memcmp(signature, kPngSignature, sizeof signature) != 0) {
        return false;
    }
    bool first = true;
    bool sawImageData = false;
    bool sawText = false;
    for (;;) {
        unsigned char header[kChunkHeadBytes];
        if (!readExactly(fd, header, sizeof header)) return false;
        std::uint32_t length = readBE32(header);
        const unsigned char* type = header + 4;
        bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        // The last comparison keeps two rules at once: the first chunk must be IHDR, and no later
        // one may be.
        if (length > kLargestChunkLength || !isChunkType(type) || isHeader != first) return false;
        if (isHeader && length != kIhdrLength) return false;
        // Only a wanted chunk is held in memory, and longest bounds its whole data, keyword
        // included. Once a text is found, later chunks are still checked but no longer kept.
        bool wanted = keyword != nullptr && !sawText && length <= longest &&
                      (std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0);
        std::string data;
        if (!chunkCrcMatches(fd, type, length, wanted ? &data : nullptr)) return false;
        // text can be filled here and a later chunk still fail, so it counts only when the result
        // is true.
        if (wanted) sawText = textOfChunk(type, data, *keyword, *text);
        first = false;
        sawImageData = sawImageData || std::memcmp(type, "IDAT", 4) == 0;
        // The only way out with true. IEND's own CRC has been checked above, and atEnd must find
        // no byte behind it.
        if (std::memcmp(type, "IEND", 4) == 0) return length == 0 && sawImageData && atEnd(fd);
    }
}

}  // namespace

bool writeIndexedPng(int fd, const Canvas& pixels, const ColorMap& colors, std::string& failure) {
    return writeImage(fd, indexedImage(pixels, colors), failure);
}

bool writeRgbPng(int fd, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                 std::string& failure) {
    return writeImage(fd, rgbImage(rgb, width, height), failure);
}

bool writeRgbaPng(int fd, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  const std::vector<PngText>& texts, std::string& failure) {
    return writeImage(fd, rgbaImage(rgba, width, height, texts), failure);
}

bool placeIndexedPng(int directory, const std::string& name, const Canvas& pixels, const ColorMap& colors,
                     std::string& failure) {
    return placeImage(directory, name, indexedImage(pixels, colors), failure);
}

bool placeRgbPng(int directory, const std::string& name, const std::uint8_t* rgb, std::uint32_t width,
                 std::uint32_t height, std::string& failure) {
    return placeImage(directory, name, rgbImage(rgb, width, height), failure);
}

bool placeRgbaPng(int directory, const std::string& name, const std::uint8_t* rgba, std::uint32_t width,
                  std::uint32_t height, const std::vector<PngText>& texts, std::string& failure) {
    return placeImage(directory, name, rgbaImage(rgba, width, height, texts), failure);
}

bool isWholePng(int fd) { return readChunks(fd, nullptr, 0, nullptr); }

bool isWholePngWithText(int fd, const std::string& keyword, std::size_t longest, std::string& text) {
    text.clear();
    return readChunks(fd, &keyword, longest, &text);
}

bool readPngSize(const std::string& start, std::uint32_t& width, std::uint32_t& height) {
    if (start.size() < kPngSizeBytes) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(start.data());
    // IHDR's length stands at 8, its type at 12, the width at 16 and the height at 20. Its CRC
    // lies beyond these 24 bytes and is not checked; width and height stay untouched when the
    // answer is false.
    if (std::memcmp(bytes, kPngSignature, kPngSignatureBytes) != 0 || readBE32(bytes + kPngSignatureBytes) != kIhdrLength ||
        std::memcmp(bytes + kPngSignatureBytes + 4, "IHDR", 4) != 0) {
        return false;
    }
    width = readBE32(bytes + kIhdrWidthOffset);
    height = readBE32(bytes + kIhdrHeightOffset);
    return true;
}
