// The picture the real binary writes: checked byte for byte, read back by an
// independent ILBM reader, and what stays on disk when writing it fails.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// Runs the converter in a new directory for each case and compares its exit status, its standard
// error and the files it leaves with values worked out here. One known scan feeds every case: it
// is built as digitizer bytes, as a canvas of indices and as a colour map, and the last two give
// the expected picture. The success cases compare the picture whole or send it through an outside
// decoder. The failure cases block one output and look at what the others hold. They depend on the
// converter completing its scratch file before it opens the picture.
constexpr int kWidth = 320;
constexpr int kHeight = 224;
const std::string kOldPicture = "an older picture that must survive";

// A digitizer file that fills the whole canvas with every index and gives
// every register its own colour, so that a misplaced bit changes a colour.
struct KnownScan {
    std::string digitizerFile;
    // One index per pixel, row by row: the pixel at column c of row r is at r * 320 + c.
    std::vector<std::uint8_t> canvas;
    // Indexed by register, as 0xRRGGBB; a component is a multiple of 16, so 240 is the highest.
    std::array<std::uint32_t, 256> colorMap;
};

// The scan is built on the first call and then shared by reference among the tests, so it has to
// stay constant.
const KnownScan& knownScan() {
    static const KnownScan scan = [] {
        KnownScan s;
        TestBlock block;
        block.width = kWidth;
        block.height = kHeight;
        for (int i = 0; i < 256; ++i) {
            // Green and blue name the register; red varies as well.
            auto red = static_cast<std::uint16_t>((i * 5) & 0xF);
            auto green = static_cast<std::uint16_t>(i >> 4);
            auto blue = static_cast<std::uint16_t>(i & 0xF);
            block.definitions.push_back(
                {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(blue << 8 | green << 4 | red)});
            // Register 33 has red 165 & 15 = 5, green 2 and blue 1: the file holds the word 0x125,
            // and the picture has to show 0x502010.
            s.colorMap[i] = static_cast<std::uint32_t>(red * 16) << 16 | (green * 16) << 8 | blue * 16;
        }
        for (int row = 0; row < kHeight; ++row) {
            for (int column = 0; column < kWidth; ++column) {
                // The cast keeps the sum modulo 256: column 100 of row 10 gives 370, stored as
                // 114. Since 3 is odd, 256 neighbouring columns hit each index once, so a single
                // row already uses them all.
                auto index = static_cast<std::uint8_t>(column * 3 + row * 7);
                block.pixels.push_back(index);
                // The same value goes into the input block and the expected canvas, so the two
                // cannot drift apart.
                s.canvas.push_back(index);
            }
        }
        TestDigitizer file;
        file.blocks.push_back(block);
        s.digitizerFile = buildDigitizerFile(file);
        return s;
    }();
    return scan;
}

const std::string& expectedKnownPicture() {
    static const std::string picture = expectedPicture(knownScan().canvas, knownScan().colorMap);
    return picture;
}

// The scratch form is the picture without its first 8 bytes, the IFF "FORM" tag and its length:
// 72,504 - 8 = 72,496 bytes.
std::string expectedKnownScratch() { return expectedKnownPicture().substr(8); }

// The size test comes first because a longer string cannot be a prefix. An empty part counts as
// one, so output cut off before its first byte still matches.
bool isPrefixOf(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The size is checked apart from the contents, so a truncated picture shows up as such as well as
// through its first difference.
TEST(Picture, ConvertedPictureHasExactlyTheExpectedBytes) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    RunResult result = runQuorbex(dir.path(), {"in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, bannerText());
    std::string picture = dir.readFile("pic.lbm");
    EXPECT_EQ(picture.size(), kPictureBytes);
    EXPECT_EQ(describeDifference(picture, expectedKnownPicture()), "none");
    EXPECT_FALSE(dir.exists(kScratchName));
}

TEST(Picture, ExistingScratchFileIsOverwrittenAndRemoved) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    // Longer than the scratch form, so that an open without truncation would show.
    dir.writeFile(kScratchName, std::string(100000, 'x'));
    RunResult result = runQuorbex(dir.path(), {"in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, bannerText());
    EXPECT_EQ(describeDifference(dir.readFile("pic.lbm"), expectedKnownPicture()), "none");
    EXPECT_FALSE(dir.exists(kScratchName));
}

// --- An independent reader --------------------------------------------------

struct Ppm {
    int width = 0;
    int height = 0;
    int maxValue = 0;
    std::string pixels;  // red, green, blue per pixel
};

// Reads a binary PPM: "P6", width, height, maximum, one white space, samples.
bool parsePpm(const std::string& bytes, Ppm& ppm) {
    std::size_t at = 0;
    // Advances the shared position past white space and '#' comments, then reads decimal digits.
    // It stops on the first byte after the number, which the final substr below relies on, and
    // returns false at the end of the input or on a non-digit.
    auto nextNumber = [&](int& value) {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(static_cast<unsigned char>(bytes[at]))) {
                ++at;
            } else {
                break;
            }
        }
        if (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at]))) return false;
        value = 0;
        while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at]))) {
            value = value * 10 + (bytes[at++] - '0');
        }
        return true;
    };
    if (bytes.compare(0, 2, "P6") != 0) return false;
    at = 2;
    if (!nextNumber(ppm.width) || !nextNumber(ppm.height) || !nextNumber(ppm.maxValue)) return false;
    if (at >= bytes.size()) return false;
    // Here the position is on the single separator after the maximum. Just that one byte is
    // skipped, since a sample may itself have the value of a white space or a '#'. The check above
    // keeps at + 1 within the string, so substr cannot throw.
    ppm.pixels = bytes.substr(at + 1);
    return true;
}

