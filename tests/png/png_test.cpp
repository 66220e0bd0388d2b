// The PNG library: indexed, RGB and RGBA pictures read back by pngcheck and
// python3-pil, the palette and bit depth at their edges, the texts and their
// chunks, the whole-PNG check against cut and damaged files and the text it
// reads back, and files placed whole or not at all, also when the disk
// refuses a write part-way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "file_outcomes.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "png_decoder.h"
#include "png_file.h"
#include "scratch_directory.h"

namespace {

// Every index at many places, never in step with the rows, and every colour its own.
void fillPicture(Canvas& pixels, ColorMap& colors) {
    for (int row = 0; row < kCanvasHeight; ++row) {
        for (int column = 0; column < kCanvasWidth; ++column) {
            // The cast keeps the low 8 bits. In row 0, column 40 gives 280 ^ 1 = 281, stored as
            // 25. The term column >> 5 changes the pattern every 32 columns.
            std::uint8_t index = static_cast<std::uint8_t>((column * 7 + row * 13) ^ (column >> 5));
            pixels.pixels[row * kCanvasWidth + column] = index;
        }
    }
    // Red, green and blue differ from each other within every entry, so exchanged channels are
    // noticed as surely as a shifted palette. Entry 0 is 0, 255, 90.
    for (int i = 0; i < kRegisterCount; ++i) {
        colors.entries[i] = Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                static_cast<std::uint8_t>(i ^ 0x5A)};
    }
}

// Bytes that do not compress, so that a small file size limit is met part-way.
std::vector<std::uint8_t> noise(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : bytes) {
        // Unsigned arithmetic wraps at 32 bits by definition, which this generator relies on. The
        // byte is taken from the top because the low bits of such a sequence repeat after few
        // steps.
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Runs write on a new file at path; the failure it gave, or "", and in
// errorAfter (when given) the errno it left.
std::string writeThrough(const std::string& path, const std::function<bool(int, std::string&)>& write,
                         int* errorAfter = nullptr) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    std::string failure;
    bool written = write(fd, failure);
    // errno is copied before close, which may set it anew. If the open above fails, errorAfter is
    // not touched, so callers start it at -1 to tell that case from an errno of 0.
    if (errorAfter != nullptr) *errorAfter = errno;
    close(fd);
    // The prefix keeps a failure without a reason apart from success, which is the empty string.
    return written ? "" : "failed: " + failure;
}

// Offsets count from the start of the file, signature included. Values of 4 bytes are read
// big-endian, as PNG stores its numbers.
struct HeaderByte {
    std::size_t offset;
    std::uint32_t value;
    int width;  // 1 or 4 bytes
    const char* why;
};

void expectHeaderBytes(const std::string& png, const std::vector<HeaderByte>& fields) {
    for (const HeaderByte& field : fields) {
        SCOPED_TRACE(std::string(field.why) + " at offset " + std::to_string(field.offset));
        // The single byte goes through an unsigned type, since a plain char of 128 or more could
        // turn negative and then widen to a huge number. The access with at throws on a file too
        // short to hold the offset.
        std::uint32_t value = field.width == 4 ? readBE32At(png, field.offset)
                                               : static_cast<std::uint8_t>(png.at(field.offset));
        EXPECT_EQ(value, field.value);
    }
}

// The chunk types of a PNG in their order, walked by their lengths.
std::vector<std::string> chunkTypes(const std::string& png) {
    std::vector<std::string> types;
    // The walk starts behind the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type,
    // the data and a 4-byte CRC, hence the step of 12 plus the length: IHDR with 13 bytes of data
    // leads from 8 to 33. The condition keeps the length and type inside the file.
    for (std::size_t at = 8; at + 8 <= png.size(); at += 12 + readBE32At(png, at)) types.push_back(png.substr(at + 4, 4));
    return types;
}

// The PNG at path holds these indices and the first paletteEntries colours of the map, exactly.
void expectIndexedPng(const std::string& path, const Canvas& pixels, const ColorMap& colors, int paletteEntries) {
    // The assertions on sizes come ahead of the loops that index by them. A failed one leaves this
    // helper alone; the calling test goes on.
    DecodedPng decoded = decodePng(path);
    ASSERT_EQ(decoded.failure, "");
    EXPECT_EQ(decoded.mode, "P");
    ASSERT_EQ(decoded.width, kCanvasWidth);
    ASSERT_EQ(decoded.height, kCanvasHeight);
    ASSERT_EQ(decoded.palette.size(), 3u * paletteEntries) << "the palette ends at the highest index used";
    for (int i = 0; i < paletteEntries; ++i) {
        const Rgb& entry = colors.entries[i];
        EXPECT_TRUE(decoded.palette[3 * i] == entry.red && decoded.palette[3 * i + 1] == entry.green &&
                    decoded.palette[3 * i + 2] == entry.blue)
            << "palette entry " << i;
    }
    ASSERT_EQ(decoded.pixels.size(), kCanvasBytes);
    int wrong = 0;
    for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
        // The count rises on a mismatch alone, because the comparison comes first. Five wrong
        // pixels are reported with their places, and the rest stay silent so that a broken picture
        // does not flood the output.
        if (decoded.pixels[i] != pixels.pixels[i] && ++wrong <= 5) {
            ADD_FAILURE() << "row " << i / kCanvasWidth << ", column " << i % kCanvasWidth << " has index "
                          << int{decoded.pixels[i]} << ", not " << int{pixels.pixels[i]};
        }
    }
}

