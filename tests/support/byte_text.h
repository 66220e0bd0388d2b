// Small pieces that many tests need to compare and show bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The first offset at which the two differ (the shorter one's size when one
// begins the other); npos when they are equal.
std::size_t firstDifferingOffset(const std::string& actual, const std::string& expected);

// "none" when equal, else the first differing offset and both sizes, so that a
// failure points into the layout.
std::string describeDifference(const std::string& actual, const std::string& expected);

// A colour as six hexadecimal digits RRGGBB.
std::string hexRgb(std::uint32_t rgb);

// Every "\n" preceded by "\r", as a DOS text file or a terminal shows it.
std::string withCrLf(const std::string& text);
