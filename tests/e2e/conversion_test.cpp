// Whole conversions of digitizer files built from blocks: the picture and the
// block list for good input, the message and what stays on disk for bad input.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// Builds digitizer files in memory, runs the converter on them in a scratch directory and compares
// exit status, console text, picture and block list with expectations written out by hand. For
// good input, a table row gives the painted runs and defined colours, from which the helpers
// compute a complete canvas and colour map to hold against the picture. For bad input, a row gives
// the message and the part of the block list written before the stop. The last test cuts one good
// file at each possible length and then converts it whole. Default colours are the exception to
// the handwritten values: they come from a converter run that later comparisons share.
constexpr int kWidth = 320;
// One byte per pixel makes 320 * 224 = 71680 canvas bytes, so an x of 65535 still lands inside, at
// row 204, column 255.
constexpr int kHeight = 224;
// As wide as the 16-character signature, which takes the label's place when the header is read as
// a descriptor.
const std::string kBlankLabel(16, ' ');

// count consecutive Canvas bytes from (row, column) on hold index.
struct Paint {
    // Row and column only give the linear start, row * 320 + column. Expectations list just the
    // bytes that land on the canvas, after any wrapping or dropping.
    int row;
    int column;
    int count;
    std::uint8_t index;
};

// The register is the one left after folding (0x85 for 0x0105). The colour is 0xRRGGBB with each
// 4-bit level in the high nibble, so a definition of 0x0123 is expected as 0x302010.
struct DefinedColor {
    int colorRegister;
    std::uint32_t rgb;
};

// Holds copies of what the run left, as the directory is local to convert. The exists flags tell
// an empty block list, which a refused signature leaves behind, from one that was never created.
struct Outcome {
    RunResult run;
    std::string picture;
    std::string blockList;
    bool pictureExists;
    bool blockListExists;
    bool scratchExists;
};

// Each call gets a fresh directory, so no older output can raise the overwrite question and "/y"
// is not needed. The digitizer name serves both as file name and as argument, which lets a test
// check that messages repeat it as typed.
Outcome convert(const std::string& input, const std::string& digitizerName = "in.dig") {
    ScratchDirectory dir;
    dir.writeFile(digitizerName, input);
    Outcome outcome;
    outcome.run = runQuorbex(dir.path(), {digitizerName, "pic"});
    outcome.picture = dir.readFile("pic.lbm");
    outcome.blockList = dir.readFile("pic.dbl");
    outcome.pictureExists = dir.exists("pic.lbm");
    outcome.blockListExists = dir.exists("pic.dbl");
    outcome.scratchExists = dir.exists(kScratchName);
    return outcome;
}

// The colours of a file that defines none, taken once from the converter.
const std::array<std::uint32_t, 256>& untouchedColorMap() {
    // The static runs the converter once, on first use, and later calls share the result. The
    // check inside is an EXPECT because ASSERT needs a function that returns void.
    static const std::array<std::uint32_t, 256> map = [] {
        TestDigitizer blank;
        Outcome outcome = convert(buildDigitizerFile(blank));
        EXPECT_EQ(outcome.run.exitStatus, 0) << "a file without blocks must convert";
        std::array<std::uint32_t, 256> entries{};
        for (int i = 0; i < 256; ++i) entries[i] = colorMapEntry(outcome.picture, i);
        return entries;
    }();
    return map;
}

// A group of 16 registers that holds a defined one turns white wherever it is undefined.
std::array<std::uint32_t, 256> colorMapWith(const std::vector<DefinedColor>& colors) {
    std::array<std::uint32_t, 256> map = untouchedColorMap();
    for (const DefinedColor& color : colors) {
        // Clearing the low four bits gives the group's first register: 0x85 leads to 0x80, so 0x80
        // to 0x8F turn white.
        int first = color.colorRegister & ~15;
        for (int i = first; i < first + 16; ++i) map[i] = 0xFFFFFF;
    }
    // Needs a pass of its own after all the whitening. With registers 1 and 2 defined, whitening
    // the group again for 2 would wipe out the colour just set for 1.
    for (const DefinedColor& color : colors) map[color.colorRegister] = color.rgb;
    return map;
}