TEST(IndexedPng, HoldsTheColourMapAndEveryIndexExactly) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    auto pixels = std::make_unique<Canvas>();
    ColorMap colors;
    fillPicture(*pixels, colors);
    ScratchDirectory dir;
    ASSERT_EQ(writeThrough(dir.pathOf("pic.png"),
                           [&](int fd, std::string& failure) { return writeIndexedPng(fd, *pixels, colors, failure); }),
              "");
    std::string png = dir.readFile("pic.png");
    // IHDR's data begins at 16, behind the signature, its length and its type. Width and height
    // take 4 bytes each, then come five single bytes from 24 to 28 and the CRC up to 32. The next
    // chunk's length is therefore at 33, and 256 entries of 3 bytes make 768.
    expectHeaderBytes(png, {
                               {16, 320, 4, "IHDR width"},
                               {20, 224, 4, "IHDR height"},
                               {24, 8, 1, "bit depth: index 255 needs 8"},
                               {25, 3, 1, "colour type: indexed"},
                               {28, 0, 1, "not interlaced"},
                               {33, 768, 4, "PLTE right behind IHDR, 256 entries"},
                           });
    EXPECT_EQ(chunkTypes(png), (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    expectIndexedPng(dir.pathOf("pic.png"), *pixels, colors, kRegisterCount);
}

// Indices drawn at random below a bound: noise, which compresses to the
// same whatever its layout, so the fewest bits an index must win.
void noiseBelow(Canvas& pixels, int bound, std::uint32_t seed) {
    // The bound must be at least 1, as it divides. The tests also count on bound - 1 being drawn
    // somewhere on the canvas, since the expected palette ends there.
    for (std::uint8_t& index : pixels.pixels) {
        seed = seed * 1103515245u + 12345u;
        index = static_cast<std::uint8_t>((seed >> 16) % static_cast<std::uint32_t>(bound));
    }
}

// A case paints a canvas and names the palette length it must lead to, which is the highest index
// used plus one, not the number of colours in use.
struct DepthCase {
    std::function<void(Canvas&)> paint;
    int paletteEntries;
    // More than one depth is listed where the choice hangs on which file compresses smaller, not
    // on the indices alone.
    std::set<int> bitDepths;  // those it may take
    const char* why;
};

// Two colours, each row the one above moved by a pixel: the rows repeat in
// whole bytes only at 4 or 8 bits a pixel, so the fewest bits lose.
void shiftedRows(Canvas& pixels) {
    noiseBelow(pixels, 2, 3);
    for (int row = 1; row < kCanvasHeight; ++row) {
        for (int column = 0; column < kCanvasWidth; ++column) {
            // The source is always in row 0, which the loop leaves alone by starting at row 1. Row
            // r is row 0 turned left by r pixels: in row 1, column 0 takes the pixel of column 1,
            // and the last column takes that of column 0.
            pixels.pixels[row * kCanvasWidth + column] = pixels.pixels[(column + row) % kCanvasWidth];
        }
    }
}

TEST(IndexedPng, ThePaletteEndsAtTheHighestIndexAndTheBitDepthIsTheSmallerFiles) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    // These helpers return painters that run later, so they capture their argument by value; a
    // reference to it would dangle once the helper has returned.
    auto only = [](int index) { return [index](Canvas& c) { std::memset(c.pixels, index, kCanvasBytes); }; };
    auto noiseOf = [](int colours) { return [colours](Canvas& c) { noiseBelow(c, colours, 7u * colours); }; };
    // The background uses indices 0 and 1, and the higher index stands in the very last pixel. A
    // search for the highest index that stops early would give too short a palette or too few
    // bits.
    auto onePixel = [](int index) {
        return [index](Canvas& c) {
            noiseBelow(c, 2, 5);
            c.pixels[kCanvasBytes - 1] = static_cast<std::uint8_t>(index);
        };
    };
    // An indexed PNG may have 1, 2, 4 or 8 bits a pixel. Five colours would fit in 3 bits but must
    // take 4, and 17 colours need 5 bits and must take 8. Index 255 used alone still asks for 256
    // entries.
    const DepthCase kCases[] = {
        {only(0), 1, {1, 2, 4, 8}, "one index, 0: one entry"},
        {only(255), 256, {8}, "one index, 255: every entry"},
        {noiseOf(2), 2, {1}, "2 colours: 1 bit"},
        {noiseOf(3), 3, {2}, "3 colours: 2 bits"},
        {noiseOf(4), 4, {2}, "4 colours: 2 bits"},
        {noiseOf(5), 5, {4}, "5 colours: 4 bits"},
        {noiseOf(16), 16, {4}, "16 colours: 4 bits"},
        {noiseOf(17), 17, {8}, "17 colours: 8 bits"},
        {onePixel(2), 3, {2}, "index 2 in the last pixel alone"},
        {onePixel(16), 17, {8}, "index 16 in the last pixel alone"},
        {onePixel(255), 256, {8}, "index 255 in the last pixel alone"},
        {shiftedRows, 2, {4, 8}, "2 colours whose rows are smaller in more bits"},
    };
    ColorMap colors;
    for (int i = 0; i < kRegisterCount; ++i) {
        // These colours differ from those of fillPicture. Green wraps at 256, so that entry 100
        // has 300 - 256 = 44.
        colors.entries[i] = Rgb{static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 3),
                                static_cast<std::uint8_t>(i ^ 0xA5)};
    }
    for (const DepthCase& c : kCases) {
        SCOPED_TRACE(c.why);
        auto pixels = std::make_unique<Canvas>();
        c.paint(*pixels);
        ScratchDirectory dir;
        ASSERT_EQ(writeThrough(dir.pathOf("pic.png"),
                               [&](int fd, std::string& failure) { return writeIndexedPng(fd, *pixels, colors, failure); }),
                  "");
        std::string png = dir.readFile("pic.png");
        int bitDepth = static_cast<std::uint8_t>(png.at(24));
        EXPECT_EQ(c.bitDepths.count(bitDepth), 1u) << "bit depth " << bitDepth;
        // A depth of b bits holds the indices 0 to 2^b - 1, so 4 bits serve up to 16 entries. This
        // is checked apart from the list of depths, which is written by hand.
        EXPECT_GE(1 << bitDepth, c.paletteEntries) << "bit depth " << bitDepth << " cannot hold every index";
        expectHeaderBytes(png, {{25, 3, 1, "colour type: indexed"},
                                {33, 3u * c.paletteEntries, 4, "PLTE's length"}});
        expectIndexedPng(dir.pathOf("pic.png"), *pixels, colors, c.paletteEntries);
    }
}

