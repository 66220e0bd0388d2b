// The PNG library: indexed and RGB pictures read back by python3-pil, the
// whole-PNG check against cut and damaged files, and files placed whole or
// not at all, also when the disk refuses a write part-way.
#include <gtest/gtest.h>

#include <cerrno>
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
        // With the picture 320 wide, column >> 5 runs from 0 to 9 and disturbs the pattern every
        // 32 columns. Row 1, column 40 gives (280 + 13) ^ 1 = 292, and the cast keeps the low
        // byte, 36.
        for (int column = 0; column < kCanvasWidth; ++column) {
            std::uint8_t index = static_cast<std::uint8_t>((column * 7 + row * 13) ^ (column >> 5));
            pixels.pixels[row * kCanvasWidth + column] = index;
        }
    }
    // Red equals the index, so no two entries match and a swapped or shifted palette shows up;
    // entry 3 is (3, 252, 89).
    for (int i = 0; i < kRegisterCount; ++i) {
        colors.entries[i] = Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                static_cast<std::uint8_t>(i ^ 0x5A)};
    }
}

// Bytes that do not compress, so that a small file size limit is met part-way.
std::vector<std::uint8_t> noise(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // The fixed start makes the bytes the same on each call, so a caller may compare against them
    // and a failure can be repeated.
    std::uint32_t state = 12345;
    for (std::uint8_t& byte : bytes) {
        // A linear congruential step in unsigned arithmetic, where wrapping at 2^32 is defined.
        // The byte is taken from the top because the low bits of such a generator repeat after
        // short periods.
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// Runs write on a new file at path; the failure it gave, or "".
std::string writeThrough(const std::string& path, const std::function<bool(int, std::string&)>& write) {
    // The file exists and is empty before the callback runs, so a writer that refuses leaves an
    // empty file behind. The "open: " prefix keeps a failure here apart from the writer's own,
    // which gets "failed: ".
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::string("open: ") + std::strerror(errno);
    std::string failure;
    bool written = write(fd, failure);
    close(fd);
    return written ? "" : "failed: " + failure;
}

// One expected header field, given as an absolute offset into the file. Four-byte values are
// compared as big-endian numbers, the byte order PNG uses.
struct HeaderByte {
    std::size_t offset;
    std::uint32_t value;
    int width;  // 1 or 4 bytes
    const char* why;
};

void expectHeaderBytes(const std::string& png, const std::vector<HeaderByte>& fields) {
    for (const HeaderByte& field : fields) {
        SCOPED_TRACE(std::string(field.why) + " at offset " + std::to_string(field.offset));
        // The cast to an unsigned byte keeps a char of 0x80 or more from being sign-extended into
        // a huge number. at() throws on a file that is too short instead of reading past its end.
        std::uint32_t value = field.width == 4 ? readBE32At(png, field.offset)
                                               : static_cast<std::uint8_t>(png.at(field.offset));
        EXPECT_EQ(value, field.value);
    }
}

TEST(IndexedPng, HoldsTheColourMapAndEveryIndexExactly) {
    QUORBEX_NEEDS(pngDecoderAvailable(), "python3-pil");
    auto pixels = std::make_unique<Canvas>();
    ColorMap colors;
    fillPicture(*pixels, colors);
    ScratchDirectory dir;
    ASSERT_EQ(writeThrough(dir.pathOf("pic.png"),
                           [&](int fd, std::string& failure) { return writeIndexedPng(fd, *pixels, colors, failure); }),
              "");
    // The offsets follow from the 8-byte signature and the chunk's 4-byte length and 4-byte type,
    // which put the IHDR data at 16. Its 13 data bytes and 4-byte CRC end at 33, where the next
    // chunk's length begins: 3 * 256 = 768.
    expectHeaderBytes(dir.readFile("pic.png"), {
                                                   {16, 320, 4, "IHDR width"},
                                                   {20, 224, 4, "IHDR height"},
                                                   {24, 8, 1, "bit depth"},
                                                   {25, 3, 1, "colour type: indexed"},
                                                   {28, 0, 1, "not interlaced"},
                                                   {33, 768, 4, "PLTE right behind IHDR, 256 entries"},
                                               });

    DecodedPng decoded = decodePng(dir.pathOf("pic.png"));
    ASSERT_EQ(decoded.failure, "");
    EXPECT_EQ(decoded.mode, "P");
    ASSERT_EQ(decoded.width, kCanvasWidth);
    ASSERT_EQ(decoded.height, kCanvasHeight);
    // The size checks here and on the pixels are fatal because the loops behind them index by the
    // expected counts and would run past a shorter vector.
    ASSERT_EQ(decoded.palette.size(), 3u * kRegisterCount);
    for (int i = 0; i < kRegisterCount; ++i) {
        const Rgb& entry = colors.entries[i];
        EXPECT_TRUE(decoded.palette[3 * i] == entry.red && decoded.palette[3 * i + 1] == entry.green &&
                    decoded.palette[3 * i + 2] == entry.blue)
            << "palette entry " << i;
    }
    ASSERT_EQ(decoded.pixels.size(), kCanvasBytes);
    int wrong = 0;
    for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
        // The short circuit counts mismatches alone, and after five of them the rest go
        // unreported, so a wholly wrong picture doesn't flood the log with one line per pixel.
        if (decoded.pixels[i] != pixels->pixels[i] && ++wrong <= 5) {
            ADD_FAILURE() << "row " << i / kCanvasWidth << ", column " << i % kCanvasWidth << " has index "
                          << int{decoded.pixels[i]} << ", not " << int{pixels->pixels[i]};
        }
    }
}

// Dimensions in pixels; the test makes three bytes for each, so 3 by 2 is 18 bytes in rows of 9.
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

TEST(RgbPng, HoldsEveryPixelAtAnySize) {
    QUORBEX_NEEDS(pngDecoderAvailable(), "python3-pil");
    for (const RgbSize& size : kRgbSizes) {
        SCOPED_TRACE(size.why);
        std::vector<std::uint8_t> rgb = noise(3u * size.width * size.height);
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
        // Compared as one vector, so a wrong length fails as well as a wrong byte.
        EXPECT_TRUE(decoded.pixels == rgb) << "the pixels differ";
    }
}

TEST(RgbPng, AnImageLibpngRefusesWritesNothingAndSaysWhy) {
    ScratchDirectory dir;
    std::uint8_t pixel[3] = {1, 2, 3};
    // A width of 0 is what libpng rejects. The error has to come back as a returned failure with
    // text, and the file that writeThrough created must still be empty, without so much as a
    // signature.
    std::string outcome = writeThrough(
        dir.pathOf("pic.png"), [&](int fd, std::string& failure) { return writeRgbPng(fd, pixel, 0, 1, failure); });
    EXPECT_NE(outcome.find("failed: Invalid IHDR"), std::string::npos) << "libpng's own words: " << outcome;
    EXPECT_EQ(dir.readFile("pic.png"), "");
}

// CRC-32 bit by bit, apart from the library's, to build chunks with.
std::uint32_t crc32Of(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // Going through unsigned char matters: a negative char would be widened with ones and spoil
    // the upper bits of the register.
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The mask 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
        // reflected polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Lays out a chunk as length, type, data and CRC. The length counts the data alone while the CRC
// covers type and data. An empty IEND thus takes 12 bytes: four zeros, the type, then AE 42 60 82.
std::string chunk(const std::string& type, const std::string& data) {
    std::string bytes;
    // Most significant byte first; 20 bytes of data give 00 00 00 14.
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(data.size() >> shift);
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
    // Everything is written before anyone reads, so the bytes must fit into the pipe's buffer;
    // keep the pictures used here small.
    EXPECT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << "a pipe too small";
    // The write end has to be closed before the check, or a reader looking for the end of the file
    // would wait forever.
    close(ends[1]);
    bool whole = isWholePng(ends[0]);
    close(ends[0]);
    return whole;
}

// A small PNG of the library's: signature, IHDR, IDAT, IEND.
std::string smallPng() {
    ScratchDirectory dir;
    std::vector<std::uint8_t> rgb = noise(3 * 4 * 3);
    EXPECT_EQ(writeThrough(dir.pathOf("small.png"),
                           [&](int fd, std::string& failure) { return writeRgbPng(fd, rgb.data(), 4, 3, failure); }),
              "");
    return dir.readFile("small.png");
}

constexpr std::size_t kSignatureBytes = 8;
// Length 4, type 4, data 13 and CRC 4.
constexpr std::size_t kIhdrChunkBytes = 25;

TEST(WholePng, TheWriterMakesOneAndEveryCutOrChangedByteUndoesIt) {
    const std::string png = smallPng();
    ASSERT_GT(png.size(), kSignatureBytes + kIhdrChunkBytes);
    EXPECT_TRUE(isWholePngBytes(png));
    // Starts with the empty file and stops one byte short of the whole one.
    for (std::size_t size = 0; size < png.size(); ++size) {
        EXPECT_FALSE(isWholePngBytes(png.substr(0, size))) << "cut to " << size << " bytes";
    }
    for (std::size_t offset = 0; offset < png.size(); ++offset) {
        std::string changed = png;
        // Flipping one bit guarantees a different byte. In a length field, which no CRC covers, it
        // moves the expected end of the chunk: IHDR's 13 becomes 45.
        changed[offset] = static_cast<char>(changed[offset] ^ 0x20);
        EXPECT_FALSE(isWholePngBytes(changed)) << "byte " << offset << " changed";
    }
}

TEST(WholePng, ChunksInTheirPlaces) {
    const std::string png = smallPng();
    const std::string signature = png.substr(0, kSignatureBytes);
    const std::string ihdr = png.substr(kSignatureBytes, kIhdrChunkBytes);
    const std::string rest = png.substr(kSignatureBytes + kIhdrChunkBytes);
    // The explicit count of 20 is needed because the keyword ends in a NUL, where a plain literal
    // would be cut: 7 + 1 + 12 bytes.
    const std::string text = chunk("tEXt", std::string("Comment\0made by hand", 20));
    const std::string iend = chunk("IEND", "");
    struct Case {
        std::string bytes;
        bool whole;
        const char* why;
    };
    // The added chunks carry correct CRCs, so a refusal must come from their order, number or
    // content. Taking 12 bytes off rest removes the IEND chunk and leaves the image data.
    const Case cases[] = {
        {signature + ihdr + text + rest, true, "an ancillary chunk of another writer behind IHDR"},
        {signature + text + ihdr + rest, false, "a chunk ahead of IHDR"},
        {signature + ihdr + ihdr + rest, false, "a second IHDR"},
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

TEST(WholePng, APngOfAnotherWriterIsWhole) {
    QUORBEX_NEEDS(pngDecoderAvailable(), "python3-pil");
    ScratchDirectory dir;
    ASSERT_TRUE(writeOtherWritersPng(dir.pathOf("other.png")));
    int fd = open(dir.pathOf("other.png").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isWholePng(fd));
    close(fd);
}

// What stands under the name out.png before the placing. LinkOutside is a symbolic link to a file
// in a second scratch directory.
enum class Before { Nothing, OldFile, Directory, LinkOutside };

// One starting state, the picture to place and the expected result. refusedByLibpng takes effect
// for RGB pictures alone, where it turns the width into 0.
struct PlaceCase {
    const char* why;
    Before before;
    bool indexed;
    bool refusedByLibpng;
    // In bytes. 200 is far below the noise pictures, 12288 bytes for the RGB one, so the limit
    // strikes in the middle of writing.
    long long fileSizeLimit;  // -1: none
    bool placed;
};

const PlaceCase kPlaceCases[] = {
    {"a new file", Before::Nothing, false, false, -1, true},
    {"over an old file", Before::OldFile, false, false, -1, true},
    {"an indexed picture over an old file", Before::OldFile, true, false, -1, true},
    {"over a link: the link is replaced, its target left alone", Before::LinkOutside, false, false, -1, true},
    {"the disk full part-way: the old file stays", Before::OldFile, false, false, 200, false},
    {"the disk full part-way, nothing there before", Before::Nothing, true, false, 200, false},
    {"a picture libpng refuses", Before::OldFile, false, true, -1, false},
    {"a directory in the way", Before::Directory, false, false, -1, false},
};

const char kOldBytes[] = "the old picture";

// The placing runs in a child, so that a file size limit stays its own:
// status 0 placed, 1 failed with a reason, 2 failed without one.
int placeInChild(const std::string& directoryPath, const PlaceCase& c) {
    pid_t child = fork();
    if (child != 0) {
        int status = 0;
        // A signal may interrupt the wait, which is then simply repeated. A child killed by a
        // signal is reported as 128 plus its number, clear of the child's own statuses 0 to 3.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (c.fileSizeLimit >= 0) {
        // Past the limit the kernel sends SIGXFSZ, which would kill the child. Ignored, it lets
        // write fail with EFBIG, so the placing code sees an ordinary write error.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {static_cast<rlim_t>(c.fileSizeLimit), static_cast<rlim_t>(c.fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    int directory = open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) _exit(3);
    std::string failure;
    bool placed = false;
    if (c.indexed) {
        // Static storage keeps the large canvas off the child's stack.
        static Canvas pixels;
        std::vector<std::uint8_t> indices = noise(kCanvasBytes);
        std::memcpy(pixels.pixels, indices.data(), kCanvasBytes);
        static ColorMap colors;
        placed = placeIndexedPng(directory, "out.png", pixels, colors, failure);
    } else {
        std::vector<std::uint8_t> rgb = noise(3 * 64 * 64);
        placed = placeRgbPng(directory, "out.png", rgb.data(), c.refusedByLibpng ? 0 : 64, 64, failure);
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise print the test output twice.
    _exit(placed ? 0 : failure.empty() ? 2 : 1);
}

TEST(PlacePng, TheNameHoldsTheWholeNewFileOrWhatItHeldAndNothingIsLeftBeside) {
    for (const PlaceCase& c : kPlaceCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ScratchDirectory outside;
        // Written in every case, so the later check on it also holds where no link is involved.
        outside.writeFile("target", kOldBytes);
        if (c.before == Before::OldFile) dir.writeFile("out.png", kOldBytes);
        if (c.before == Before::Directory) dir.makeDirectory("out.png");
        if (c.before == Before::LinkOutside) {
            ASSERT_EQ(symlink(outside.pathOf("target").c_str(), dir.pathOf("out.png").c_str()), 0);
        }

        // A failure must be exactly 1, so a missing reason, an unopened directory or a crash also
        // fails the case.
        EXPECT_EQ(placeInChild(dir.path(), c), c.placed ? 0 : 1);

        std::set<std::string> expected;
        // The name is expected if something stood there or the placing succeeded; a failed placing
        // with nothing before must leave the directory empty.
        if (c.before != Before::Nothing || c.placed) expected.insert("out.png");
        EXPECT_EQ(entriesIn(dir.path()), expected) << "a temporary file left beside, or the name gone";
        EXPECT_EQ(outside.readFile("target"), kOldBytes) << "written through the link";
        struct stat status;
        // lstat doesn't follow links, so a link left in place would show as a link and fail the
        // regular-file check, even if its target were a whole PNG.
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
