// quorbex-thumbnailer run as a program, in fresh directories: thumbnails read
// back by python3-pil, at full size against quorbex's own picture; files
// quorbex refuses and command lines it does not take, with nothing written.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

const char kUsageLine[] = "usage: quorbex-thumbnailer [--salvage] -s SIZE INPUT OUTPUT\n";

// Puts the thumbnailer in quorbex's place and runs it inside dir, so the tests can pass plain
// relative names and find the output there.
RunResult runThumbnailer(const ScratchDirectory& dir, const std::vector<std::string>& arguments) {
    RunRequest request;
    request.program = {QUORBEX_THUMBNAILER_BINARY};
    request.arguments = arguments;
    request.timeoutSeconds = 60;  // only against a hang; speed is the benchmark's
    return runQuorbex(dir.path(), request);
}

// Red in the left 161 columns, blue in the rest: the edge falls inside a
// thumbnail pixel at every size below the Canvas's.
std::string twoColourFile() {
    // The two blocks are 161 and 159 columns wide and together fill the 320. A definition holds
    // red in its lowest four bits: 0x00F is read back as 0xF00000, and 0xF00 as 0x0000F0.
    TestBlock left = solidBlock(0, 0, 161, 224, 1);
    left.definitions = {{1, 0x00F}};
    TestBlock right = solidBlock(161, 0, 159, 224, 2);
    right.definitions = {{2, 0xF00}};
    return digitizerFileOf({left, right});
}

struct ThumbnailPixel {
    int column;
    std::uint32_t rgb;
};

struct SizeCase {
    std::string box;
    int width;
    int height;
    std::vector<ThumbnailPixel> pixels;  // in the middle row
    const char* why;
};

// At 128 a pixel is 2.5 columns wide, so column 64 covers 160 to 162.5 with the edge at 161: red
// is 240 x 0.4 = 96 (0x60), blue 240 x 0.6 = 144 (0x90). At 256 the width is 1.25 and column 128
// covers 160 to 161.25: 240 x 0.8 = 192 (0xC0) and 240 x 0.2 = 48 (0x30).
const SizeCase kSizeCases[] = {
    {"128", 128, 90, {{0, 0xF00000}, {64, 0x600090}, {127, 0x0000F0}},
     "column 64 covers 1 red and 1.5 blue columns: 0.4 of red, 0.6 of blue"},
    {"256", 256, 179, {{0, 0xF00000}, {128, 0xC00030}, {255, 0x0000F0}},
     "column 128 covers 1 red and 0.25 blue columns: 0.8 of red, 0.2 of blue"},
    {"400", 320, 224, {{160, 0xF00000}, {161, 0x0000F0}}, "a box beyond the Canvas gives the Canvas, unscaled"},
};

std::uint32_t rgbAt(const DecodedPng& png, int column, int row) {
    std::size_t at = 3 * (static_cast<std::size_t>(row) * png.width + column);
    // The return value lies above the 24-bit colours, so a picture in another mode or with too few
    // bytes fails the comparison instead of being read out of bounds.
    if (png.mode != "RGB" || at + 3 > png.pixels.size()) return 0xFFFFFFFF;
    return std::uint32_t{png.pixels[at]} << 16 | std::uint32_t{png.pixels[at + 1]} << 8 | png.pixels[at + 2];
}

TEST(Thumbnailer, FitsTheBoxKeepsTheShapeAndAveragesTheEdge) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(std::string(c.why) + ", size " + c.box);
        ScratchDirectory dir;
        dir.writeFile("in.dig", twoColourFile());
        RunResult result = runThumbnailer(dir, {"-s", c.box, "in.dig", "out.png"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(listFiles(dir), (std::set<std::string>{"in.dig", "out.png"}));
        DecodedPng png = decodePng(dir.pathOf("out.png"));
        ASSERT_EQ(png.failure, "");
        EXPECT_EQ(png.mode, "RGB");
        ASSERT_EQ(png.width, c.width);
        ASSERT_EQ(png.height, c.height);
        for (const ThumbnailPixel& pixel : c.pixels) {
            EXPECT_EQ(hexRgb(rgbAt(png, pixel.column, c.height / 2)), hexRgb(pixel.rgb)) << "column " << pixel.column;
        }
    }
}

