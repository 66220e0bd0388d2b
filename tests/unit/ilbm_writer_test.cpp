// Bit planes and the picture's fixed layout, written in-process into a fresh
// directory because the scratch file's name is fixed, and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ilbm_layout.h"
#include "picture.h"
#include "picture_bytes.h"
#include "scratch_directory.h"

namespace {

// Checks the bit-plane packers on single rows, then whole pictures made by the writer and read
// back by decodePicture. The packing tests hand a row to each entry of kPackers and compare the
// planes with values worked out in the test. The PictureWriter tests paint the global canvas or
// colorMap, call writePicture and examine the bytes it returns. Because that state is global, the
// fixture sets it up afresh for each test and keeps the process in a scratch directory meanwhile.
// The header table states offsets and lengths as plain numbers, so a changed layout constant fails
// there instead of shifting both sides of a comparison.
std::string hexBytes(const std::string& bytes) {
    std::string text;
    char pair[4];
    for (unsigned char byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X ", byte);
        text += pair;
    }
    return text;
}

// One exception to a case's planeFill. Byte j of a plane covers columns 8j to 8j + 7, the leftmost
// in the top bit: column 319 is byte 39 with mask 0x01.
struct PlaneByte {
    int plane;
    int byte;
    std::uint8_t value;
};

// Input and expected output are both given as a fill plus exceptions, so a case names just the
// bytes that matter while all 320 are still compared.
struct PackCase {
    const char* why;
    std::uint8_t fill;                               // every pixel of the row
    std::vector<std::pair<int, std::uint8_t>> pixels;  // then these columns
    std::uint8_t planeFill;                          // every plane byte
    std::vector<PlaneByte> planeBytes;               // except these
};

// The bits set in a pixel's value choose the planes. 0x42 has bits 1 and 6, so column 319 marks
// byte 39 of planes 1 and 6. Clearing column 9 in a row of 0xFF takes mask 0x40 out of byte 1 in
// each plane, which leaves 0xBF.
const PackCase kPackCases[] = {
    {"all zero", 0x00, {}, 0x00, {}},
    {"all 0xFF: 320 bytes of 0xFF", 0xFF, {}, 0xFF, {}},
    {"0x81 at column 0: top bit of planes 0 and 7", 0x00, {{0, 0x81}}, 0x00,
     {{0, 0, 0x80}, {7, 0, 0x80}}},
    {"bit k at column k: each plane takes its own bit", 0x00,
     {{0, 0x01}, {1, 0x02}, {2, 0x04}, {3, 0x08}, {4, 0x10}, {5, 0x20}, {6, 0x40}, {7, 0x80}}, 0x00,
     {{0, 0, 0x80}, {1, 0, 0x40}, {2, 0, 0x20}, {3, 0, 0x10},
      {4, 0, 0x08}, {5, 0, 0x04}, {6, 0, 0x02}, {7, 0, 0x01}}},
    {"last column goes to the lowest bit of byte 39", 0x00, {{319, 0x42}}, 0x00,
     {{1, 39, 0x01}, {6, 39, 0x01}}},
    {"column 8 opens byte 1", 0x00, {{8, 0x01}, {15, 0x01}}, 0x00, {{0, 1, 0x81}}},
    {"one pixel clear in a row of 0xFF", 0xFF, {{9, 0x00}}, 0xFF,
     {{0, 1, 0xBF}, {1, 1, 0xBF}, {2, 1, 0xBF}, {3, 1, 0xBF},
      {4, 1, 0xBF}, {5, 1, 0xBF}, {6, 1, 0xBF}, {7, 1, 0xBF}}},
};

using PlanePacker = void (*)(const std::uint8_t* canvasRow, std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes]);

// The shared signature lets one loop drive each packer; the name goes into the trace, so a failure
// tells which of them was running.
struct Packer {
    const char* name;
    PlanePacker pack;
};

// Every way of packing is built and held to the same cases.
const Packer kPackers[] = {
    {"plain C++", packPlanes},
#if defined(__SSE2__)
    {"SSE2", packPlanesSse2},
#endif
};

