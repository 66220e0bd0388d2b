// A zlib stream made by our own DEFLATE writer, which chooses every match
// and literal as the cheapest path through the data under the block's own
// Huffman codes. Internal to the PNG library: slower per byte than a lazy
// parse, it is worth its time where matches are short and many.
#pragma once

#include <cstdint>
#include <vector>

// The whole zlib stream (header, DEFLATE blocks, Adler-32) of data.
std::vector<unsigned char> zlibCheapestParse(const std::vector<std::uint8_t>& data);
