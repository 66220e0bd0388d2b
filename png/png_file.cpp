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
// A text chunk longer than this is checked, not kept.
constexpr std::uint32_t kLongestKeptText = 64 * 1024;
static_assert(kPngSizeBytes == kIhdrHeightOffset + 4, "the size ends with IHDR's height");

bool writeAllBytes(int fd, const unsigned char* bytes, std::size_t size, std::string& failure) {
    if (writeFull(fd, bytes, size)) return true;
    failure = std::strerror(errno);
    return false;
}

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

// Reads a chunk's data and its CRC; true when the CRC is right. With kept,
// the data is kept there too.
bool chunkCrcMatches(int fd, const unsigned char* type, std::uint32_t length, std::string* kept) {
    unsigned char buffer[kCheckBufferBytes];
    std::uint32_t crc = extendCrc(0, type, 4);
    while (length > 0) {
        std::uint32_t piece = length < kCheckBufferBytes ? length : static_cast<std::uint32_t>(kCheckBufferBytes);
        if (!readExactly(fd, buffer, piece)) return false;
        crc = extendCrc(crc, buffer, piece);
        if (kept != nullptr) kept->append(reinterpret_cast<const char*>(buffer), piece);
        length -= piece;
    }
    unsigned char stored[4];
    return readExactly(fd, stored, 4) && readBE32(stored) == crc;
}

// A text chunk's text for keyword, in UTF-8: tEXt holds Latin-1, iTXt UTF-8
// (only uncompressed iTXt is read; the writer makes no other).
bool textOfChunk(const unsigned char* type, const std::string& data, const std::string& keyword, std::string& text) {
    if (data.compare(0, keyword.size() + 1, keyword + '\0') != 0) return false;
    std::size_t at = keyword.size() + 1;
    if (std::memcmp(type, "tEXt", 4) == 0) {
        text.clear();
        for (; at < data.size(); ++at) appendUtf8(text, static_cast<unsigned char>(data[at]));
        return true;
    }
    // Compression flag and method, then the language and the translated keyword.
    if (at + 2 > data.size() || data[at] != 0) return false;
    std::size_t language = data.find('\0', at + 2);
    std::size_t translated = language == std::string::npos ? language : data.find('\0', language + 1);
    if (translated == std::string::npos) return false;
    text = data.substr(translated + 1);
    return true;
}

// The whole-file check; with keyword, the first text of that keyword goes to
// text and found tells whether there was one.
bool readWholePng(int fd, const std::string* keyword, std::string* text, bool* found) {
    unsigned char signature[kPngSignatureBytes];
    if (!readExactly(fd, signature, sizeof signature) || std::memcmp(signature, kPngSignature, sizeof signature) != 0) {
        return false;
    }
    bool first = true;
    bool sawImageData = false;
    for (;;) {
        unsigned char header[kChunkHeadBytes];
        if (!readExactly(fd, header, sizeof header)) return false;
        std::uint32_t length = readBE32(header);
        const unsigned char* type = header + 4;
        bool isHeader = std::memcmp(type, "IHDR", 4) == 0;
        if (length > kLargestChunkLength || !isChunkType(type) || isHeader != first) return false;
        if (isHeader && length != kIhdrLength) return false;
        bool isText = std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
        std::string data;
        bool keep = keyword != nullptr && !*found && isText && length <= kLongestKeptText;
        if (!chunkCrcMatches(fd, type, length, keep ? &data : nullptr)) return false;
        if (keep) *found = textOfChunk(type, data, *keyword, *text);
        first = false;
        sawImageData = sawImageData || std::memcmp(type, "IDAT", 4) == 0;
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

bool isWholePng(int fd) { return readWholePng(fd, nullptr, nullptr, nullptr); }

bool readWholePngText(int fd, const std::string& keyword, std::string& text) {
    bool found = false;
    return readWholePng(fd, &keyword, &text, &found) && found;
}

bool readPngSize(const std::string& start, std::uint32_t& width, std::uint32_t& height) {
    if (start.size() < kPngSizeBytes) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(start.data());
    if (std::memcmp(bytes, kPngSignature, kPngSignatureBytes) != 0 || readBE32(bytes + kPngSignatureBytes) != kIhdrLength ||
        std::memcmp(bytes + kPngSignatureBytes + 4, "IHDR", 4) != 0) {
        return false;
    }
    width = readBE32(bytes + kIhdrWidthOffset);
    height = readBE32(bytes + kIhdrHeightOffset);
    return true;
}
