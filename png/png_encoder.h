// PNG pictures made in memory: the smallest of a few ways to lay out and
// filter the rows, compressed with libdeflate. Internal to the PNG library:
// its users call png_file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

struct PngText;

enum class PngPixels { Indexed, Rgb, Rgba };

struct PngImage {
    std::uint32_t width;
    std::uint32_t height;
    PngPixels kind;
    const std::uint8_t* pixels;         // top row first; 1, 3 or 4 bytes a pixel by kind
    const ColorMap* palette;            // for Indexed
    const std::vector<PngText>* texts;  // or null
};

// Makes the whole PNG of image into file; on failure file is empty and
// failure says why.
bool encodePng(const PngImage& image, std::vector<unsigned char>& file, std::string& failure);