struct RgbSize {
    std::uint32_t width;
    std::uint32_t height;
    const char* why;
};

const RgbSize kRgbSizes[] = {
    {1, 1, "a single pixel"},
    {3, 2, "rows of an odd number of bytes"},
    {2, 5, "higher than wide"},
    {320, 224, "the whole picture"},
};

// A smooth scene with a little noise, as a photograph is: its rows are
// best filtered each its own way, so that every filter of the per-row
// choice reaches the file.
std::vector<std::uint8_t> photograph(std::uint32_t width, std::uint32_t height) {
    // One grain byte for each channel of each pixel, taken below by the position about to be
    // filled.
    std::vector<std::uint8_t> grain = noise(3u * width * height);
    std::vector<std::uint8_t> rgb;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            for (std::uint32_t channel = 0; channel < 3; ++channel) {
                // The product of sine and cosine lies between -1 and 1, so light runs from 28 to
                // 228. With a grain of 0 to 8 the sum stays at or below 236, and the conversion to
                // a byte never overflows. The channel changes the wave length, so the three
                // colours do not move together.
                double light = 128 + 100 * std::sin(x / (11.0 + channel)) * std::cos(y / 9.0);
                rgb.push_back(static_cast<std::uint8_t>(light + grain[rgb.size()] % 9));
            }
        }
    }
    return rgb;
}

TEST(RgbPng, HoldsEveryPixelAtAnySize) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    for (const RgbSize& size : kRgbSizes) {
        // Noise and smooth pictures both run at each size, since the filter choice for a row
        // depends on its contents.
        for (bool smooth : {false, true}) {
            SCOPED_TRACE(std::string(size.why) + (smooth ? ", a photograph" : ", noise"));
            std::vector<std::uint8_t> rgb = smooth ? photograph(size.width, size.height) : noise(3u * size.width * size.height);
            ScratchDirectory dir;
            ASSERT_EQ(writeThrough(dir.pathOf("pic.png"),
                                   [&](int fd, std::string& failure) {
                                       return writeRgbPng(fd, rgb.data(), size.width, size.height, failure);
                                   }),
                      "");
            expectHeaderBytes(dir.readFile("pic.png"), {
                                                           {16, size.width, 4, "IHDR width"},
                                                           {20, size.height, 4, "IHDR height"},
                                                           {24, 8, 1, "bit depth"},
                                                           {25, 2, 1, "colour type: RGB"},
                                                       });
            DecodedPng decoded = decodePng(dir.pathOf("pic.png"));
            ASSERT_EQ(decoded.failure, "");
            EXPECT_EQ(decoded.mode, "RGB");
            EXPECT_EQ(decoded.width, static_cast<int>(size.width));
            EXPECT_EQ(decoded.height, static_cast<int>(size.height));
            // Comparing inside EXPECT_TRUE gives a short message instead of printing parts of two
            // vectors, up to 215,040 bytes each.
            EXPECT_TRUE(decoded.pixels == rgb) << "the pixels differ";
        }
    }
}

// Colour type 2 is RGB and 6 is RGBA. The writer is always given four channels, so type 2 is
// expected where seeThrough is 0. That number must not exceed width times height, or rgbaNoise
// would index ahead of its buffer.
struct RgbaCase {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t seeThrough;  // this many pixels, from the last one back, not opaque
    int colorType;
    const char* why;
};

