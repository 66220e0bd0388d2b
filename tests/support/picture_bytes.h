// Reading back a picture that quorbex wrote, by its fixed offsets.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t kPictureBytes = 72504;
// The scratch file holds the picture without its FORM header.
constexpr std::size_t kScratchBytes = kPictureBytes - 8;
constexpr std::size_t kCmapDataOffset = 48;
constexpr std::size_t kBodyDataOffset = 824;

std::uint32_t readBE32At(const std::string& bytes, std::size_t offset);
std::uint16_t readBE16At(const std::string& bytes, std::size_t offset);

// The 320 x 224 colour indices, rebuilt from the eight interleaved planes of the BODY.
std::vector<std::uint8_t> decodeCanvas(const std::string& picture);

// Colour map entry i as 0xRRGGBB.
std::uint32_t colorMapEntry(const std::string& picture, int index);

// A picture file as the converter must write it, for a given canvas and colour map.
std::string expectedPicture(const std::vector<std::uint8_t>& canvas,
                            const std::array<std::uint32_t, 256>& colorMap);