TEST(Picture, IndependentReaderSeesEveryPixelInItsColour) {
    const std::string reader = QUORBEX_ILBMTOPPM;
    QUORBEX_NEEDS(canRun(reader), "ilbmtoppm (netpbm)");
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    RunResult result = runQuorbex(dir.path(), {"/d", "in.dig", "pic"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    // The quotes stop the shell from splitting paths at spaces. The decoder's standard error goes
    // to a file of its own, so that it stays out of the pixels and can be quoted if decoding
    // fails.
    std::string command = "'" + reader + "' '" + dir.pathOf("pic.lbm") + "' 2>'" + dir.pathOf("reader.err") + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string output;
    char buffer[4096];
    // The pipe is drained before pclose: the image is 320 * 224 * 3 = 215,040 bytes plus a header,
    // and closing early could break off the decoder while it still writes.
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code, so WEXITSTATUS has a meaning only once
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "ilbmtoppm refused the picture: " << dir.readFile("reader.err");

    Ppm ppm;
    ASSERT_TRUE(parsePpm(output, ppm)) << "not a binary PPM";
    ASSERT_EQ(ppm.width, kWidth);
    ASSERT_EQ(ppm.height, kHeight) << "all 224 rows, although the page is 200 high";
    ASSERT_EQ(ppm.maxValue, 255);
    // Must be fatal: the loop below reads three bytes for each pixel without further bounds
    // checks.
    ASSERT_EQ(ppm.pixels.size(), static_cast<std::size_t>(kWidth) * kHeight * 3);

    int wrongPixels = 0;
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            std::size_t at = (static_cast<std::size_t>(row) * kWidth + column) * 3;
            // Each char passes through uint8_t first. Where char is signed, a sample of 0xF0 would
            // otherwise widen to 0xFFFFFFF0 and spoil the higher components.
            std::uint32_t seen = static_cast<std::uint32_t>(static_cast<std::uint8_t>(ppm.pixels[at])) << 16 |
                                 static_cast<std::uint32_t>(static_cast<std::uint8_t>(ppm.pixels[at + 1])) << 8 |
                                 static_cast<std::uint8_t>(ppm.pixels[at + 2]);
            std::uint8_t index = knownScan().canvas[static_cast<std::size_t>(row) * kWidth + column];
            // The count rises only on a mismatch, because && skips the increment otherwise. All
            // mismatches are counted, but just the first five are printed.
            if (seen != knownScan().colorMap[index] && ++wrongPixels <= 5) {
                ADD_FAILURE() << "pixel (" << column << ", " << row << ") of index " << int(index) << ": got "
                              << std::hex << seen << ", want " << knownScan().colorMap[index];
            }
        }
    }
    EXPECT_EQ(wrongPixels, 0);
}

// --- Failures while writing -------------------------------------------------

