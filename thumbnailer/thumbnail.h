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

// Scales an RGBA image (4 bytes a pixel, row by row) to width x height by area
// averaging, each source pixel weighted w by how much of it a result pixel
// covers: alpha A = sum(w a) / sum(w), and each colour C = sum(w a c) /
// sum(w a), so that transparent pixels lend no colour; both rounded to the
// nearest whole number, halves up, and C = 0 where A rounds to 0. Where every
// pixel is opaque, C is the plain mean of what the pixel covers.
void scaleByAreaAverage(const std::uint8_t* source, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                        std::uint8_t* scaled, std::uint32_t width, std::uint32_t height);
