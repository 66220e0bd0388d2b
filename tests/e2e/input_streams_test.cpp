// A digitizer file read through a pipe or a FIFO, which cannot seek, ends as
// the same bytes in a plain file do: status, message, picture and block list.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// As cutTo it means no cut at all.
constexpr std::size_t kWhole = std::string::npos;

// The header, then the blocks from firstBlockOffset on, over the header's own
// bytes where the offset lies inside it; cut to cutTo bytes.
std::string fileWithFirstBlockAt(std::uint16_t offset, std::uint16_t blockCount, const std::vector<TestBlock>& blocks,
                                 std::size_t cutTo = kWhole) {
    TestDigitizer file;
    file.firstBlockOffset = offset;
    file.blockCount = blockCount;
    std::string bytes = buildDigitizerFile(file);
    std::string body;
    for (const TestBlock& block : blocks) body += encodeBlock(block);
    // replace() overwrites what is there and lengthens the string where the blocks run past its
    // end. It throws if the offset itself lies past the end, so the builder must have filled the
    // file up to firstBlockOffset, even when there are no blocks to put in.
    bytes.replace(offset, body.size(), body);
    if (cutTo != kWhole) bytes.resize(cutTo);
    return bytes;
}

TestBlock colouredBlock(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height) {
    TestBlock block = solidBlock(x, y, width, height, 0);
    // The values wrap at 65,536, and as 37 is odd, no two of 65,536 successive pixels are equal.
    // Bytes lost, doubled or shifted between two reads of a stream therefore change the picture.
    for (std::size_t i = 0; i < block.pixels.size(); ++i) block.pixels[i] = static_cast<std::uint16_t>(i * 37 + x);
    // Blocks used together may share register 0x0180 because they give it the same colour; two
    // different ones would end the run with the palette error.
    block.definitions = {{static_cast<std::uint16_t>(x & 0xFF), 0x0F0}, {0x0180, 0xABC}};
    block.label = "block at " + std::to_string(x);
    return block;
}

struct Ending {
    int exitStatus;
    std::string standardError;  // the digitizer name replaced by "%s"
    std::string picture;
    std::string blockList;
};

std::string withPlaceholder(std::string text, const std::string& name) {
    const std::string quoted = "'" + name + "'";
    // The message quotes the name as it was given, so 'in.dig' and '/dev/stdin' would make equal
    // endings differ. The search resumes at the replaced place and comes to an end because "'%s'"
    // does not contain the quoted name.
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
        text.replace(at, quoted.size(), "'%s'");
    }
    return text;
}

Ending endingOf(const ScratchDirectory& dir, const RunResult& result, const std::string& name) {
    // Called while the caller's directory still exists, since both outputs are read from it here.
    EXPECT_EQ(result.signal, 0) << "the run of '" << name << "' hung or crashed";
    return {result.exitStatus, withPlaceholder(result.standardError, name), dir.readFile("pic.lbm"),
            dir.readFile("pic.dbl")};
}

Ending fromFile(const std::string& bytes) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", bytes);
    return endingOf(dir, runQuorbex(dir.path(), {"/y", "in.dig", "pic"}), "in.dig");
}

Ending fromPipe(const std::string& bytes) {
    ScratchDirectory dir;
    RunRequest request;
    request.arguments = {"/y", "/dev/stdin", "pic"};
    request.standardInput = bytes;
    request.timeoutSeconds = 30;
    return endingOf(dir, runQuorbex(dir.path(), request), "/dev/stdin");
}

Ending fromFifo(const std::string& bytes) {
    ScratchDirectory dir;
    const std::string fifo = dir.pathOf("in.fifo");
    // The FIFO must exist before the writer and the run start, as both open it by name.
    EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    // The writer waits for the run to open the FIFO; a run that stops early
    // leaves it an EPIPE, which it takes as the end.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (std::size_t done = 0; done < bytes.size();) {
            // A pipe may take fewer bytes than offered, so the loop goes on from the count that
            // went in.
            ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
            if (count <= 0) break;
            done += static_cast<std::size_t>(count);
        }
        // Closing the only writing end is what gives the run its end of file; without it a
        // truncated input would look like one still on its way.
        close(fd);
    });
    RunRequest request;
    request.arguments = {"/y", "in.fifo", "pic"};
    request.timeoutSeconds = 30;
    RunResult result = runQuorbex(dir.path(), request);
    // A writer still waiting for a reader is let go.
    int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (release >= 0) close(release);
    return endingOf(dir, result, "in.fifo");
}