// Unpainted bytes stay at index 0, and a later paint replaces an earlier one. Paints must stay
// within the canvas, since the offset is not checked.
std::vector<std::uint8_t> canvasWith(const std::vector<Paint>& paints) {
    std::vector<std::uint8_t> canvas(kWidth * kHeight, 0);
    for (const Paint& paint : paints) {
        for (int i = 0; i < paint.count; ++i) canvas[paint.row * kWidth + paint.column + i] = paint.index;
    }
    return canvas;
}

// Names the first pixel or colour that differs, so a mismatch says what went wrong.
void expectPicture(const std::string& picture, const std::vector<std::uint8_t>& canvas,
                   const std::array<std::uint32_t, 256>& colors) {
    // The size comes first because decoding relies on a complete picture. A failed ASSERT leaves
    // only this function; the calling test goes on with its next check.
    ASSERT_EQ(picture.size(), kPictureBytes);
    std::vector<std::uint8_t> painted = decodeCanvas(picture);
    for (std::size_t i = 0; i < painted.size(); ++i) {
        if (painted[i] != canvas[i]) {
            ADD_FAILURE() << "pixel at row " << i / kWidth << ", column " << i % kWidth << " is "
                          << int{painted[i]} << ", not " << int{canvas[i]};
            return;
        }
    }
    for (int i = 0; i < 256; ++i) {
        if (colorMapEntry(picture, i) != colors[i]) {
            ADD_FAILURE() << "colour map entry " << i << " is " << hexRgb(colorMapEntry(picture, i)) << ", not "
                          << hexRgb(colors[i]);
            return;
        }
    }
    // Catches differences outside the pixels and colour entries compared above. EXPECT_TRUE on the
    // comparison keeps the bytes of both pictures out of the failure message.
    EXPECT_TRUE(picture == expectedPicture(canvas, colors)) << "the picture's chunks differ from the expected file";
}

// The block list: the count line, then per entry its numbers and a blank label.
std::string blockList(const std::string& countLine, const std::vector<std::string>& entries) {
    // The count line is passed without its line end, as in "#2". Rows with no entries, or with a
    // label that is not blank, spell out their text instead.
    std::string text = countLine + "\r\n";
    for (const std::string& entry : entries) text += entry + "\r\n" + kBlankLabel + "\r\n";
    return text;
}

// The number of pixels is not checked against width * height, so the caller must pass matching
// values, or leave them empty to add them later as twoRows does.
TestBlock blockOf(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                  std::vector<std::uint16_t> pixels, std::vector<TestDefinition> definitions = {}) {
    TestBlock block = blockAt(x, y, width, height);
    block.pixels = std::move(pixels);
    block.definitions = std::move(definitions);
    return block;
}

// Changes the stored offset alone and leaves the pixels and definitions as they are, so the two
// can disagree on purpose. The block is a copy; the caller's stays unchanged.
TestBlock withPixelDataOffset(TestBlock block, std::uint32_t pixelDataOffset) {
    block.pixelDataOffset = pixelDataOffset;
    return block;
}

// firstBlockOffset 0: the header's first 32 bytes are the first descriptor, so
// blockCount is its y and the signature its label; its pixels start at byte 32.
std::string headerAsFirstBlock() {
    TestDigitizer file;
    file.firstBlockOffset = 0;
    // Does two jobs: it announces one block and, read as the descriptor's y, places that block on
    // row 1.
    file.blockCount = 1;
    file.headerBytes = 32;
    std::string bytes = buildDigitizerFile(file);
    // The descriptor's numbers are big-endian 16-bit values, so the odd byte is the low one: x
    // becomes 10, width 3 and height 1, listed as "@10:1(3:1)".
    bytes[5] = 10;  // x
    bytes[9] = 3;   // width
    bytes[11] = 1;  // height
    // Three values for the 3 by 1 block, appended straight after the 32 header bytes.
    appendBE16(bytes, 7);
    appendBE16(bytes, 8);
    appendBE16(bytes, 9);
    return bytes;
}