TEST(PackPlanes, SplitsARowIntoEightPlanesAndLeavesItAlone) {
    for (const Packer& packer : kPackers) {
        SCOPED_TRACE(packer.name);
        for (const PackCase& c : kPackCases) {
            SCOPED_TRACE(c.why);
            std::uint8_t row[kCanvasWidth];
            for (std::uint8_t& pixel : row) pixel = c.fill;
            // Runs after the fill, since the listed columns overwrite it.
            for (const auto& [column, value] : c.pixels) row[column] = value;
            std::uint8_t planes[kPlaneCount][kPlaneRowBytes];
            for (auto& plane : planes) {
                for (std::uint8_t& byte : plane) byte = 0x5A;  // stale bytes must not survive
            }

            packer.pack(row, planes);

            std::uint8_t expected[kPlaneCount][kPlaneRowBytes];
            for (auto& plane : expected) {
                for (std::uint8_t& byte : plane) byte = c.planeFill;
            }
            for (const PlaneByte& b : c.planeBytes) expected[b.plane][b.byte] = b.value;
            for (int p = 0; p < kPlaneCount; ++p) {
                for (int j = 0; j < kPlaneRowBytes; ++j) {
                    EXPECT_EQ(planes[p][j], expected[p][j]) << "plane " << p << ", byte " << j;
                }
            }
            // Built again from the case, not copied from row, so the comparison below shows any
            // write the packer made to its input.
            std::uint8_t unchanged[kCanvasWidth];
            for (std::uint8_t& pixel : unchanged) pixel = c.fill;
            for (const auto& [column, value] : c.pixels) unchanged[column] = value;
            for (int column = 0; column < kCanvasWidth; ++column) {
                EXPECT_EQ(row[column], unchanged[column]) << "row changed at column " << column;
            }
        }
    }
}

// Eight rows of pixels that vary in all their bits: each bit of each pixel
// must land in its own plane at its own place, checked bit by bit.
TEST(PackPlanes, EveryBitOfEveryPixelLandsInItsPlane) {
    for (const Packer& packer : kPackers) {
        SCOPED_TRACE(packer.name);
        for (unsigned pattern = 0; pattern < 8; ++pattern) {
            std::uint8_t row[kCanvasWidth];
            for (int column = 0; column < kCanvasWidth; ++column) {
                // The cast keeps the low eight bits: column 8 of pattern 1 gives 1256 + 53 + 1 =
                // 1310, stored as 0x1E. Without column >> 3, bit 0 would merely alternate from
                // column to column and all 40 bytes of plane 0 would be equal, so bytes in the
                // wrong order would go unnoticed there.
                row[column] = static_cast<std::uint8_t>(column * 0x9D + pattern * 0x35 + (column >> 3));
            }
            std::uint8_t expected[kPlaneCount][kPlaneRowBytes] = {};
            for (int column = 0; column < kCanvasWidth; ++column) {
                for (int plane = 0; plane < kPlaneCount; ++plane) {
                    int bit = (row[column] >> plane) & 1;
                    // Column 10 goes to byte 1 with a shift of 7 - 2 = 5, mask 0x20. The |=
                    // gathers eight columns into one byte and relies on expected starting at zero.
                    expected[plane][column / 8] |= static_cast<std::uint8_t>(bit << (7 - column % 8));
                }
            }
            std::uint8_t planes[kPlaneCount][kPlaneRowBytes];
            packer.pack(row, planes);
            int wrong = 0;
            for (int p = 0; p < kPlaneCount; ++p) {
                for (int j = 0; j < kPlaneRowBytes; ++j) {
                    // The count goes up just for bytes that differ, as && skips ++wrong otherwise.
                    // The first three are reported one by one, and the total is checked after the
                    // loop.
                    if (planes[p][j] != expected[p][j] && ++wrong <= 3) {
                        ADD_FAILURE() << "pattern " << pattern << ": plane " << p << ", byte " << j << " is "
                                      << int{planes[p][j]} << ", not " << int{expected[p][j]};
                    }
                }
            }
            EXPECT_EQ(wrong, 0);

            std::uint8_t joined[kCanvasWidth];
            // Unpacks the packer's own output, so the two directions are held to each other as
            // well as to the bits computed above.
            unpackPlanes(planes, joined);
            for (int column = 0; column < kCanvasWidth; ++column) {
                // The count carries on from the packing check, so a pattern reports at most three
                // differences in all. A wrong column goes unreported only when three failures have
                // been recorded already.
                if (joined[column] != row[column] && ++wrong <= 3) {
                    ADD_FAILURE() << "pattern " << pattern << ": unpacked column " << column << " is "
                                  << int{joined[column]} << ", not " << int{row[column]};
                }
            }
        }
    }
}