void expectSameEnding(const Ending& stream, const Ending& file) {
    EXPECT_EQ(stream.exitStatus, file.exitStatus);
    EXPECT_EQ(stream.standardError, file.standardError);
    // Compared as a plain truth value, so that a mismatch does not print two binary pictures.
    EXPECT_TRUE(stream.picture == file.picture) << "the pictures differ";
    EXPECT_EQ(stream.blockList, file.blockList);
}

TEST(InputStreams, APipeOrAFifoEndsAsAFileDoes) {
    if (binaryIsWindows()) GTEST_SKIP() << "POSIX pipes and FIFOs by name";
    // Without this, a write to a FIFO whose reader has gone would kill the whole test process; now
    // write() returns -1 and the writer's loop stops.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<TestBlock> two = {colouredBlock(3, 4, 9, 3), colouredBlock(40, 50, 6, 2)};
    const std::string truncated = "'%s' is truncated.\n";
    struct Case {
        const char* why;
        std::string bytes;
        std::string message;  // from the file, after the banner
        // 0 goes with an empty message, 1 with a refusal of one line.
        int exitStatus;
    } const kCases[] = {
        {"offset 0: the header's first 32 bytes are the descriptor", fileWithFirstBlockAt(0, 1, {}), "", 0},
        {"offset 32: the first block inside the header", fileWithFirstBlockAt(32, 2, two), "", 0},
        {"offset 100", fileWithFirstBlockAt(100, 2, two), "", 0},
        {"offset 255: the first descriptor runs out of the header", fileWithFirstBlockAt(255, 2, two), "", 0},
        {"offset 256: right behind the header", fileWithFirstBlockAt(256, 2, two), "", 0},
        {"offset 300: past the header", fileWithFirstBlockAt(300, 2, two), "", 0},
        {"offset 65,535, the largest", fileWithFirstBlockAt(65535, 2, two), "", 0},
        {"a whole Canvas of pixels: more than one window",
         fileWithFirstBlockAt(300, 1, {colouredBlock(0, 0, 320, 224)}), "", 0},
        {"offset 100, cut inside the header", fileWithFirstBlockAt(100, 2, two, 120), truncated, 1},
        {"offset 300, cut inside the first descriptor", fileWithFirstBlockAt(300, 2, two, 310), truncated, 1},
        {"offset 65,535, cut in the last pixel",
         fileWithFirstBlockAt(65535, 2, two, fileWithFirstBlockAt(65535, 2, two).size() - 1), truncated, 1},
        {"offset beyond the end, one block", fileWithFirstBlockAt(60000, 1, {}, 256), truncated, 1},
        {"offset beyond the end, no block", fileWithFirstBlockAt(60000, 0, {}, 256), "", 0},
        {"a header of 40 bytes, offset 0", fileWithFirstBlockAt(0, 1, {}, 40), "", 0},
        {"a header cut in its signature", fileWithFirstBlockAt(256, 1, {}, 31), "'%s' is not digitizer file.\n",
         1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        Ending file = fromFile(c.bytes);
        // The plain file is held to the table first. Comparing the streams with it alone would let
        // all three be wrong in the same way.
        EXPECT_EQ(file.exitStatus, c.exitStatus);
        EXPECT_EQ(file.standardError, bannerText() + c.message);
        {
            SCOPED_TRACE("through a pipe, as /dev/stdin");
            expectSameEnding(fromPipe(c.bytes), file);
        }
        {
            SCOPED_TRACE("through a FIFO");
            expectSameEnding(fromFifo(c.bytes), file);
        }
    }
}

}  // namespace
