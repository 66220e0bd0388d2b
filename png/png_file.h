// PNG pictures for the programs beside the converter. Each is written as
// small as this library can make it, its pixels exactly as given. Nothing
// here stops the program: every function says by its result whether it
// worked, and failure holds the reason in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

// A text of the picture, both in UTF-8: it goes into a tEXt chunk where
// the text is Latin-1 (LF allowed), else into an iTXt chunk. The keyword
// must be 1 to 79 printable Latin-1 characters without a space at either end
// or two in a row ("Warning", "Software"); the text must hold no NUL.
struct PngText {
    std::string keyword;
    std::string text;
};

// The Canvas as an indexed PNG (colour type 3), 320 x 224: its palette the
// colour map's entries up to the highest index used, every pixel's index
// kept, in 1, 2, 4 or 8 bits a pixel, whichever makes the smaller file. To
// the descriptor fd. On failure errno holds the failed write's cause, or 0
// when the picture itself was refused.
bool writeIndexedPng(int fd, const Canvas& pixels, const ColorMap& colors, std::string& failure);

// An RGB PNG (colour type 2, 8 bits a sample) of width x height pixels; rgb
// holds 3 bytes a pixel, row by row.
bool writeRgbPng(int fd, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                 std::string& failure);

// An RGBA PNG (colour type 6), or RGB where every pixel's alpha is 255,
// with the texts in their order; rgba holds 4 bytes a pixel (red, green,
// blue, alpha), row by row. A text that breaks the rules above refuses the
// picture.
bool writeRgbaPng(int fd, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  const std::vector<PngText>& texts, std::string& failure);

// The same as the file name in the directory open as directory, through a
// temporary file beside it (temporary_file.h): name holds either the whole
// new PNG or whatever it held before, and no temporary file is left.
bool placeIndexedPng(int directory, const std::string& name, const Canvas& pixels, const ColorMap& colors,
                     std::string& failure);
bool placeRgbPng(int directory, const std::string& name, const std::uint8_t* rgb, std::uint32_t width,
                 std::uint32_t height, std::string& failure);
bool placeRgbaPng(int directory, const std::string& name, const std::uint8_t* rgba, std::uint32_t width,
                  std::uint32_t height, const std::vector<PngText>& texts, std::string& failure);

// True when what fd reads from where it stands to its end is one whole PNG:
// the signature, IHDR first, every chunk's CRC right, an IDAT, and IEND last
// with nothing behind it. A read that fails counts as not whole.
bool isWholePng(int fd);
// The same, and the text of the first tEXt or iTXt chunk under keyword, in
// UTF-8, into text ("" when there is none); a chunk of more than longest
// bytes, or a compressed one, is passed over.
bool isWholePngWithText(int fd, const std::string& keyword, std::size_t longest, std::string& text);

// How many bytes of a PNG's start tell its size: the signature, IHDR's length
// and type, its width and height.
constexpr std::size_t kPngSizeBytes = 24;
// The width and height of the PNG that these bytes begin; false when they
// begin no PNG, or when fewer than kPngSizeBytes are given.
bool readPngSize(const std::string& start, std::uint32_t& width, std::uint32_t& height);
