/*
 * Reads pictures at fixed offsets and builds the reference picture to compare them with. Decoding
 * and building mirror each other: both take a row as eight planes of 40 bytes, lowest bit first,
 * with the leftmost pixel in a byte's highest bit. A read past the end gives a substitute value,
 * and a picture too short to decode also fails the test.
 */
#include "picture_bytes.h"

#include <gtest/gtest.h>

std::uint32_t readBE32At(const std::string& bytes, std::size_t offset) {
    // The 0 for a read past the end looks the same as a stored zero.
    if (offset + 4 > bytes.size()) return 0;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

std::uint16_t readBE16At(const std::string& bytes, std::size_t offset) {
    if (offset + 2 > bytes.size()) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[offset]) << 8) |
                                      static_cast<std::uint8_t>(bytes[offset + 1]));
}

std::vector<std::uint8_t> decodeCanvas(const std::string& picture) {
    std::vector<std::uint8_t> canvas(320 * 224, 0);
    if (picture.size() < kPictureBytes) {
        ADD_FAILURE() << "picture is " << picture.size() << " bytes, not " << kPictureBytes;
        return canvas;
    }
    for (int row = 0; row < 224; ++row) {
        for (int plane = 0; plane < 8; ++plane) {
            // A row takes 8 x 40 = 320 bytes, so plane 2 of row 1 starts at 824 + 320 + 80 = 1224.
            std::size_t planeStart = kBodyDataOffset + static_cast<std::size_t>(row) * 320 + plane * 40;
            for (int column = 0; column < 320; ++column) {
                auto byte = static_cast<std::uint8_t>(picture[planeStart + column / 8]);
                // Column 10 is in byte 1 of its plane, under the mask 0x80 >> 2 = 0x20.
                if (byte & (0x80 >> (column % 8))) canvas[row * 320 + column] |= static_cast<std::uint8_t>(1 << plane);
            }
        }
    }
    return canvas;
}

std::uint32_t colorMapEntry(const std::string& picture, int index) {
    std::size_t offset = kCmapDataOffset + 3 * static_cast<std::size_t>(index);
    // No entry can equal 0xFFFFFFFF, as a colour fills only the low 24 bits.
    if (offset + 3 > picture.size()) return 0xFFFFFFFF;
    return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(picture[offset])) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(picture[offset + 1])) << 8) |
           static_cast<std::uint8_t>(picture[offset + 2]);
}

std::string expectedPicture(const std::vector<std::uint8_t>& canvas,
                            const std::array<std::uint32_t, 256>& colorMap) {
    auto be16 = [](std::string& s, unsigned v) {
        s += static_cast<char>((v >> 8) & 0xFF);
        s += static_cast<char>(v & 0xFF);
    };
    auto be32 = [&](std::string& s, unsigned v) {
        be16(s, v >> 16);
        be16(s, v & 0xFFFF);
    };
    std::string p = "FORM";
    // The FORM length leaves out its own 8 bytes: 4 + (8 + 20) + (8 + 768) + (8 + 71680) = 72496.
    be32(p, 72496);
    p += "ILBMBMHD";
    be32(p, 20);
    be16(p, 320);
    be16(p, 224);
    be16(p, 0);
    be16(p, 0);
    // Eight planes, no mask, no compression. The explicit length is needed because the zero bytes
    // would end a plain literal.
    p += std::string("\x08\x00\x00\x00", 4);
    be16(p, 0);
    p += std::string("\x01\x01", 2);
    be16(p, 320);
    be16(p, 200);
    p += "CMAP";
    be32(p, 768);
    for (std::uint32_t rgb : colorMap) {
        p += static_cast<char>((rgb >> 16) & 0xFF);
        p += static_cast<char>((rgb >> 8) & 0xFF);
        p += static_cast<char>(rgb & 0xFF);
    }
    p += "BODY";
    be32(p, 71680);
    for (int row = 0; row < 224; ++row) {
        for (int plane = 0; plane < 8; ++plane) {
            for (int j = 0; j < 40; ++j) {
                unsigned byte = 0;
                for (int k = 0; k < 8; ++k) {
                    // The canvas must hold at least 320 x 224 = 71680 entries, as the index goes
                    // straight into it.
                    if ((canvas[row * 320 + 8 * j + k] >> plane) & 1) byte |= 0x80u >> k;
                }
                p += static_cast<char>(byte);
            }
        }
    }
    return p;
}