// Opaque noise, with the last pixels' alpha below 255: 254 for the last one.
std::vector<std::uint8_t> rgbaNoise(const RgbaCase& c) {
    std::vector<std::uint8_t> rgba = noise(4u * c.width * c.height);
    for (std::size_t i = 0; i < std::size_t{c.width} * c.height; ++i) rgba[4 * i + 3] = 0xFF;
    // The last byte of the buffer is the last pixel's alpha, and each step of 4 goes back one
    // pixel. The product is taken modulo 255 before the subtraction, so alpha stays within 0 and
    // 254 and never becomes opaque: i = 0 gives 254, i = 7 gives 254 - 259 % 255 = 250.
    for (std::size_t i = 0; i < c.seeThrough; ++i) rgba[rgba.size() - 1 - 4 * i] = static_cast<std::uint8_t>(254 - i * 37 % 255);
    return rgba;
}

// Both the RGBA test and the placing in a child use these. Their order counts, as the texts read
// back are compared as a list. Both are plain ASCII, so each is expected in a tEXt chunk.
const std::vector<PngText> kSalvageTexts = {
    {"Warning", "Damaged file: 2 of 6 blocks missing"},
    {"Software", "quorbex-batch 1.0.0"},
};

TEST(RgbaPng, HoldsEveryPixelAndIsRgbWhenEveryPixelIsOpaque) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    const RgbaCase kCases[] = {
        {320, 224, 0, 2, "the whole picture, opaque: RGB"},
        {320, 224, 1, 6, "one pixel of alpha 254: RGBA"},
        {160, 112, 160 * 112, 6, "scaled, every alpha its own"},
        {1, 1, 0, 2, "a single opaque pixel"},
        {3, 2, 1, 6, "rows of an odd number of pixels"},
    };
    for (const RgbaCase& c : kCases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint8_t> rgba = rgbaNoise(c);
        ScratchDirectory dir;
        ASSERT_EQ(writeThrough(dir.pathOf("pic.png"),
                               [&](int fd, std::string& failure) {
                                   return writeRgbaPng(fd, rgba.data(), c.width, c.height, kSalvageTexts, failure);
                               }),
                  "");
        std::string png = dir.readFile("pic.png");
        expectHeaderBytes(png, {
                                   {16, c.width, 4, "IHDR width"},
                                   {20, c.height, 4, "IHDR height"},
                                   {24, 8, 1, "bit depth"},
                                   {25, static_cast<std::uint32_t>(c.colorType), 1, "colour type"},
                               });
        EXPECT_EQ(chunkTypes(png), (std::vector<std::string>{"IHDR", "tEXt", "tEXt", "IDAT", "IEND"}));
        DecodedPng decoded = decodePng(dir.pathOf("pic.png"));
        ASSERT_EQ(decoded.failure, "");
        std::vector<std::uint8_t> expected = rgba;
        if (c.colorType == 2) {
            EXPECT_EQ(decoded.mode, "RGB");
            expected.clear();
            // For an opaque picture the alpha is gone from the file. The expected bytes are the
            // first three of each four; the end of the range points at the alpha, which is not
            // copied.
            for (std::size_t i = 0; i < rgba.size(); i += 4) expected.insert(expected.end(), &rgba[i], &rgba[i + 3]);
        } else {
            EXPECT_EQ(decoded.mode, "RGBA");
        }
        EXPECT_TRUE(decoded.pixels == expected) << "the pixels differ";
        std::vector<std::pair<std::string, std::string>> texts;
        for (const PngText& text : kSalvageTexts) texts.push_back({text.keyword, text.text});
        EXPECT_EQ(decoded.texts, texts);
    }
}

struct TextCase {
    PngText text;
    const char* chunk;  // "" when the picture is refused
    const char* why;
};