std::string shortHeader() {
    TestDigitizer file;
    file.headerBytes = 32;
    // Must equal headerBytes, so that the first descriptor starts right where the signature ends.
    file.firstBlockOffset = 32;
    file.blocks = {solidBlock(0, 0, 2, 1, 4)};
    return buildDigitizerFile(file);
}

std::string nothingBehindHeader() {
    TestDigitizer file;
    file.blockCount = 0;
    file.firstBlockOffset = 0xFFFF;
    // The cut leaves firstBlockOffset pointing far past the end. With a blockCount above 0 that
    // ends in the truncated message, so a clean run shows the offset was not followed.
    return buildDigitizerFile(file).substr(0, 256);
}

TestBlock twoRows() {
    TestBlock block = blockOf(300, 5, 40, 2, {});
    // A different index per block row shows where each one starts. From column 300, 20 of the 40
    // pixels fit before column 320 and the other 20 go to the next row; the second block row
    // starts at column 300 again.
    block.pixels.assign(40, 0x11);
    block.pixels.insert(block.pixels.end(), 40, 0x22);
    return block;
}

struct ConversionCase {
    const char* why;
    std::string input;
    std::vector<Paint> paints;
    std::vector<DefinedColor> colors;
    std::string blockList;
};

TEST(Conversion, PaintsDefinesAndLists) {
    // Folding, as the rows expect it: values up to 0xFF stay, larger ones keep their low seven
    // bits and gain 0x80, so 0x0105 gives 0x85 and 0x0F00 gives 0x80. The negative-offset rows use
    // pixels 3 and 0x0F00 because, taken for a definition, they would colour register 3. In the
    // row with pixels past the canvas, the last small block is found only if the dropped pixels
    // were still consumed.
    const ConversionCase kCases[] = {
        {"no blocks: blank canvas, untouched colours, only the count line", digitizerFileOf({}), {}, {}, "#0\r\n"},
        {"no blocks: nothing behind the header is read, wherever firstBlockOffset points",
         nothingBehindHeader(), {}, {}, "#0\r\n"},
        {"pixelDataOffset 32: no definitions, the pixels follow the descriptor",
         digitizerFileOf({blockOf(1, 2, 3, 1, {5, 6, 7})}), {{2, 1, 1, 5}, {2, 2, 1, 6}, {2, 3, 1, 7}}, {},
         blockList("#1", {"@1:2(3:1)0:0"})},
        {"pixelDataOffset 0 counts negative: the pixels are not taken for a definition",
         digitizerFileOf({withPixelDataOffset(blockOf(0, 0, 2, 1, {3, 0x0F00}), 0)}),
         {{0, 0, 1, 3}, {0, 1, 1, 0x80}}, {}, blockList("#1", {"@0:0(2:1)0:0"})},
        {"pixelDataOffset 31 counts negative too",
         digitizerFileOf({withPixelDataOffset(blockOf(0, 0, 2, 1, {3, 0x0F00}), 31)}),
         {{0, 0, 1, 3}, {0, 1, 1, 0x80}}, {}, blockList("#1", {"@0:0(2:1)0:0"})},
        {"pixelDataOffset 0xFFFFFFFF is negative, not four billion",
         digitizerFileOf({withPixelDataOffset(blockOf(0, 0, 2, 1, {3, 0x0F00}), 0xFFFFFFFF)}),
         {{0, 0, 1, 3}, {0, 1, 1, 0x80}}, {}, blockList("#1", {"@0:0(2:1)0:0"})},
        {"pixelDataOffset 35: the three bytes left over are the first pixel bytes",
         digitizerFileOf({[] {
             // 35 - 32 leaves three bytes, too few for a 4-byte definition, so the pixels begin
             // with them. The six bytes are the pixels 5, 6 and 7, which is why the pixel list is
             // empty.
             TestBlock block = withPixelDataOffset(blockOf(0, 3, 3, 1, {}), 35);
             // The explicit length is needed because the literal starts with a zero byte, where a
             // plain conversion would stop.
             block.bytesBeforePixels = std::string("\x00\x05\x00\x06\x00\x07", 6);
             return block;
         }()}),
         {{3, 0, 1, 5}, {3, 1, 1, 6}, {3, 2, 1, 7}}, {}, blockList("#1", {"@0:3(3:1)0:0"})},
        {"pixelDataOffset 39: one definition, then three bytes that start the pixels",
         digitizerFileOf({[] {
             // 39 - 32 = 7 bytes: four for the definition of register 2, then three that already
             // belong to the pixels 5, 6 and 2.
             TestBlock block = withPixelDataOffset(blockOf(0, 3, 3, 1, {}, {{2, 0x0F00}}), 39);
             block.bytesBeforePixels = std::string("\x00\x05\x00\x06\x00\x02", 6);
             return block;
         }()}),
         {{3, 0, 1, 5}, {3, 1, 1, 6}, {3, 2, 1, 2}}, {{2, 0x0000F0}}, blockList("#1", {"@0:3(3:1)0:0"})},
        {"pixelDataOffset 40: two definitions, bits 0-3 red, 4-7 green, 8-11 blue",
         digitizerFileOf({blockOf(0, 0, 2, 1, {1, 2}, {{1, 0x000F}, {2, 0x0A50}})}), {{0, 0, 1, 1}, {0, 1, 1, 2}},
         {{1, 0xF00000}, {2, 0x0050A0}}, blockList("#1", {"@0:0(2:1)0:0"})},
        {"registers and pixels fold: 0x0105 is 0x85, 0x0200 and 0x0100 are 0x80, 0x00FF stays, 0x01FF is 0xFF",
         digitizerFileOf({blockOf(0, 0, 5, 1, {0x0200, 0x00FF, 0x0105, 0xFFFF, 0x0100},
                         {{0x0105, 0x0123}, {0x01FF, 0x0456}, {0x00FF, 0x0456}})}),
         {{0, 0, 1, 0x80}, {0, 1, 1, 0xFF}, {0, 2, 1, 0x85}, {0, 3, 1, 0xFF}, {0, 4, 1, 0x80}},
         {{0x85, 0x302010}, {0xFF, 0x605040}}, blockList("#1", {"@0:0(5:1)0:0"})},
        {"colour 0xFFFF defines nothing, not even over another block's definition",
         digitizerFileOf({blockOf(0, 0, 0, 0, {}, {{5, 0x0F00}}),
                          blockOf(0, 0, 0, 0, {}, {{5, 0xFFFF}, {0x20, 0xFFFF}})}),
         {}, {{5, 0x0000F0}}, blockList("#2", {"@0:0(0:0)0:0", "@0:0(0:0)0:0"})},
        {"x 300, width 40 runs on into the next row; each block row starts at x again", digitizerFileOf({twoRows()}),
         {{5, 300, 20, 0x11}, {6, 0, 20, 0x11}, {6, 300, 20, 0x22}, {7, 0, 20, 0x22}}, {},
         blockList("#1", {"@300:5(40:2)0:0"})},
        {"where blocks overlap the later one wins",
         digitizerFileOf({solidBlock(0, 0, 4, 2, 0x10), solidBlock(2, 1, 4, 2, 0x20)}),
         {{0, 0, 4, 0x10}, {1, 0, 2, 0x10}, {1, 2, 4, 0x20}, {2, 2, 4, 0x20}}, {},
         blockList("#2", {"@0:0(4:2)0:0", "@2:1(4:2)0:0"})},
        {"width 0 or height 0 reads no pixels, but the definitions still count",
         digitizerFileOf({blockOf(9, 9, 0, 5, {}, {{1, 0x0F0F}}), blockOf(9, 9, 5, 0, {}, {{0x21, 0x00F0}}),
                 blockOf(0, 0, 2, 1, {1, 0x21})}),
         {{0, 0, 1, 1}, {0, 1, 1, 0x21}}, {{1, 0xF000F0}, {0x21, 0x00F000}},
         blockList("#3", {"@9:9(0:5)0:0", "@9:9(5:0)0:0", "@0:0(2:1)0:0"})},
        {"firstBlockOffset 0 reads the header as the first descriptor", headerAsFirstBlock(),
         {{1, 10, 1, 7}, {1, 11, 1, 8}, {1, 12, 1, 9}}, {}, "#1\r\n@10:1(3:1)0:0\r\nDIGITIZER 3 Ver2\r\n"},
        {"a header of 32 bytes is enough when its signature is whole", shortHeader(), {{0, 0, 2, 4}}, {},
         blockList("#1", {"@0:0(2:1)0:0"})},
        {"pixels past the Canvas's last byte are read and dropped; rows wrap modulo 65536",
         digitizerFileOf({solidBlock(318, 222, 4, 4, 0x31), solidBlock(0, 0xFFFF, 3, 2, 0x32),
                          solidBlock(0, 300, 2, 2, 0x33), solidBlock(5, 5, 1, 1, 0x34)}),
         {{222, 318, 2, 0x31}, {223, 0, 2, 0x31}, {223, 318, 2, 0x31}, {0, 0, 3, 0x32}, {5, 5, 1, 0x34}}, {},
         blockList("#4", {"@318:222(4:4)0:0", "@0:65535(3:2)0:0", "@0:300(2:2)0:0", "@5:5(1:1)0:0"})},
        {"x 0xFFFF is a linear offset inside the Canvas and wraps to column 0; it lists as 65535",
         digitizerFileOf({blockOf(0xFFFF, 0, 2, 1, {0x41, 0x42})}), {{204, 255, 1, 0x41}, {0, 0, 1, 0x42}}, {},
         blockList("#1", {"@65535:0(2:1)0:0"})},
    };
    for (const ConversionCase& row : kCases) {
        SCOPED_TRACE(row.why);
        Outcome outcome = convert(row.input);
        EXPECT_EQ(outcome.run.exitStatus, 0);
        // A successful run prints the banner and nothing more.
        EXPECT_EQ(outcome.run.standardError, bannerText());
        expectPicture(outcome.picture, canvasWith(row.paints), colorMapWith(row.colors));
        EXPECT_EQ(outcome.blockList, row.blockList);
        EXPECT_FALSE(outcome.scratchExists);
    }
}

