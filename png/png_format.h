// The frame of a PNG file, in one place for the writer and for the checks
// that read PNGs back. All numbers big-endian:
//
//   signature  8  89 50 4E 47 0D 0A 1A 0A
//   chunks, each
//     length   4  of the data alone, at most 2^31 - 1
//     type     4  ASCII letters; IHDR first, IEND (length 0) last
//     data     length bytes
//     CRC      4  CRC-32 of type and data
//
//   IHDR's data, 13 bytes:
//     0  4  width     4  4  height    8  1  bit depth    9  1  colour type
//     10 1  compression 0 (deflate)   11 1  filter method 0   12 1  interlace 0 (none)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr std::size_t kPngSignatureBytes = 8;
extern const unsigned char kPngSignature[kPngSignatureBytes];
constexpr std::uint32_t kLargestChunkLength = 0x7FFFFFFF;
constexpr std::size_t kChunkHeadBytes = 8;  // length and type
constexpr std::size_t kChunkCrcBytes = 4;
constexpr std::uint32_t kIhdrLength = 13;
// Where IHDR's width and height stand in the file.
constexpr std::size_t kIhdrWidthOffset = kPngSignatureBytes + kChunkHeadBytes;
constexpr std::size_t kIhdrHeightOffset = kIhdrWidthOffset + 4;

enum class PngColorType : std::uint8_t { Rgb = 2, Indexed = 3, Rgba = 6 };

void writePngBE32(std::vector<unsigned char>& bytes, std::uint32_t value);

// Four ASCII letters, as every chunk type is.
bool isChunkType(const unsigned char* type);

// A running CRC-32 over a chunk's type and data, started from 0.
std::uint32_t extendCrc(std::uint32_t crc, const unsigned char* bytes, std::size_t count);

void writeSignature(std::vector<unsigned char>& file);
// One chunk, its frame around data; type is four letters.
void writeChunk(std::vector<unsigned char>& file, const char* type, const unsigned char* data, std::size_t length);
void writeIhdr(std::vector<unsigned char>& file, std::uint32_t width, std::uint32_t height, int bitDepth,
               PngColorType colorType);
void writeIend(std::vector<unsigned char>& file);