// Runs the writer in a fresh directory with the run-wide state it needs.
class PictureWriter : public ::testing::Test {
protected:
    // The starting directory is saved before chdir, since TearDown needs it to return. With a null
    // buffer getcwd allocates the result itself, hence the free. A failed ASSERT leaves SetUp at
    // once; GoogleTest then skips the test body but still runs TearDown.
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        ASSERT_NE(cwd, nullptr);
        previousDirectory_ = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(directory_.path().c_str()), 0);
        // calloc makes an unpainted canvas all zero, which the single-pixel test relies on when it
        // expects zero BODY bytes elsewhere.
        canvas = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
        copyBuffer = static_cast<std::uint8_t*>(std::malloc(kCopyBufferBytes));
        ASSERT_NE(canvas, nullptr);
        ASSERT_NE(copyBuffer, nullptr);
        seedColorMap();
    }

    // After writePicture both files are closed already, so these calls repeat the close and ignore
    // its result. Freeing is harmless if SetUp stopped before allocating, as the pointers are
    // reset to null after each test. The process leaves the scratch directory here, before
    // directory_ is destroyed along with the fixture.
    void TearDown() override {
        closeRunFile(runFiles.scratch);
        closeRunFile(runFiles.picture);
        std::free(canvas);
        canvas = nullptr;
        std::free(copyBuffer);
        copyBuffer = nullptr;
        EXPECT_EQ(chdir(previousDirectory_.c_str()), 0);
    }

    // Rows lie one after another, so the last pixel (319, 223) has index 223 * 320 + 319 = 71679.
    // Nothing checks the range: callers must keep column below kCanvasWidth and row below
    // kCanvasHeight.
    void setPixel(int column, int row, std::uint8_t value) {
        canvas->pixels[row * kCanvasWidth + column] = value;
    }

    // Both passes, then the files closed as the run would close them.
    std::string writePicture() {
        // The scratch form has to exist first, because wrapForm puts its content behind the FORM
        // header.
        writeScratchForm();
        wrapForm("pic.lbm");
        // Both files are closed before the picture is read back. A failed close marks the test as
        // failed, but the content is still returned for the checks that follow.
        EXPECT_TRUE(closeRunFile(runFiles.picture));
        EXPECT_TRUE(closeRunFile(runFiles.scratch));
        return directory_.readFile("pic.lbm");
    }

    // GoogleTest builds a new fixture object for each test, so each one starts with its own
    // directory.
    ScratchDirectory directory_;
    std::string previousDirectory_;
};

