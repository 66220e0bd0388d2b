// A thumbnail's size and its pixels: the picture scaled down to fit a square box.
#pragma once

#include <cstdint>

struct ThumbnailSize {
    std::uint32_t width;
    std::uint32_t height;
};

// The Canvas's shape fitted into box x box, never larger than the Canvas: the
// width is box, at most 320, and the height 224/320 of it, rounded to the
// nearest pixel (halves up), at least 1.
ThumbnailSize fitThumbnail(std::uint32_t box);

// Scales an RGB image (3 bytes a pixel, row by row) to width x height by area
// averaging: each pixel of the result is the mean of the part of the source
// it covers, every source pixel counted by how much of it lies inside.
void scaleByAreaAverage(const std::uint8_t* source, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                        std::uint8_t* scaled, std::uint32_t width, std::uint32_t height);