// The single block is valid, so the signature alone decides whether the file is refused.
TestDigitizer withSignature(const std::string& signature) {
    TestDigitizer file;
    file.signature = signature;
    file.blocks = {solidBlock(0, 0, 1, 1, 1)};
    return file;
}

// A length beyond the end returns the bytes whole.
std::string cutTo(const std::string& bytes, std::size_t length) { return bytes.substr(0, length); }

// Three blocks behind a 256-byte header: 32 + 4 + 4, then 32 + 8 + 8, then 32 + 2 bytes.
std::string threeBlocks(std::uint16_t blockCount) {
    TestDigitizer file;
    file.blockCount = blockCount;
    // The blocks start at 256, 296 and 344, and the file ends at 378. The second has its
    // definitions at 328 and its pixels at 336, in rows of four bytes, so a cut at 339 splits a
    // value and one at 340 falls between the rows.
    file.blocks = {blockOf(0, 0, 2, 1, {1, 1}, {{1, 0x0F00}}), blockOf(0, 1, 2, 2, {2, 2, 2, 2}, {{2, 0x00F0}, {3, 1}}),
                   blockOf(0, 3, 1, 1, {3})};
    return buildDigitizerFile(file);
}

struct FailureCase {
    const char* why;
    std::string input;
    std::string digitizerName;
    std::string message;
    std::string blockList;  // what the run leaves in the block list
};