// High byte first, as IFF stores numbers: 320 is 0x0140 and becomes 01 40. The braces build a
// string of exactly two characters, so zero bytes are kept.
std::string be16(std::uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// The high half goes first: 72496 is 0x00011B30 and becomes 00 01 1B 30.
std::string be32(std::uint32_t value) {
    return be16(static_cast<std::uint16_t>(value >> 16)) + be16(static_cast<std::uint16_t>(value));
}

// The length of bytes also decides how many bytes of the picture are compared.
struct HeaderField {
    std::size_t offset;
    std::string bytes;
    const char* why;
};

// The offsets follow from the chunk lengths: BMHD data runs from 20 to 39, so CMAP starts at 40;
// its 768 bytes run from 48 to 815, so BODY starts at 816 and its data at 824; 824 + 71680 gives
// 72504. Single zero bytes are written as std::string(1, '\0') because the literal "\0" would
// convert to an empty string and compare nothing.
const HeaderField kHeaderFields[] = {
    {0, "FORM", "IFF group id"},
    {4, be32(72496), "FORM length: everything behind the first 8 bytes"},
    {8, "ILBM", "form type"},
    {12, "BMHD", "first chunk"},
    {16, be32(20), "BMHD length"},
    {20, be16(320), "w"},
    {22, be16(224), "h"},
    {24, be16(0), "x"},
    {26, be16(0), "y"},
    {28, "\x08", "nPlanes"},
    {29, std::string(1, '\0'), "masking: none"},
    {30, std::string(1, '\0'), "compression: none"},
    {31, std::string(1, '\0'), "pad1"},
    {32, be16(0), "transparentColor"},
    {34, "\x01", "xAspect"},
    {35, "\x01", "yAspect"},
    {36, be16(320), "pageWidth"},
    {38, be16(200), "pageHeight is 200, not the picture's 224"},
    {40, "CMAP", "colour map chunk behind the 20 BMHD bytes"},
    {44, be32(768), "CMAP length: 256 x 3"},
    {816, "BODY", "body chunk behind the 768 colour bytes"},
    {820, be32(71680), "BODY length: 224 rows x 8 planes x 40 bytes"},
};

TEST_F(PictureWriter, HeaderBytesAtTheirOffsets) {
    std::string picture = writePicture();
    // Fatal, because substr throws for an offset beyond the end of a short picture.
    ASSERT_EQ(picture.size(), 72504u) << "the picture always has the same size";
    for (const HeaderField& field : kHeaderFields) {
        SCOPED_TRACE(std::string(field.why) + " at offset " + std::to_string(field.offset));
        EXPECT_EQ(hexBytes(picture.substr(field.offset, field.bytes.size())), hexBytes(field.bytes));
    }
}

TEST_F(PictureWriter, PictureIsFormHeaderAndTheScratchFile) {
    // As 7 is odd, any 256 neighbouring pixels take all 256 values, so the BODY being compared is
    // far from uniform.
    for (int i = 0; i < kCanvasWidth * kCanvasHeight; ++i) canvas->pixels[i] = static_cast<std::uint8_t>(i * 7);
    std::string picture = writePicture();
    // Read after both passes, so this also requires the scratch file to outlive the wrapping
    // unaltered.
    std::string scratch = directory_.readFile(kScratchName);
    EXPECT_EQ(scratch.size(), 72496u);
    // The sizes must differ by exactly the 8 bytes of FORM and its length. One boolean keeps two
    // strings of 72 KB out of the failure message.
    EXPECT_TRUE(picture.size() == scratch.size() + 8 && picture.compare(8, std::string::npos, scratch) == 0)
        << "behind FORM and its length the picture must hold the scratch file unchanged";
}

TEST_F(PictureWriter, ColorMapWrittenRedGreenBlueInRegisterOrder) {
    for (int i = 0; i < kRegisterCount; ++i) {
        // Red is the register number, so entries out of order show up. Within an entry the three
        // values always differ, so swapped channels do too: register 1 is 01 FE 5B.
        colorMap.entries[i] = Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                  static_cast<std::uint8_t>(i ^ 0x5A)};
    }
    std::string picture = writePicture();
    ASSERT_EQ(picture.size(), 72504u);
    for (int i = 0; i < kRegisterCount; ++i) {
        std::uint32_t expected = (static_cast<std::uint32_t>(i) << 16) | ((255u - i) << 8) | (i ^ 0x5Au);
        EXPECT_EQ(colorMapEntry(picture, i), expected) << "entry " << i;
    }
}

