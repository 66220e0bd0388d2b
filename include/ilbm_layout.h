// The IFF ILBM picture, always 320 x 224 in 8 uncompressed interleaved planes.
// All numbers big-endian.
//
//   offset  size    contents
//        0     4    "FORM"
//        4     4    length of what follows (72,496)
//        8     4    "ILBM"
//       12     4    "BMHD", 16: 20, then 20: the BMHD fields below
//       40     4    "CMAP", 44: 768, then 48: 256 x red, green, blue
//      816     4    "BODY", 820: 71,680, then 824: 224 rows x 8 planes x 40 bytes
//
// Every picture has the same bytes but for the colour map's entries and the
// planes, so those bytes are made once here, for the writer and the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "picture.h"

constexpr std::uint32_t kChunkHeaderLength = 8;  // tag and length
constexpr std::uint32_t kBmhdLength = 20;
constexpr std::uint32_t kCmapLength = kRegisterCount * 3;
constexpr std::uint32_t kBodyLength = kCanvasBytes;  // 8 planes of 1 bit per pixel
// What follows the FORM header: the type id and the three chunks.
constexpr std::uint32_t kFormContentLength = 4 + kChunkHeaderLength + kBmhdLength + kChunkHeaderLength +
                                             kCmapLength + kChunkHeaderLength + kBodyLength;  // 72,496
constexpr std::uint32_t kPictureLength = kChunkHeaderLength + kFormContentLength;  // 72,504
constexpr std::uint32_t kColorEntriesOffset =
    kChunkHeaderLength + 4 + kChunkHeaderLength + kBmhdLength + kChunkHeaderLength;  // 48
constexpr std::uint32_t kBodyHeaderOffset = kColorEntriesOffset + kCmapLength;  // 816
constexpr std::uint32_t kPlanesOffset = kBodyHeaderOffset + kChunkHeaderLength;  // 824

constexpr std::uint8_t kNoMasking = 0;
constexpr std::uint8_t kNoCompression = 0;
constexpr std::uint16_t kPageHeight = 200;  // smaller than the picture, as it always was

// Bytes put one big-endian field at a time, at compile time: a field too many
// does not compile, and a field too few fails the assertions below.
template <std::size_t Size>
struct FixedBytes {
    std::array<std::uint8_t, Size> bytes{};
    std::size_t filled = 0;

    constexpr void tag(const char (&name)[5]) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(name[i]));
    }
    constexpr void byte(std::uint8_t value) { bytes[filled++] = value; }
    constexpr void be16(std::uint16_t value) {
        byte(static_cast<std::uint8_t>(value >> 8));
        byte(static_cast<std::uint8_t>(value));
    }
    constexpr void be32(std::uint32_t value) {
        be16(static_cast<std::uint16_t>(value >> 16));
        be16(static_cast<std::uint16_t>(value));
    }
};

// Offsets 0 to 47: the FORM header, the type id, BMHD and CMAP's header.
constexpr FixedBytes<kColorEntriesOffset> pictureHead() {
    FixedBytes<kColorEntriesOffset> head;
    head.tag("FORM");
    head.be32(kFormContentLength);
    head.tag("ILBM");
    head.tag("BMHD");
    head.be32(kBmhdLength);
    head.be16(kCanvasWidth);   // w
    head.be16(kCanvasHeight);  // h
    head.be16(0);              // x
    head.be16(0);              // y
    head.byte(kPlaneCount);    // nPlanes
    head.byte(kNoMasking);     // masking
    head.byte(kNoCompression); // compression
    head.byte(0);              // pad1
    head.be16(0);              // transparentColor
    head.byte(1);              // xAspect
    head.byte(1);              // yAspect
    head.be16(kCanvasWidth);   // pageWidth
    head.be16(kPageHeight);    // pageHeight
    head.tag("CMAP");
    head.be32(kCmapLength);
    return head;
}

// Offsets 816 to 823.
constexpr FixedBytes<kChunkHeaderLength> bodyHeader() {
    FixedBytes<kChunkHeaderLength> header;
    header.tag("BODY");
    header.be32(kBodyLength);
    return header;
}

constexpr FixedBytes<kColorEntriesOffset> kPictureHead = pictureHead();
constexpr FixedBytes<kChunkHeaderLength> kBodyHeader = bodyHeader();
static_assert(kPictureHead.filled == kColorEntriesOffset, "the head is written whole");
static_assert(kBodyHeader.filled == kChunkHeaderLength, "the BODY header is written whole");