// Unscaled, the thumbnail is quorbex's own picture, pixel for pixel, in its colours.
TEST(Thumbnailer, AtFullSizeIsTheConvertersPicture) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    ScratchDirectory dir;
    std::ifstream sample(QUORBEX_SAMPLE_FILE, std::ios::binary);
    dir.writeFile("sample.dig", std::string(std::istreambuf_iterator<char>(sample), {}));
    ASSERT_EQ(runQuorbex(dir.path(), {"/y", "sample.dig", "sample"}).exitStatus, 0);
    const std::string picture = dir.readFile("sample.lbm");
    ASSERT_EQ(picture.size(), kPictureBytes);
    std::vector<std::uint8_t> indices = decodeCanvas(picture);

    RunResult result = runThumbnailer(dir, {"-s", "320", "sample.dig", "sample.png"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    DecodedPng png = decodePng(dir.pathOf("sample.png"));
    ASSERT_EQ(png.failure, "");
    ASSERT_EQ(png.width, 320);
    ASSERT_EQ(png.height, 224);
    int wrong = 0;
    for (int i = 0; i < 320 * 224 && wrong < 5; ++i) {
        std::uint32_t expected = colorMapEntry(picture, indices[i]);
        std::uint32_t actual = rgbAt(png, i % 320, i / 320);
        if (actual != expected) {
            ++wrong;
            ADD_FAILURE() << "row " << i / 320 << ", column " << i % 320 << " is " << hexRgb(actual) << ", not "
                          << hexRgb(expected);
        }
    }
}

// One run that must fail with exit status 1, a given message and no new file.
struct Refusal {
    const char* why;
    // When false, in.dig is not created and the input field is ignored.
    bool withInput;
    std::string input;
    std::vector<std::string> arguments;
    std::string message;  // "": quorbex's own message for in.dig
    // Makes a directory named out.png before the run. The default lets the other table rows leave
    // this field out.
    bool outputIsDirectory = false;
};

std::string cutShort(const std::string& bytes) { return bytes.substr(0, bytes.size() - 1); }

// Register 1 given two colours, in a block without pixels.
TestBlock conflictingDefinitions() {
    TestBlock block = blockAt(0, 0, 0, 0);
    block.definitions = {{1, 0x00F}, {1, 0x0F0}};
    return block;
}

// Two neighbouring one-pixel blocks both use colour 1 but define it differently, 0x00F and then
// 0x0F0, so the conflict shows up only at the second block.
std::string colourConflict() {
    TestBlock first = solidBlock(0, 0, 1, 1, 1);
    first.definitions = {{1, 0x00F}};
    TestBlock second = solidBlock(1, 0, 1, 1, 1);
    second.definitions = {{1, 0x0F0}};
    return digitizerFileOf({first, second});
}

const std::vector<std::string> kPlainRun = {"-s", "128", "in.dig", "out.png"};
const std::vector<std::string> kSalvageRun = {"--salvage", "-s", "128", "in.dig", "out.png"};

const Refusal kRefusals[] = {
    {"not a digitizer file", true, "just some text, long enough for a header\n", kPlainRun, ""},
    {"truncated by one byte", true, cutShort(twoColourFile()), kPlainRun, ""},
    {"a colour defined twice", true, colourConflict(), kPlainRun, ""},
    {"no input", false, "", kPlainRun, ""},
    {"the output is the input", true, twoColourFile(), {"-s", "128", "in.dig", "in.dig"}, "Can not open 'in.dig'.\n"},
    {"the output's directory is missing", true, twoColourFile(), {"-s", "128", "in.dig", "none/out.png"},
     "Can not write 'none/out.png': No such file or directory.\n"},
    {"a directory in the output's place", true, twoColourFile(), kPlainRun,
     "Can not write 'out.png': Is a directory.\n", true},
    // Salvage shows what a damaged file still holds, and nothing else.
    {"--salvage, cut in the header before the first block: nothing to salvage", true, twoColourFile().substr(0, 200),
     kSalvageRun, ""},
    {"--salvage, cut in the first block's descriptor", true, twoColourFile().substr(0, 256 + 20), kSalvageRun, ""},
    {"--salvage, a colour conflict in blocks that paint nothing", true,
     digitizerFileOf({conflictingDefinitions(), conflictingDefinitions()}), kSalvageRun, ""},
    {"--salvage, not a digitizer file", true, "just some text, long enough for a header\n", kSalvageRun, ""},
    {"--salvage, a salvaged picture still refused a directory in the output's place", true, cutShort(twoColourFile()),
     kSalvageRun, "Can not write 'out.png': Is a directory.\n", true},
};

// What quorbex says of the same file, without its banner.
std::string quorbexMessage(const Refusal& c) {
    // A directory of its own keeps what the converter writes away from the one whose files are
    // being checked. The input has the same name in both, so messages that quote it can match.
    ScratchDirectory dir;
    if (c.withInput) dir.writeFile("in.dig", c.input);
    RunResult result = runQuorbex(dir.path(), {"/y", "in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 1);
    const std::string banner = bannerText();
    // Without the banner in front, the whole text is returned, so the caller's comparison fails
    // and shows what was really printed.
    return result.standardError.compare(0, banner.size(), banner) == 0 ? result.standardError.substr(banner.size())
                                                                       : result.standardError;
}

TEST(Thumbnailer, WhatQuorbexRefusesLeavesOneLineAndNoFile) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        std::vector<TestFile> before;
        if (c.withInput) before.push_back({"in.dig", c.input});
        writeFiles(dir, before);
        if (c.outputIsDirectory) dir.makeDirectory("out.png");
        RunResult result = runThumbnailer(dir, c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // The expected text comes from a fresh converter run on the same bytes, so the two
        // programs are held to the same wording without a copy of it here.
        EXPECT_EQ(result.standardError, c.message.empty() ? quorbexMessage(c) : c.message);
        EXPECT_EQ(result.standardOutput, "");
        expectFilesLeft(dir, before, {});
    }
}

const std::vector<std::string> kUsageErrors[] = {
    {},
    {"in.dig", "out.png"},
    {"-s", "128", "in.dig"},
    {"-s", "128", "in.dig", "out.png", "more.png"},
    {"-s"},
    {"in.dig", "out.png", "-s"},
    {"-s", "0", "in.dig", "out.png"},
    {"-s", "-5", "in.dig", "out.png"},
    {"-s", "12x", "in.dig", "out.png"},
    {"-s", "", "in.dig", "out.png"},
    {"-x", "-s", "128", "in.dig", "out.png"},
    {"-s", "128", "in.dig", "out.png", "--", "more.png"},
    {"-s", "128", "-in.dig", "out.png"},
    {"--salvage", "in.dig", "out.png"},
    {"--salvage", "-s", "128", "in.dig"},
    // --pixels reads standard input and writes standard output: no size, no name.
    {"--pixels", "in.dig"},
    {"--pixels", "-s", "128"},
    {"--pixels", "-s", "128", "in.dig", "out.png"},
};

TEST(Thumbnailer, AnyOtherCommandLineIsTheUsageLineAndNoFile) {
    for (const std::vector<std::string>& arguments : kUsageErrors) {
        std::string words;
        // The quotes make an empty argument visible in the trace, as in "-s" followed by ''.
        for (const std::string& word : arguments) words += " '" + word + "'";
        SCOPED_TRACE("arguments" + words);
        ScratchDirectory dir;
        // The input is a good file, so a refusal can come from the command line alone.
        const std::vector<TestFile> before = {{"in.dig", twoColourFile()}};
        writeFiles(dir, before);
        RunResult result = runThumbnailer(dir, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, kUsageLine);
        EXPECT_EQ(result.standardOutput, "");
        expectFilesLeft(dir, before, {});
    }
}

TEST(Thumbnailer, TakesTheSizeJoinedAndANameLikeAnOptionBehindTheEndOfOptions) {
    struct Case {
        std::string input;
        std::vector<std::string> arguments;
    };
    // The first case writes the size in one word with its option. In the second, "--" ends the
    // options, so the file really named "-in.dig" is accepted, where the usage errors above refuse
    // that name without it.
    const Case cases[] = {
        {"in.dig", {"-s64", "in.dig", "out.png"}},
        {"-in.dig", {"-s", "64", "--", "-in.dig", "out.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
        ScratchDirectory dir;
        dir.writeFile(c.input, twoColourFile());
        RunResult result = runThumbnailer(dir, c.arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "");
        EXPECT_TRUE(dir.exists("out.png"));
    }
}

TEST(Thumbnailer, HelpAndVersionGoToStandardOutput) {
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"--version"}, std::string("quorbex-thumbnailer ") + QUORBEX_EXPECTED_VERSION + "\n"},
        {{"-s", "12", "--help", "x"}, std::string(kUsageLine) +
                                         "Writes OUTPUT, a PNG of the digitizer file INPUT's picture scaled to fit\n"
                                         "SIZE x SIZE pixels, at most 320 x 224, for the previews of file managers.\n"
                                         "With --salvage, a file cut short, unreadable part-way or with a colour "
                                         "conflict\nshows what survived, the rest transparent, and its PNG says what "
                                         "was lost.\nquorbex-thumbnailer --pixels reads a digitizer file on standard "
                                         "input and writes\nits whole picture, salvaged as above, to standard output "
                                         "as an RGBA PAM image,\nfor image viewers.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        ScratchDirectory dir;
        RunResult result = runThumbnailer(dir, c.arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardOutput, c.output);
        EXPECT_EQ(result.standardError, "");
    }
}

// A block that announces width x height pixels and holds none of them.
TestBlock announcing(std::uint16_t width, std::uint16_t height) {
    TestBlock block;
    block.width = width;
    block.height = height;
    return block;
}

const char kTooLarge[] = "'in.dig' is too large.\n";
const char kTruncated[] = "'in.dig' is truncated.\n";

// The thumbnailer stops once the blocks announce more than 1 GiB of
// definitions and pixels in all, before it reads that block's; quorbex reads on.
TEST(Thumbnailer, RefusesAFileThatAnnouncesMoreThanAGibibyteBeforeReadingIt) {
    TestBlock onePixel = solidBlock(0, 0, 1, 1, 7);
    TestBlock oneDefinitionMore = announcing(32768, 16384);
    oneDefinitionMore.pixelDataOffset = 36;
    TestBlock conflicting = announcing(0xFFFF, 0xFFFF);
    conflicting.definitions = {{1, 0x00F}, {1, 0x0F0}};
    TestBlock definitionsOnly;
    definitionsOnly.pixelDataOffset = 0x7FFFFFFF;
    struct Case {
        const char* why;
        std::vector<TestBlock> blocks;
        const char* message;
    };
    const Case cases[] = {
        {"one block of 65535 x 65535 pixels, 8 GiB", {announcing(0xFFFF, 0xFFFF)}, kTooLarge},
        {"exactly 1 GiB of pixels is read, and found short", {announcing(32768, 16384)}, kTruncated},
        {"1 GiB of pixels and one colour definition", {oneDefinitionMore}, kTooLarge},
        {"in all: one pixel read, then exactly 1 GiB announced", {onePixel, announcing(32768, 16384)}, kTooLarge},
        {"2 GiB of colour definitions and no pixels", {definitionsOnly}, kTooLarge},
        {"the block's colour definitions are not read: their conflict is never seen", {conflicting}, kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string bytes = digitizerFileOf(c.blocks);
        ScratchDirectory dir;
        dir.writeFile("in.dig", bytes);
        RunResult result = runThumbnailer(dir, kPlainRun);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, c.message);
        expectFilesLeft(dir, {{"in.dig", bytes}}, {});
        Refusal asQuorbex = {c.why, true, bytes, kPlainRun, ""};
        EXPECT_NE(quorbexMessage(asQuorbex), kTooLarge) << "quorbex has no such limit";
    }
}

// The file of 2,000 blocks of 65535 x 65535 pixels, 16 TB apparent and a
// few megabytes on disk, whose pixels would read as zeros for hours.
TEST(Thumbnailer, RefusesASparseFileOfHugeBlocksAtItsFirstDescriptor) {
    constexpr int kBlocks = 2000;
    constexpr long long kBlockBytes = 32 + 2LL * 0xFFFF * 0xFFFF;
    TestDigitizer header;
    header.blockCount = kBlocks;
    const std::string headerBytes = buildDigitizerFile(header);
    const std::string descriptor = encodeBlock(announcing(0xFFFF, 0xFFFF));
    ScratchDirectory dir;
    int fd = open(dir.pathOf("huge.dig").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    bool written = pwrite(fd, headerBytes.data(), headerBytes.size(), 0) == static_cast<ssize_t>(headerBytes.size());
    for (int k = 0; k < kBlocks && written; ++k) {
        off_t at = static_cast<off_t>(headerBytes.size() + k * kBlockBytes);
        written = pwrite(fd, descriptor.data(), descriptor.size(), at) == static_cast<ssize_t>(descriptor.size());
    }
    written = written && ftruncate(fd, static_cast<off_t>(headerBytes.size() + kBlocks * kBlockBytes)) == 0;
    int error = errno;
    close(fd);
    ASSERT_TRUE(written) << "the sparse file: " << std::strerror(error);

    // The file manager's entry salvages; a salvage reads what a thumbnail reads.
    for (bool salvage : {false, true}) {
        SCOPED_TRACE(salvage ? "with --salvage" : "without --salvage");
        std::vector<std::string> arguments = {"-s", "128", "huge.dig", "out.png"};
        if (salvage) arguments.insert(arguments.begin(), "--salvage");
        RunResult result = runThumbnailer(dir, arguments);
        EXPECT_EQ(result.signal, 0) << "still reading when the timeout struck";
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, "'huge.dig' is too large.\n");
        EXPECT_EQ(listFiles(dir), std::set<std::string>{"huge.dig"});
    }
}

// A file manager may hand over any name; nothing but a regular file is
// opened for reading, so none can block the thumbnailer or never end.
TEST(Thumbnailer, RefusesAnInputThatIsNoRegularFileAtOnce) {
    struct Case {
        const char* why;
        std::string input;  // in the run's directory, or absolute
        bool writerWaits = false;
    };
    const Case cases[] = {
        {"a FIFO no one writes to", "fifo"},
        {"a FIFO whose writer waits for a reader: not even opened, or the writer would go on", "fifo", true},
        {"a link to that FIFO", "link-to-fifo"},
        {"a directory", "directory"},
        {"a device that never ends", "/dev/zero"},
        {"a socket", "socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ASSERT_EQ(mkfifo(dir.pathOf("fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("fifo", dir.pathOf("link-to-fifo").c_str()), 0);
        dir.makeDirectory("directory");
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string socketPath = dir.pathOf("socket");
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        const std::set<std::string> before = entriesIn(dir.path());
        pid_t writer = -1;
        if (c.writerWaits) {
            writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) _exit(open(dir.pathOf("fifo").c_str(), O_WRONLY) >= 0 ? 0 : 1);
        }

        RunRequest request;
        request.program = {QUORBEX_THUMBNAILER_BINARY};
        request.arguments = {"-s", "128", c.input, "out.png"};
        request.timeoutSeconds = 20;  // only against a hang
        RunResult result = runQuorbex(dir.path(), request);
        close(listener);
        if (writer > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int status = 0;
            EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the FIFO was opened";
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
        }
        EXPECT_EQ(result.signal, 0) << "it waited";
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, "'" + c.input + "' is not a regular file.\n");
        EXPECT_EQ(entriesIn(dir.path()), before) << "written beside the input";
    }
}

}  // namespace