// bodyBytes has one item for each plane whose bit is set in value.
struct PlacedPixel {
    int column;
    int row;
    std::uint8_t value;
    std::vector<std::pair<std::size_t, std::uint8_t>> bodyBytes;  // picture offset, byte
    const char* why;
};

// An offset is 824 + row * 320 + plane * 40 + column / 8. Row 222, plane 7, column 319 gives 824 +
// 71040 + 280 + 39 = 72183, the byte just before row 223 starts at 72184.
const PlacedPixel kPlacedPixels[] = {
    {0, 0, 0x81, {{824, 0x80}, {1104, 0x80}}, "planes 0 and 7 of row 0 start at 824 and 824 + 7 x 40"},
    {1, 1, 0x02, {{824 + 320 + 40, 0x40}}, "row 1 starts 320 bytes later, plane 1 40 bytes into it"},
    {319, 223, 0x40, {{72504 - 40 - 1, 0x01}}, "last pixel: plane 6 of the last row, lowest bit"},
    {319, 223 - 1, 0x80, {{72504 - 320 - 1, 0x01}}, "plane 7 of a row ends where the next row starts"},
};

TEST_F(PictureWriter, BodyBytesOfSinglePixelsAndTheCanvasLeftAlone) {
    // Indexed by picture offset, so the entries for the header stay zero and unused. The pixels
    // all go into one picture, and their bytes are collected here before it is written.
    std::vector<std::uint8_t> expected(72504, 0);
    for (const PlacedPixel& p : kPlacedPixels) {
        setPixel(p.column, p.row, p.value);
        for (const auto& [offset, byte] : p.bodyBytes) expected[offset] = byte;
    }
    // Copied before writing, as the writer works on the canvas itself.
    std::vector<std::uint8_t> painted(canvas->pixels, canvas->pixels + kCanvasBytes);
    std::string picture = writePicture();
    ASSERT_EQ(picture.size(), 72504u);
    for (const PlacedPixel& p : kPlacedPixels) {
        SCOPED_TRACE(p.why);
        for (const auto& [offset, byte] : p.bodyBytes) {
            EXPECT_EQ(static_cast<std::uint8_t>(picture[offset]), byte) << "offset " << offset;
        }
    }
    int strayBytes = 0;
    // Starts behind the header, whose bytes are not in expected. This finds bits set where no
    // pixel was placed.
    for (std::size_t offset = kBodyDataOffset; offset < picture.size(); ++offset) {
        if (static_cast<std::uint8_t>(picture[offset]) != expected[offset] && ++strayBytes <= 5) {
            ADD_FAILURE() << "unexpected BODY byte at offset " << offset;
        }
    }
    EXPECT_EQ(strayBytes, 0);
    EXPECT_TRUE(std::equal(painted.begin(), painted.end(), canvas->pixels))
        << "the BODY must leave the Canvas as it was painted";
}

// Canvases whose trip through the writer and the reader would show a plane
// swapped, a pixel moved by one, or the last column or row lost.
struct RoundTripCase {
    const char* why;
    std::uint8_t (*pixel)(int column, int row);
};

const RoundTripCase kRoundTrips[] = {
    {"one plane's bit a column, so a swapped plane moves it",
     [](int column, int) { return static_cast<std::uint8_t>(1u << (column % 8)); }},
    {"every value in every place of eight, changing from row to row",
     [](int column, int row) { return static_cast<std::uint8_t>(column * 0x9D + row * 0x35 + (column >> 3)); }},
    {"the last column and the last row unlike their neighbours",
     [](int column, int row) {
         // The column is tested first, so the corner pixel (319, 223) is 0xA5, not 0x5A.
         return static_cast<std::uint8_t>(column == kCanvasWidth - 1 ? 0xA5 : row == kCanvasHeight - 1 ? 0x5A : 0);
     }},
};

