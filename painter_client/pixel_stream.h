// How the viewer plugins and their painter talk. The plugin runs
// "quorbex-thumbnailer --pixels" with the digitizer file's bytes on its
// standard input, which it opens as kPainterInputName, so that its messages
// name the input so; it answers with one line on standard error and status 1,
// or status 0 and the picture on standard output, as a PAM image
// (netpbm's P7) of 8-bit RGBA samples, rows top first, on the painter's
// standard output:
//   "P7\n", for a salvaged picture the comment "# Warning " LINE "\n",
//   "WIDTH w\nHEIGHT h\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
//   then w x h x 4 bytes: red, green, blue, alpha (255 opaque, 0 transparent)
// LINE is the salvage's Warning line: printable ASCII, no longer than
// kLongestPixelStreamWarning. Netpbm's readers skip the comment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr char kPainterProgram[] = "quorbex-thumbnailer";
constexpr char kPixelsOption[] = "--pixels";
constexpr char kPainterInputName[] = "/dev/stdin";

// No painter's picture is larger; a stream that claims more is no picture.
constexpr std::uint32_t kLargestPixelStreamSide = 4096;

// Far above the longest Warning line a salvage makes.
constexpr std::size_t kLongestPixelStreamWarning = 1024;

struct PixelPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width x height x 4
    std::string warning;             // "" unless the picture is salvaged
};

// The stream of width x height pixels, with the Warning line unless it is "";
// false when the line breaks the rule above or the write or its flush failed.
bool writePixelStream(std::FILE* out, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                      const std::string& warning);

// How many bytes the header and the pixels of the largest stream take.
std::size_t largestPixelStreamBytes();

// Takes the picture from bytes that are exactly one stream, its header as
// above and its pixels, nothing behind them; false for anything else.
bool readPixelStream(const std::string& bytes, PixelPicture& picture);

// True when some pixel is not wholly opaque.
bool hasTransparency(const PixelPicture& picture);
