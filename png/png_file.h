// PNG pictures for the programs beside the converter, written through
// libpng. Nothing here stops the program: every function says by its result
// whether it worked, and failure holds the reason in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "picture.h"

// The Canvas as an 8-bit indexed PNG (colour type 3), 320 x 224, with the
// colour map as its palette of 256 entries, to the descriptor fd. On failure
// errno holds the failed write's cause, or 0 when libpng refused the picture.
bool writeIndexedPng(int fd, const Canvas& pixels, const ColorMap& colors, std::string& failure);

// An 8-bit RGB PNG of width x height pixels; rgb holds 3 bytes a pixel, row by row.
bool writeRgbPng(int fd, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                 std::string& failure);

// The same as the file name in the directory open as directory, through a
// temporary file beside it (temporary_file.h): name holds either the whole
// new PNG or whatever it held before, and no temporary file is left.
bool placeIndexedPng(int directory, const std::string& name, const Canvas& pixels, const ColorMap& colors,
                     std::string& failure);
bool placeRgbPng(int directory, const std::string& name, const std::uint8_t* rgb, std::uint32_t width,
                 std::uint32_t height, std::string& failure);

// True when what fd reads from where it stands to its end is one whole PNG:
// the signature, IHDR first, every chunk's CRC right, an IDAT, and IEND last
// with nothing behind it. A read that fails counts as not whole.
bool isWholePng(int fd);

// How many bytes of a PNG's start tell its size: the signature, IHDR's length
// and type, its width and height.
constexpr std::size_t kPngSizeBytes = 24;
// The width and height of the PNG that these bytes begin; false when they
// begin no PNG, or when fewer than kPngSizeBytes are given.
bool readPngSize(const std::string& start, std::uint32_t& width, std::uint32_t& height);