TEST_F(PictureWriter, ReaderGivesBackTheCanvasAndTheColourMap) {
    for (int i = 0; i < kRegisterCount; ++i) {
        colorMap.entries[i] = Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                  static_cast<std::uint8_t>(i ^ 0x5A)};
    }
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.why);
        for (int row = 0; row < kCanvasHeight; ++row) {
            // Sets each pixel again, because the canvas still holds the previous case.
            for (int column = 0; column < kCanvasWidth; ++column) setPixel(column, row, c.pixel(column, row));
        }
        std::string picture = writePicture();
        Canvas readPixels;
        ColorMap readColors;
        std::memset(&readPixels, 0x33, sizeof readPixels);  // stale bytes must not survive
        std::memset(&readColors, 0x33, sizeof readColors);
        // Fatal, since after a refusal the comparisons below would tell nothing more.
        ASSERT_TRUE(decodePicture(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size(),
                                  readPixels, readColors));
        int wrong = 0;
        for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
            if (readPixels.pixels[i] != canvas->pixels[i] && ++wrong <= 3) {
                ADD_FAILURE() << "row " << i / kCanvasWidth << ", column " << i % kCanvasWidth << " reads as "
                              << int{readPixels.pixels[i]} << ", not " << int{canvas->pixels[i]};
            }
        }
        for (int i = 0; i < kRegisterCount; ++i) {
            const Rgb& got = readColors.entries[i];
            const Rgb& wanted = colorMap.entries[i];
            EXPECT_TRUE(got.red == wanted.red && got.green == wanted.green && got.blue == wanted.blue)
                << "colour map entry " << i;
        }
    }
}

// A case changes the length, one byte, or both.
struct ForeignPicture {
    const char* why;
    long sizeChange;     // bytes cut off (negative) or added behind
    std::size_t offset;  // the byte changed, unless flip is 0
    std::uint8_t flip;
};

// XOR turns the known byte into the wanted one: 0x08 ^ 0x0F makes 7 planes, and 200 ^ (200 ^ 224)
// makes a page height of 224. Offset 46 holds the 03 of the length 00 00 03 00, so flipping its
// lowest bit gives 512 instead of 768.
const ForeignPicture kForeignPictures[] = {
    {"cut by one byte", -1, 0, 0},
    {"a byte behind the picture", 1, 0, 0},
    {"nothing at all", -72504, 0, 0},
    {"not IFF", 0, 0, 'F' ^ 'R'},
    {"FORM length one more", 0, 7, 0x01},
    {"another form type", 0, 9, 'L' ^ 'B'},
    {"no BMHD first", 0, 15, 'D' ^ 'X'},
    {"321 pixels wide", 0, 21, 0x41 ^ 0x40},
    {"7 planes", 0, 28, 0x0F},
    {"a mask plane", 0, 29, 0x01},
    {"compressed rows", 0, 30, 0x01},
    {"a page as high as the picture, as other writers make it", 0, 39, 200 ^ 224},
    {"another colour map length", 0, 46, 0x01},
    {"no BODY behind the colour map", 0, 816, 'B' ^ 'b'},
    {"another BODY length", 0, 823, 0x01},
};

TEST_F(PictureWriter, ReaderRefusesAnyOtherPicture) {
    const std::string written = writePicture();
    // The cut of 72504 bytes below needs exactly this length; from a shorter picture the
    // subtraction in resize would wrap around.
    ASSERT_EQ(written.size(), kPictureLength);
    for (const ForeignPicture& c : kForeignPictures) {
        SCOPED_TRACE(c.why);
        // Each case changes a fresh copy, so a refusal comes from that one difference.
        std::string picture = written;
        if (c.sizeChange < 0) picture.resize(picture.size() - static_cast<std::size_t>(-c.sizeChange));
        if (c.sizeChange > 0) picture.append(static_cast<std::size_t>(c.sizeChange), '\0');
        if (c.flip != 0) picture[c.offset] = static_cast<char>(picture[c.offset] ^ c.flip);
        Canvas pixels;
        ColorMap colors;
        // Just the refusal is checked; what pixels and colors hold afterwards is left open.
        EXPECT_FALSE(decodePicture(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size(), pixels,
                                   colors));
    }
}

}  // namespace