TEST(RgbaPng, EachTextGoesIntoTheChunkItsCharactersAllow) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    // Some literals are split because a hex escape swallows every hex digit behind it: \xA4
    // followed directly by digt would take the d as well. The text with a NUL is built with its
    // length, or it would end at the NUL.
    const TextCase kCases[] = {
        {{"Warning", "Damaged file: 2 of 6 blocks missing"}, "tEXt", "ASCII"},
        {{"Warning", "Besch\xC3\xA4" "digt: 2 Bl\xC3\xB6" "cke fehlen \xC2\xA0\xC3\xBF"}, "tEXt", "Latin-1 beyond ASCII, to its last letter"},
        {{"Warning", "first line\nsecond line"}, "tEXt", "a line feed"},
        {{"Warning", "blocks 3\xE2\x80\x93" "5 missing"}, "iTXt", "an en dash is no Latin-1"},
        {{"Warning", "\xE7\xA0\xB4\xE6\x90\x8D \xF0\x9F\x93\xBC"}, "iTXt", "characters of three and four bytes"},
        {{"Warning", "a\ttab"}, "iTXt", "a control character but LF"},
        {{"Warning", "\xC2\x85"}, "iTXt", "a C1 control character, Latin-1's number but no letter"},
        {{"Warning", ""}, "tEXt", "an empty text"},
        {{"W\xC3\xA4rme", "warm"}, "tEXt", "a Latin-1 keyword"},
        {{std::string(79, 'k'), "long"}, "tEXt", "a keyword of 79 letters"},
        {{std::string(80, 'k'), "long"}, "", "a keyword of 80 letters"},
        {{"", "x"}, "", "an empty keyword"},
        {{" Warning", "x"}, "", "a space ahead of the keyword"},
        {{"Warning ", "x"}, "", "a space behind the keyword"},
        {{"Two  spaces", "x"}, "", "two spaces in a row in the keyword"},
        {{"Non\xC2\xA0" "breaking", "x"}, "", "a no-break space in the keyword"},
        {{"Warn\ning", "x"}, "", "a line feed in the keyword"},
        {{"\xE8\xAD\xA6\xE5\x91\x8A", "x"}, "", "a keyword beyond Latin-1"},
        {{"Warning", std::string("a\0b", 3)}, "", "a NUL in the text"},
        {{"Warning", "cut \xC3"}, "", "a text cut inside a character"},
        {{"Warning", "\xC0\xAF"}, "", "an overlong form"},
        {{"Warning", "\xED\xA0\x80"}, "", "a surrogate"},
        {{"Warning", "\xF4\x90\x80\x80"}, "", "past U+10FFFF"},
        {{"Warning", "\xFF"}, "", "a byte no UTF-8 has"},
    };
    std::uint8_t pixel[4] = {1, 2, 3, 255};
    for (const TextCase& c : kCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        // Neither outcome of a write leaves -1 by design; the value survives when the file could
        // not be opened, and the test for 0 then fails.
        int error = -1;
        std::string outcome = writeThrough(
            dir.pathOf("pic.png"),
            [&](int fd, std::string& failure) { return writeRgbaPng(fd, pixel, 1, 1, {c.text}, failure); }, &error);
        std::string png = dir.readFile("pic.png");
        if (std::string(c.chunk).empty()) {
            EXPECT_NE(outcome, "") << "written";
            EXPECT_EQ(error, 0) << "errno: the picture was refused, no write failed";
            // The file itself exists, since writeThrough creates it before calling the writer. Its
            // being empty shows that the refusal came ahead of the first byte, signature included.
            EXPECT_EQ(png, "");
            continue;
        }
        ASSERT_EQ(outcome, "");
        EXPECT_EQ(chunkTypes(png), (std::vector<std::string>{"IHDR", c.chunk, "IDAT", "IEND"}));
        DecodedPng decoded = decodePng(dir.pathOf("pic.png"));
        ASSERT_EQ(decoded.failure, "");
        EXPECT_EQ(decoded.texts, (std::vector<std::pair<std::string, std::string>>{{c.text.keyword, c.text.text}}));
        int file = open(dir.pathOf("pic.png").c_str(), O_RDONLY | O_CLOEXEC);
        std::string read;
        // The text is read back as UTF-8 whichever chunk holds it. A Latin-1 letter stored as one
        // byte in tEXt must return as the two bytes it was given as.
        EXPECT_TRUE(isWholePngWithText(file, c.text.keyword, 1000, read));
        close(file);
        EXPECT_EQ(read, c.text.text) << "as the pages read it back";
    }
}

TEST(RgbPng, APictureWithoutPixelsIsRefusedAndWritesNothing) {
    const RgbSize kEmpty[] = {{0, 1, "no columns"}, {1, 0, "no rows"}};
    // The pointer is valid and the failure text names the size, so the refusal is traced to the
    // missing rows or columns and not to the pixels.
    std::uint8_t pixel[4] = {1, 2, 3, 4};
    for (const RgbSize& size : kEmpty) {
        SCOPED_TRACE(size.why);
        ScratchDirectory dir;
        int error = -1;
        std::string outcome = writeThrough(
            dir.pathOf("pic.png"),
            [&](int fd, std::string& failure) { return writeRgbPng(fd, pixel, size.width, size.height, failure); },
            &error);
        EXPECT_EQ(outcome, "failed: a picture of " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                               " pixels cannot be a PNG");
        EXPECT_EQ(error, 0);
        EXPECT_EQ(dir.readFile("pic.png"), "");
    }
}

// CRC-32 bit by bit, apart from the library's, to build chunks with.
std::uint32_t crc32Of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The inner subtraction gives all ones when the lowest bit is set and 0 otherwise, so the
        // polynomial is applied exactly when a 1 is shifted out. This is the bit-reversed CRC-32
        // that PNG uses, which starts from all ones and is complemented at the end.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The type has to be four letters, which is not checked here. The length counts the data alone,
// and may be 0, as for IEND.
std::string chunk(const std::string& type, const std::string& data) {
    std::string bytes;
    // The highest byte goes first, and the cast keeps the low 8 bits of each shift: 20 bytes of
    // data give 00 00 00 14.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(data.size() >> shift);
    // The CRC covers type and data but not the length.
    std::uint32_t crc = crc32Of(type + data);
    bytes += type + data;
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(crc >> shift);
    return bytes;
}