TEST(PictureFailure, ScratchNameIsADirectory) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    dir.writeFile("pic.lbm", kOldPicture);
    // A directory cannot be opened for writing, so the run stops at its first output, before it
    // reaches the old picture.
    dir.makeDirectory(kScratchName);
    RunResult result = runQuorbex(dir.path(), {"/y", "/d", "in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, bannerText() + consoleText("Can not open temporary file.\n"));
    EXPECT_EQ(dir.readFile("pic.lbm"), kOldPicture) << "the picture is created only after the scratch file";
}

// The counterpart of the case above: the scratch file can be made, and the run fails at the next
// stage, when it opens the picture.
TEST(PictureFailure, PictureNameIsADirectory) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    dir.makeDirectory("pic.lbm");
    RunResult result = runQuorbex(dir.path(), {"/y", "/d", "in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, bannerText() + consoleText("Can not open 'pic.lbm'.\n"));
    EXPECT_EQ(describeDifference(dir.readFile(kScratchName), expectedKnownScratch()), "none")
        << "the complete scratch file stays";
}

struct LimitCase {
    // In bytes, applied to each file the run writes, not to their sum.
    long long limit;
    // Chooses which of two end states the test expects; true from a limit of 72,496 upwards.
    bool scratchCompletes;
    const char* why;
};

// One limit covers both files, the 72,496-byte scratch file and the 72,504-byte picture.
const LimitCase kLimitCases[] = {
    {1000, false, "the scratch file fails early"},
    {72495, false, "only the scratch file's last byte fails, on its last flush"},
    {72496, true, "the scratch file just fits; the picture fails while copying"},
    {72503, true, "only the picture's last byte fails, on its last flush"},
};

// The limits sit on both sides of each file's last byte, so a write error that shows up only when
// buffered data is flushed has to be reported like an early one.
TEST(PictureFailure, WritesBeyondAFileSizeLimitAreDiskFull) {
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(std::string(c.why) + ", limit " + std::to_string(c.limit));
        ScratchDirectory dir;
        dir.writeFile("in.dig", knownScan().digitizerFile);
        dir.writeFile("pic.lbm", kOldPicture);
        RunRequest request;
        request.arguments = {"/y", "/d", "in.dig", "pic"};
        request.fileSizeLimit = c.limit;
        RunResult result = runQuorbex(dir.path(), request);
        // Going past the limit raises SIGXFSZ, which kills a process by default. A zero here shows
        // that the run ended by itself and could report the error.
        EXPECT_EQ(result.signal, 0) << "SIGXFSZ is ignored; the failed write must be seen";
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, bannerText() + consoleText("Disk full.\n"));

        std::string scratch = dir.readFile(kScratchName);
        std::string picture = dir.readFile("pic.lbm");
        EXPECT_TRUE(dir.exists(kScratchName)) << "a failed run leaves the scratch file";
        // Once the scratch file is complete the picture has been opened, so its old contents are
        // gone and a partial new one remains. Otherwise the run stopped earlier and the old
        // picture must be whole.
        if (c.scratchCompletes) {
            EXPECT_EQ(describeDifference(scratch, expectedKnownScratch()), "none");
            EXPECT_LT(picture.size(), kPictureBytes);
            EXPECT_TRUE(isPrefixOf(picture, expectedKnownPicture())) << "the picture as far as it got";
        } else {
            EXPECT_LT(scratch.size(), kScratchBytes);
            EXPECT_TRUE(isPrefixOf(scratch, expectedKnownScratch())) << "the scratch file as far as it got";
            EXPECT_EQ(picture, kOldPicture) << "the old picture is untouched";
        }
    }
}

// The upper neighbour of the 72,503 case: one more byte and the run has to succeed, which shows
// that the failures above come from the limit alone.
TEST(PictureFailure, LimitOfExactlyThePictureSizeIsEnough) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", knownScan().digitizerFile);
    RunRequest request;
    request.arguments = {"/d", "in.dig", "pic"};
    request.fileSizeLimit = static_cast<long long>(kPictureBytes);
    RunResult result = runQuorbex(dir.path(), request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, bannerText());
    EXPECT_EQ(describeDifference(dir.readFile("pic.lbm"), expectedKnownPicture()), "none");
}

}  // namespace

namespace {

struct ScratchCollisionCase {
    const char* digitizerName;
    const char* pictureName;
    // The text tells the two stages apart: the first case stops at the scratch file, the second at
    // the picture.
    const char* message;
    const char* why;
};

const ScratchCollisionCase kScratchCollisionCases[] = {
    {"quorbex.$$$", "pic", "Can not open temporary file.\n", "the scratch file would overwrite the input"},
    {"in.dig", "quorbex.$$$", "Can not open 'quorbex.$$$'.\n",
     "the picture would empty the scratch file and then be removed with it"},
};

// Both cases give one of the user's names the scratch file's own name. The run must refuse with
// status 1 and leave the input's bytes as they were.
TEST(PictureFailure, ScratchFileNeverTakesAUsersFile) {
    for (const ScratchCollisionCase& c : kScratchCollisionCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        dir.writeFile(c.digitizerName, knownScan().digitizerFile);
        RunResult result = runQuorbex(dir.path(), {"/y", "/d", c.digitizerName, c.pictureName});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(c.message));
        EXPECT_EQ(dir.readFile(c.digitizerName), knownScan().digitizerFile) << "the input is never changed";
    }
}

}  // namespace