TEST(Conversion, StopsOnBadInput) {
    const std::string kNotDigitizer = "'./Scan.DIG' is not digitizer file.\n";
    const std::string kTruncated = "'./Scan.DIG' is truncated.\n";
    const std::string kConflict = "Color palette error.\n";
    const std::string kFirst = "@0:0(2:1)0:0";
    const std::string kSecond = "@0:1(2:2)0:0";
    const std::string kThird = "@0:3(1:1)0:0";
    // An entry is expected once its descriptor has been read, even if the run stops in that
    // block's definitions or pixels, while the count line shows the announced number. In the first
    // conflict row, 0x0ABC and 0x1ABC differ only in bits 12-15 and still clash. In the second,
    // 0x0185 folds to 0x85 and meets 0x0085 two blocks later, while 0x0086 is another register.
    const FailureCase kCases[] = {
        {"Ver1 is another format", buildDigitizerFile(withSignature("DIGITIZER 3 Ver1")), "./Scan.DIG",
         kNotDigitizer, ""},
        {"the signature is compared case for case", buildDigitizerFile(withSignature("digitizer 3 Ver2")),
         "./Scan.DIG", kNotDigitizer, ""},
        {"a file of 31 bytes cannot hold the signature", cutTo(buildDigitizerFile(withSignature("DIGITIZER 3 Ver2")), 31),
         "./Scan.DIG", kNotDigitizer, ""},
        {"an empty file", "", "./Scan.DIG", kNotDigitizer, ""},
        {"the name is shown as typed", buildDigitizerFile(withSignature("DIGITIZER 3 VER2")), "scan.dig",
         "'scan.dig' is not digitizer file.\n", ""},
        {"truncated inside the second descriptor: no entry for it", cutTo(threeBlocks(3), 256 + 40 + 20),
         "./Scan.DIG", kTruncated, blockList("#3", {kFirst})},
        {"truncated inside a definition: the block's entry stays", cutTo(threeBlocks(3), 256 + 40 + 32 + 6),
         "./Scan.DIG", kTruncated, blockList("#3", {kFirst, kSecond})},
        {"truncated inside a pixel row, half a value left", cutTo(threeBlocks(3), 256 + 40 + 40 + 3), "./Scan.DIG",
         kTruncated, blockList("#3", {kFirst, kSecond})},
        {"truncated between the rows of a block", cutTo(threeBlocks(3), 256 + 40 + 40 + 4), "./Scan.DIG",
         kTruncated, blockList("#3", {kFirst, kSecond})},
        {"blockCount announces more blocks than the file holds", threeBlocks(5), "./Scan.DIG", kTruncated,
         blockList("#5", {kFirst, kSecond, kThird})},
        {"blockCount 0xFFFF counts unsigned", threeBlocks(0xFFFF), "./Scan.DIG", kTruncated,
         blockList("#65535", {kFirst, kSecond, kThird})},
        {"firstBlockOffset points past the end", cutTo(threeBlocks(3), 256), "./Scan.DIG", kTruncated, "#3\r\n"},
        {"a conflict within one block; bits 12-15 count",
         digitizerFileOf({blockOf(0, 0, 0, 0, {}, {{7, 0x0ABC}, {7, 0x1ABC}}), solidBlock(0, 0, 1, 1, 1)}), "in.dig",
         kConflict, blockList("#2", {"@0:0(0:0)0:0"})},
        {"a conflict in the third block with a register of the first, folded",
         digitizerFileOf({blockOf(0, 0, 0, 0, {}, {{0x0185, 0x0123}}), blockOf(1, 0, 0, 0, {}, {{0x0086, 0x0123}}),
                 blockOf(2, 0, 0, 0, {}, {{0x0085, 0x0124}}), solidBlock(0, 0, 1, 1, 1)}),
         "in.dig", kConflict, blockList("#4", {"@0:0(0:0)0:0", "@1:0(0:0)0:0", "@2:0(0:0)0:0"})},
    };
    for (const FailureCase& row : kCases) {
        SCOPED_TRACE(row.why);
        Outcome outcome = convert(row.input, row.digitizerName);
        EXPECT_EQ(outcome.run.exitStatus, 1);
        EXPECT_EQ(outcome.run.standardError, bannerText() + consoleText(row.message));
        // Checked apart from the contents: after a refused signature the list must be there but
        // empty.
        EXPECT_TRUE(outcome.blockListExists);
        EXPECT_EQ(outcome.blockList, row.blockList);
        // A failed run leaves no picture, not even a partial one, however many blocks came before
        // the stop.
        EXPECT_FALSE(outcome.pictureExists);
        EXPECT_FALSE(outcome.scratchExists);
    }
}

