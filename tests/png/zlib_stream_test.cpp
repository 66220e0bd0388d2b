// The PNG library's own DEFLATE writer, read back by libdeflate's reader:
// every stream holds its data exactly, at the edges of its window, its
// blocks and its matches, and compresses where the data repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <libdeflate.h>

#include "zlib_stream.h"

namespace {

std::vector<std::uint8_t> noiseBytes(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// A piece of noise and then the same again from distance back, as far as
// the data goes.
std::vector<std::uint8_t> repeatedAt(std::size_t distance, std::size_t count) {
    std::vector<std::uint8_t> bytes = noiseBytes(distance, 11);
    while (bytes.size() < count) bytes.push_back(bytes[bytes.size() - distance]);
    return bytes;
}

// The rows of a scene in 16 levels, as a digitizer's grey picture is, one
// pixel in 64 a level off: matches short and long, at the row's distance
// and at 1.
std::vector<std::uint8_t> pictureRows() {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> grain = noiseBytes(320 * 224, 5);
    for (int row = 0; row < 224; ++row) {
        bytes.push_back(0);  // the row's filter
        for (int column = 0; column < 320; ++column) {
            double light = 7.5 + 7.5 * std::sin(column / 37.0 + row / 53.0) * std::cos(row / 41.0 - column / 67.0);
            std::uint8_t at = grain[row * 320 + column];
            int level = static_cast<int>(light + 0.5) + (at < 4 ? (at & 1 ? 1 : -1) : 0);
            bytes.push_back(static_cast<std::uint8_t>(std::min(15, std::max(0, level))));
        }
    }
    return bytes;
}

struct StreamCase {
    std::function<std::vector<std::uint8_t>()> data;
    std::size_t largestStream;  // 0: no bound
    const char* why;
};

TEST(ZlibStream, EveryStreamHoldsItsDataExactly) {
    auto run = [](std::size_t count) { return [count] { return std::vector<std::uint8_t>(count, 0x5A); }; };
    const StreamCase kCases[] = {
        {[] { return std::vector<std::uint8_t>{}; }, 0, "no data: one empty block"},
        {[] { return std::vector<std::uint8_t>{7}; }, 0, "one byte: a literal, no match possible"},
        {[] { return std::vector<std::uint8_t>{7, 7, 7}; }, 0, "three bytes: the shortest a match could be, and none has room"},
        {run(259), 0, "a run one byte over the longest match"},
        {run(300000), 300000 / 200, "a run over three blocks: matches of the longest length, across blocks"},
        {[] {
             std::vector<std::uint8_t> bytes;
             for (int round = 0; round < 3; ++round)
                 for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
             return bytes;
         },
         0, "every byte value as a literal, then as matches"},
        {[] { return repeatedAt(32768, 70000); }, 45000, "matches at the farthest distance"},
        {[] { return repeatedAt(32769, 70000); }, 0, "repeats one byte beyond the window, which no match may reach"},
        {[] { return noiseBytes(140000, 3); }, 0, "noise over two blocks: literals with every code length"},
        {pictureRows, 0, "rows of a picture"},
    };
    libdeflate_decompressor* reader = libdeflate_alloc_decompressor();
    ASSERT_NE(reader, nullptr);
    for (const StreamCase& c : kCases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint8_t> data = c.data();
        std::vector<unsigned char> stream = zlibCheapestParse(data);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(stream[0], 0x78);
        EXPECT_EQ(stream[1], 0xDA);
        std::vector<std::uint8_t> back(data.size() + 1);
        std::size_t length = 0;
        ASSERT_EQ(libdeflate_zlib_decompress(reader, stream.data(), stream.size(), back.data(), back.size(), &length),
                  LIBDEFLATE_SUCCESS);
        back.resize(length);
        EXPECT_TRUE(back == data) << "the stream gives back " << length << " bytes, not the " << data.size() << " put in";
        if (c.largestStream != 0) {
            EXPECT_LE(stream.size(), c.largestStream);
        }
    }
    libdeflate_free_decompressor(reader);
}

// What the writer is for: data of short and long matches, as pictures
// are, in fewer bytes than libdeflate's lazy parse at its highest level.
TEST(ZlibStream, PictureRowsTakeFewerBytesThanTheLazyParse) {
    std::vector<std::uint8_t> data = pictureRows();
    libdeflate_compressor* lazy = libdeflate_alloc_compressor(9);
    ASSERT_NE(lazy, nullptr);
    std::vector<unsigned char> stream(libdeflate_zlib_compress_bound(lazy, data.size()));
    stream.resize(libdeflate_zlib_compress(lazy, data.data(), data.size(), stream.data(), stream.size()));
    libdeflate_free_compressor(lazy);
    EXPECT_LT(zlibCheapestParse(data).size(), stream.size());
}

}  // namespace
