// PNG files read back by an independent decoder, Debian's python3-pil, so
// that what the project writes is not judged by its own code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DecodedPng {
    std::string failure;  // empty when the file was decoded
    std::string mode;     // "P" for indexed, "RGB", ...
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> palette;  // red, green, blue of every entry; indexed only
    std::vector<std::uint8_t> pixels;   // row by row: an index, or 3 bytes, a pixel
};

// The interpreter with Debian's Python packages; the first python3 on PATH may be another.
constexpr char kSystemPython[] = "/usr/bin/python3";

bool pngDecoderAvailable();
DecodedPng decodePng(const std::string& path);
// A small indexed PNG that python3-pil writes, for what must take other writers' files too.
bool writeOtherWritersPng(const std::string& path);
