// PNG pictures made in memory by libpng, the one place where its errors are
// caught. Internal to the PNG library: its users call png_file.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "picture.h"

struct PngImage {
    std::uint32_t width;
    std::uint32_t height;
    const std::uint8_t* pixels;  // top row first; 1 byte a pixel with a palette, else 3 (red, green, blue)
    const ColorMap* palette;     // null for an RGB image
};

// All fields trivial, so that nothing is skipped when libpng jumps out of a write.
struct EncodedPng {
    unsigned char* bytes;  // from malloc, or null
    std::size_t size;
    std::size_t capacity;
    char failure[160];     // libpng's own words when encodePng fails
};

// Makes the whole PNG of image, 8 bits a sample, with libpng's usual
// compression; on failure holds no bytes and says why.
bool encodePng(const PngImage& image, EncodedPng& encoded);
// Frees the bytes; harmless on a failed or released one.
void releaseEncodedPng(EncodedPng& encoded);