// Every prefix of a good file is refused, and the block list holds exactly the
// entries whose descriptors lie whole in the prefix.
TEST(Conversion, EveryShorterPrefixIsRefused) {
    TestDigitizer file;
    file.headerBytes = 32;
    file.firstBlockOffset = 32;
    file.blocks = {blockOf(1, 0, 2, 1, {1, 2}, {{1, 0x0F00}}), blockOf(2, 1, 1, 2, {3, 4}, {{3, 0x00F0}})};
    const std::string whole = buildDigitizerFile(file);
    // Header, then descriptor, one definition and two pixels: the second block starts at 72, and
    // the file is 112 bytes long.
    const std::size_t secondBlockStart = 32 + 32 + 4 + 4;
    // Guards the sums used in the loop; if the built layout differed, the expected entries below
    // would be tied to the wrong lengths.
    ASSERT_EQ(whole.size(), secondBlockStart + 32 + 4 + 4);

    ScratchDirectory dir;
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("first " + std::to_string(length) + " bytes");
        dir.writeFile("in.dig", whole.substr(0, length));
        // The directory is shared by all lengths, so the block list of the run before is still
        // there. "/y" avoids the overwrite question, and the list must be replaced each time.
        RunResult result = runQuorbex(dir.path(), {"/y", "in.dig", "pic"});
        EXPECT_EQ(result.exitStatus, 1);
        // Stays empty below 32 bytes, where the signature is incomplete and not even the count
        // line is written.
        std::string expectedList;
        if (length < 32) {
            EXPECT_EQ(result.standardError, bannerText() + consoleText("'in.dig' is not digitizer file.\n"));
        } else {
            EXPECT_EQ(result.standardError, bannerText() + consoleText("'in.dig' is truncated.\n"));
            std::vector<std::string> entries;
            // The first entry appears from length 64 and the second from 104, the points where
            // their descriptors are complete. At 63 bytes only "#2" is listed.
            if (length >= 32 + 32) entries.push_back("@1:0(2:1)0:0");
            if (length >= secondBlockStart + 32) entries.push_back("@2:1(1:2)0:0");
            expectedList = blockList("#2", entries);
        }
        EXPECT_EQ(dir.readFile("pic.dbl"), expectedList);
        EXPECT_FALSE(dir.exists("pic.lbm"));
    }
    // Shows that the refusals came from the cuts and not from the file itself. It has to run last,
    // because it leaves a picture in the shared directory that the loop expects to be absent.
    dir.writeFile("in.dig", whole);
    EXPECT_EQ(runQuorbex(dir.path(), {"/y", "in.dig", "pic"}).exitStatus, 0) << "the whole file converts";
}

}  // namespace