// What isWholePng says of the bytes, read through a pipe.
bool isWholePngBytes(const std::string& bytes) {
    int ends[2];
    if (pipe(ends) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    // Nothing reads yet, so the bytes must fit into the pipe's buffer; a larger picture would make
    // this write wait forever. This is why the pictures used here are small.
    EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << "a pipe too small";
    // The reader sees the end of the data once the last write end is closed. Left open, a read
    // past the final byte would block instead of reporting the end.
    close(ends[1]);
    bool whole = isWholePng(ends[0]);
    close(ends[0]);
    return whole;
}

// A small PNG of the library's: signature, IHDR, IDAT, IEND.
std::string smallPng() {
    ScratchDirectory dir;
    // Three channels for 4 columns and 3 rows, 36 bytes.
    std::vector<std::uint8_t> rgb = noise(3 * 4 * 3);
    EXPECT_EQ(writeThrough(dir.pathOf("small.png"),
                           [&](int fd, std::string& failure) { return writeRgbPng(fd, rgb.data(), 4, 3, failure); }),
              "");
    return dir.readFile("small.png");
}

// The library's other kinds, small: a 1-bit indexed picture with its PLTE,
// and an RGBA one with both kinds of text chunk.
std::vector<std::string> otherSmallPngs() {
    ScratchDirectory dir;
    auto pixels = std::make_unique<Canvas>();
    // make_unique zeroes the canvas, so this one pixel makes index 1 the highest and the palette
    // two entries long.
    pixels->pixels[kCanvasBytes / 2] = 1;
    ColorMap colors = {};
    EXPECT_EQ(writeThrough(dir.pathOf("indexed.png"),
                           [&](int fd, std::string& failure) { return writeIndexedPng(fd, *pixels, colors, failure); }),
              "");
    std::vector<std::uint8_t> rgba = noise(4 * 2 * 2);
    // The en dash is beyond Latin-1 and sends the first text into iTXt; the second is ASCII and
    // goes into tEXt.
    std::vector<PngText> texts = {{"Warning", "blocks 3\xE2\x80\x93" "5 missing"}, {"Software", "quorbex-batch 1.0.0"}};
    EXPECT_EQ(writeThrough(dir.pathOf("rgba.png"),
                           [&](int fd, std::string& failure) { return writeRgbaPng(fd, rgba.data(), 2, 2, texts, failure); }),
              "");
    return {dir.readFile("indexed.png"), dir.readFile("rgba.png")};
}

constexpr std::size_t kSignatureBytes = 8;
// Length, type and CRC take 4 bytes each and IHDR's data 13. Together with the signature this cuts
// a file where its next chunk begins.
constexpr std::size_t kIhdrChunkBytes = 25;

TEST(WholePng, TheWriterMakesOneAndEveryCutOrChangedByteUndoesIt) {
    std::vector<std::string> pngs = otherSmallPngs();
    pngs.insert(pngs.begin(), smallPng());
    for (const std::string& png : pngs) {
        SCOPED_TRACE(std::to_string(png.size()) + " bytes, chunks " + std::to_string(chunkTypes(png).size()));
        ASSERT_GT(png.size(), kSignatureBytes + kIhdrChunkBytes);
        EXPECT_TRUE(isWholePngBytes(png));
        // Sizes run from the empty file to one byte short of the whole. Each is checked in full
        // through a pipe, so the work grows with the square of the file's size.
        for (std::size_t size = 0; size < png.size(); ++size) {
            EXPECT_FALSE(isWholePngBytes(png.substr(0, size))) << "cut to " << size << " bytes";
        }
        for (std::size_t offset = 0; offset < png.size(); ++offset) {
            std::string changed = png;
            // The exclusive or flips one bit and so always changes the byte. In a chunk type it
            // turns a capital letter into a small one or back, which leaves a type that still
            // looks valid and that the CRC has to expose.
            changed[offset] = static_cast<char>(changed[offset] ^ 0x20);
            EXPECT_FALSE(isWholePngBytes(changed)) << "byte " << offset << " changed";
        }
    }
}

TEST(WholePng, ChunksInTheirPlaces) {
    const std::string png = smallPng();
    const std::string signature = png.substr(0, kSignatureBytes);
    const std::string ihdr = png.substr(kSignatureBytes, kIhdrChunkBytes);
    const std::string rest = png.substr(kSignatureBytes + kIhdrChunkBytes);
    // The length of 20 is spelled out to keep the NUL between keyword and text: 7 letters, the NUL
    // and 12 more characters.
    const std::string text = chunk("tEXt", std::string("Comment\0made by hand", 20));
    const std::string iend = chunk("IEND", "");
    struct Case {
        std::string bytes;
        bool whole;
        const char* why;
    };
    // IEND has no data and so takes 12 bytes, the amount cut from rest where it is replaced or
    // left out. In the row with 14 bytes, substr(8, 13) takes IHDR's data from behind its length
    // and type. The chunk built from it has a correct CRC, so the length alone is at fault.
    const Case cases[] = {
        {signature + ihdr + text + rest, true, "an ancillary chunk of another writer behind IHDR"},
        {signature + text + ihdr + rest, false, "a chunk ahead of IHDR"},
        {signature + ihdr + ihdr + rest, false, "a second IHDR"},
        {signature + chunk("IHDR", ihdr.substr(8, 13) + '\0') + rest, false, "an IHDR of 14 bytes, its CRC right"},
        {png + "\n", false, "a byte behind IEND"},
        {png + iend, false, "a second IEND behind the first"},
        {signature + ihdr + iend, false, "no image data"},
        {signature + ihdr + rest.substr(0, rest.size() - 12) + chunk("IEND", "x"), false, "IEND with data"},
        {signature + ihdr + rest.substr(0, rest.size() - 12), false, "no IEND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(isWholePngBytes(c.bytes), c.whole);
    }
}

// What isWholePngWithText reads of the bytes through a pipe: the Warning
// text, or "(not whole)".
std::string warningOf(const std::string& bytes) {
    int ends[2];
    if (pipe(ends) != 0) return "(no pipe)";
    EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << "a pipe too small";
    close(ends[1]);
    // A row that expects an empty text also shows that the call clears what was there, since this
    // value would otherwise come back.
    std::string text = "(untouched)";
    bool whole = isWholePngWithText(ends[0], "Warning", 100, text);
    close(ends[0]);
    return whole ? text : "(not whole)";
}

TEST(WholePng, TheCheckReadsAWarningBack) {
    const std::string png = smallPng();
    const std::string start = png.substr(0, kSignatureBytes + kIhdrChunkBytes);
    const std::string rest = png.substr(kSignatureBytes + kIhdrChunkBytes);
    const auto with = [&](const std::string& chunks) { return start + chunks + rest; };
    const std::string warning = chunk("tEXt", std::string("Warning\0first", 13));
    std::string damaged = with(warning);
    // Behind start come 4 bytes of length and 4 of type, so this hits the fifth letter of the
    // keyword and turns Warning into WarnIng while the CRC stays as it was.
    damaged[start.size() + 12] ^= 0x20;
    struct Case {
        std::string bytes;
        std::string warning;
        const char* why;
    };
    // In iTXt the keyword's NUL is followed by a compression flag, a compression method, a
    // language tag and a translated keyword, each of the last two ending in a NUL. Empty tags thus
    // make 7 + 5 = 12 bytes ahead of the text, and de with Warnung makes 21. The flag of 1 marks
    // the compressed row.
    const Case cases[] = {
        {with(chunk("tEXt", std::string("Warning\0Besch\xE4" "digt", 18))), "Besch\xC3\xA4" "digt",
         "tEXt's Latin-1 as UTF-8"},
        {with(chunk("iTXt", std::string("Warning\0\0\0\0\0", 12) + "blocks 3\xE2\x80\x93" "5")),
         "blocks 3\xE2\x80\x93" "5", "iTXt's UTF-8 as it is"},
        {with(chunk("iTXt", std::string("Warning\0\0\0de\0Warnung\0", 21) + "Text")), "Text",
         "behind a language tag and a translated keyword"},
        {with(chunk("iTXt", std::string("Warning\0\1\0\0\0", 12) + "x\x9C")), "", "a compressed text is none"},
        {with(chunk("tEXt", std::string("Comment\0x", 9)) + warning), "first", "another keyword passed over"},
        {with(chunk("tEXt", std::string("Warnings\0x", 10))), "", "a keyword that only begins so"},
        {with(chunk("tEXt", "Warning" + std::string(1, '\0') + std::string(100, 'x'))), "", "longer than the bound"},
        {with(warning + chunk("tEXt", std::string("Warning\0second", 14))), "first", "the first of two"},
        {png, "", "no text at all"},
        {with(warning).substr(0, with(warning).size() - 1), "(not whole)", "a cut file, whatever its text"},
        {damaged, "(not whole)", "a text whose CRC is wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(warningOf(c.bytes), c.warning);
    }
}

TEST(WholePng, APngOfAnotherWriterIsWhole) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    ScratchDirectory dir;
    ASSERT_TRUE(writeOtherWritersPng(dir.pathOf("other.png")));
    int fd = open(dir.pathOf("other.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isWholePng(fd));
    close(fd);
}

// What stands at out.png before the placing. LinkOutside is a symbolic link to a file in another
// directory, which must keep its contents.
enum class Before { Nothing, OldFile, Directory, LinkOutside };

enum class Kind { Rgb, Indexed, Rgba };

// The row's outcome is written out in placed, not derived from the other fields: a directory in
// the way fails although nothing is refused and no limit is set.
struct PlaceCase {
    const char* why;
    Before before;
    Kind kind;
    bool refused;  // by the library: no pixels, or a text it cannot hold
    long long fileSizeLimit;  // -1: none
    bool placed;
};

// The limit of 200 bytes stands in for a full disk. The pictures are noise and come to thousands
// of bytes even when compressed, so the write starts well and fails before its end.
const PlaceCase kPlaceCases[] = {
    {"a new file", Before::Nothing, Kind::Rgb, false, -1, true},
    {"over an old file", Before::OldFile, Kind::Rgb, false, -1, true},
    {"an indexed picture over an old file", Before::OldFile, Kind::Indexed, false, -1, true},
    {"an RGBA picture with texts over an old file", Before::OldFile, Kind::Rgba, false, -1, true},
    {"over a link: the link is replaced, its target left alone", Before::LinkOutside, Kind::Rgb, false, -1, true},
    {"the disk full part-way: the old file stays", Before::OldFile, Kind::Rgb, false, 200, false},
    {"the disk full part-way, nothing there before", Before::Nothing, Kind::Indexed, false, 200, false},
    {"an RGBA picture, the disk full part-way", Before::OldFile, Kind::Rgba, false, 200, false},
    {"a picture without pixels", Before::OldFile, Kind::Rgb, true, -1, false},
    {"a text the library refuses", Before::OldFile, Kind::Rgba, true, -1, false},
    {"a directory in the way", Before::Directory, Kind::Rgb, false, -1, false},
};

// This is no PNG, so an old file left in place cannot pass for a newly placed picture.
const char kOldBytes[] = "the old picture";

// The placing runs in a child, so that a file size limit stays its own:
// status 0 placed, 1 failed with a reason, 2 failed without one.
int placeInChild(const std::string& directoryPath, const PlaceCase& c) {
    pid_t child = fork();
    if (child != 0) {
        int status = 0;
        // waitpid is called again when a signal interrupts it; status would otherwise be read
        // without having been filled in.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal yields 128 plus its number, which matches neither of the
        // results the test expects, 0 and 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (c.fileSizeLimit >= 0) {
        // By default SIGXFSZ ends a process that writes past its limit. Ignored, it lets the write
        // fail with an error, so the library's own handling of the failure is what runs.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(c.fileSizeLimit), static_cast<rlim_t>(c.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    int directory = open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) _exit(3);
    std::string failure;
    bool placed = false;
    if (c.kind == Kind::Indexed) {
        static Canvas pixels;
        std::vector<std::uint8_t> indices = noise(kCanvasBytes);
        std::memcpy(pixels.pixels, indices.data(), kCanvasBytes);
        static ColorMap colors;
        placed = placeIndexedPng(directory, "out.png", pixels, colors, failure);
    } else if (c.kind == Kind::Rgba) {
        std::vector<std::uint8_t> rgba = noise(4 * 64 * 64);
        std::vector<PngText> texts = kSalvageTexts;
        // The empty keyword comes behind two texts that can be written, so the refusal depends on
        // looking at the whole list.
        if (c.refused) texts.push_back({"", "no keyword"});
        placed = placeRgbaPng(directory, "out.png", rgba.data(), 64, 64, texts, failure);
    } else {
        std::vector<std::uint8_t> rgb = noise(3 * 64 * 64);
        placed = placeRgbPng(directory, "out.png", rgb.data(), c.refused ? 0 : 64, 64, failure);
    }
    // _exit ends the child without running exit handlers or flushing buffers inherited from the
    // test process, which would otherwise act twice. A failure with no reason gives 2, and the
    // test accepts 1 alone for a failure.
    _exit(placed ? 0 : failure.empty() ? 2 : 1);
}

TEST(PlacePng, TheNameHoldsTheWholeNewFileOrWhatItHeldAndNothingIsLeftBeside) {
    for (const PlaceCase& c : kPlaceCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        // Each case has its own target outside, also where no link points to it, so the check that
        // it is unchanged needs no exceptions.
        ScratchDirectory outside;
        outside.writeFile("target", kOldBytes);
        if (c.before == Before::OldFile) dir.writeFile("out.png", kOldBytes);
        if (c.before == Before::Directory) dir.makeDirectory("out.png");
        if (c.before == Before::LinkOutside) {
            ASSERT_EQ(symlink(outside.pathOf("target").c_str(), dir.pathOf("out.png").c_str()), 0);
        }

        EXPECT_EQ(placeInChild(dir.path(), c), c.placed ? 0 : 1);

        // The name is expected when something stood there before or the placing succeeded. With
        // nothing before and a failed write, the directory must be empty, with no partial file
        // under another name.
        std::set<std::string> expected;
        if (c.before != Before::Nothing || c.placed) expected.insert("out.png");
        EXPECT_EQ(entriesIn(dir.path()), expected) << "a temporary file left beside, or the name gone";
        EXPECT_EQ(outside.readFile("target"), kOldBytes) << "written through the link";
        struct stat status;
        // lstat looks at the name itself. A link still in place would be reported as a link and
        // fail the check for a regular file, where stat would follow it to its target.
        bool there = lstat(dir.pathOf("out.png").c_str(), &status) == 0;
        if (c.placed) {
            ASSERT_TRUE(there && S_ISREG(status.st_mode)) << "not a regular file";
            int fd = open(dir.pathOf("out.png").c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_TRUE(isWholePng(fd));
            close(fd);
        } else if (c.before == Before::OldFile) {
            EXPECT_EQ(dir.readFile("out.png"), kOldBytes);
        } else if (c.before == Before::Directory) {
            EXPECT_TRUE(there && S_ISDIR(status.st_mode));
        }
    }
}

}  // namespace
