// PNG files read back by independent programs, Debian's pngcheck and
// python3-pil, so that what the project writes is not judged by its own code.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DecodedPng {
    std::string failure;  // empty when pngcheck found nothing wrong and the file was decoded
    std::string mode;     // "P" for indexed, "RGB", ...
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> palette;  // red, green, blue of every entry; indexed only
    std::vector<std::uint8_t> pixels;   // row by row: an index, or 3 or 4 bytes, a pixel
    std::vector<std::pair<std::string, std::string>> texts;  // keyword and text in UTF-8, in the file's order
};

// The interpreter with Debian's Python packages; the first python3 on PATH may be another.
constexpr char kSystemPython[] = "/usr/bin/python3";

// What QUORBEX_NEEDS names when pngDecoderAvailable() is false.
constexpr char kPngDecoderNeeds[] = "python3-pil and pngcheck";

bool pngDecoderAvailable();
// pngcheck first: a file it finds fault with is not decoded.
DecodedPng decodePng(const std::string& path);
// A small indexed PNG that python3-pil writes, for what must take other writers' files too.
bool writeOtherWritersPng(const std::string& path);
