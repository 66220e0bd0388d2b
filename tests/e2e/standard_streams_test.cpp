// A run started without standard input, output or error, as from cron or a
// daemon, ends with the files and the status of the same run with that stream
// on the null device: no data file becomes a standard stream. A console or
// output that is a pipe whose reader has gone makes a write fail, and never
// ends the run by a signal.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

constexpr Stream kPipe = Stream::Pipe;
constexpr Stream kClosed = Stream::Closed;
constexpr Stream kReaderGone = Stream::ReaderGone;

const std::string kOldPicture = "an older picture";
const std::string kOldBlockList = "an older block list\r\n";

TestDigitizer twoBlocks() {
    TestDigitizer file;
    file.blocks = {solidBlock(0, 0, 8, 2, 0x81), solidBlock(20, 30, 4, 4, 0x0107)};
    file.blocks[0].label = "FIRST";
    file.blocks[1].label = "SECOND";
    return file;
}

// Both entries are written before the second block's pixels run out.
const std::string kTwoBlocksList = "#2\r\n@0:0(8:2)0:0\r\nFIRST           \r\n@20:30(4:4)0:0\r\nSECOND          \r\n";

enum class Input {
    Good,
    AnswersYes,  // "y" ahead of a good file, as `printf y | cat - scan.dig` makes it
    Truncated,   // one byte short of the last pixel
};

std::string digitizerFile(Input input) {
    std::string bytes = buildDigitizerFile(twoBlocks());
    if (input == Input::AnswersYes) bytes = "y" + bytes;
    if (input == Input::Truncated) bytes.resize(bytes.size() - 1);
    return bytes;
}

enum class Before {
    Nothing,
    OldOutputs,        // pic.lbm and pic.dbl hold older files
    PictureDirectory,  // pic.lbm is a directory
};

struct StreamCase {
    const char* why;
    std::array<Stream, 3> streams;  // standard input, output and error
    Input input;
    Before before;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string standardError;  // where it is the test's pipe
    std::vector<FileOutcome> outcomes;
    std::string blockList;  // pic.dbl byte for byte, unless empty
    // The run is another user's, who may write the directory but not read it,
    // so that the scratch file, which is then locked itself, is opened early.
    bool unreadableDirectory = false;
};

// nobody, who owns none of the files
constexpr int kUnprivilegedUser = 65534;

struct RunOutcome {
    int exitStatus;
    int signal;
    std::string standardError;
    std::map<std::string, std::string> files;
};

RunOutcome runCase(const StreamCase& row, const std::array<Stream, 3>& streams, const ScratchDirectory& dir) {
    const std::string dig = digitizerFile(row.input);
    dir.writeFile("in.dig", dig);
    if (row.before == Before::OldOutputs) {
        dir.writeFile("pic.lbm", kOldPicture);
        dir.writeFile("pic.dbl", kOldBlockList);
    }
    if (row.before == Before::PictureDirectory) dir.makeDirectory("pic.lbm");
    RunRequest request;
    if (row.unreadableDirectory) {
        EXPECT_EQ(chmod(dir.path().c_str(), 0733), 0) << std::strerror(errno);
        request.userId = kUnprivilegedUser;
        request.groupId = kUnprivilegedUser;
    }
    request.arguments = row.arguments;
    request.streams = streams;
    request.timeoutSeconds = 60;
    RunResult result = runQuorbex(dir.path(), request);
    RunOutcome outcome{result.exitStatus, result.signal, result.standardError, {}};
    for (const std::string& name : listFiles(dir)) outcome.files[name] = dir.readFile(name);
    return outcome;
}

std::array<Stream, 3> onTheNullDevice(std::array<Stream, 3> streams) {
    for (Stream& stream : streams) {
        if (stream != Stream::Pipe) stream = Stream::NullDevice;
    }
    return streams;
}

TEST(StandardStreams, AClosedOrBrokenStreamEndsAsTheNullDeviceDoes) {
    const std::vector<FileOutcome> converted = {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}};
    const std::vector<FileOutcome> listed = {{"pic.dbl", Left::BlockList}};
    const StreamCase kCases[] = {
        {"no standard input: the question reads no key, so a file that begins with y answers nothing",
         {kClosed, kPipe, kPipe}, Input::AnswersYes, Before::OldOutputs, {"in.dig", "pic"}, 1,
         bannerText() + consoleText("'pic.lbm' and 'pic.dbl' is already available in this disk.\n"
                                    "Would you like do over write?(y/n)\nbreak!.\n"),
         {}, ""},
        {"no standard input and nothing to ask: it converts", {kClosed, kPipe, kPipe}, Input::Good, Before::Nothing,
         {"in.dig", "pic"}, 0, bannerText(), converted, kTwoBlocksList},
        {"no standard output and error: the message of a truncated file goes nowhere, the block list holds its "
         "lines alone",
         {kPipe, kClosed, kClosed}, Input::Truncated, Before::Nothing, {"/y", "in.dig", "pic"}, 1, "", listed,
         kTwoBlocksList},
        {"no standard error, the scratch file locked itself: the message that the picture cannot be created stays "
         "out of it",
         {kPipe, kPipe, kClosed}, Input::Good, Before::PictureDirectory, {"/y", "in.dig", "pic"}, 1, "",
         {{"pic.dbl", Left::BlockList}, {kScratchName, Left::Scratch}}, kTwoBlocksList, true},
        {"no standard stream at all: it converts", {kClosed, kClosed, kClosed}, Input::Good, Before::OldOutputs,
         {"/y", "in.dig", "pic"}, 0, "", converted, kTwoBlocksList},
        {"standard error a pipe whose reader has gone: it converts", {kPipe, kPipe, kReaderGone}, Input::Good,
         Before::Nothing, {"/y", "in.dig", "pic"}, 0, "", converted, kTwoBlocksList},
        {"standard error a pipe whose reader has gone: a truncated file leaves the lines read",
         {kPipe, kPipe, kReaderGone}, Input::Truncated, Before::Nothing, {"/y", "in.dig", "pic"}, 1, "", listed,
         kTwoBlocksList},
        {"no standard output: --help answers into the null device", {kPipe, kClosed, kPipe}, Input::Good,
         Before::Nothing, {"--help"}, 0, "", {}, ""},
    };
    for (const StreamCase& row : kCases) {
        SCOPED_TRACE(row.why);
        if (row.unreadableDirectory && geteuid() != 0) {
            std::printf("[  SKIPPED ROW ] %s: only root can run it as another user\n", row.why);
            continue;
        }
        // wine puts files of its own (the directory, its server's pipes) where
        // a Linux parent closed a descriptor; tests/windows/missing_handles_test.sh
        // starts the Windows binary without handles instead.
        if (binaryIsWindows() && std::count(row.streams.begin(), row.streams.end(), kClosed) > 0) {
            std::printf("[  SKIPPED ROW ] %s: wine fills a descriptor closed here with files of its own\n", row.why);
            continue;
        }
        // A build in a private directory (dpkg-buildpackage's, as root, in a home of mode 0700).
        if (row.unreadableDirectory &&
            !rowMayRun(nobodyCanRun({quorbexCommand().back()}), "a way for nobody to run " + quorbexCommand().back(),
                       row.why)) {
            continue;
        }
        ScratchDirectory dir;
        RunOutcome outcome = runCase(row, row.streams, dir);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, row.exitStatus);
        if (row.streams[2] == kPipe) {
            EXPECT_EQ(outcome.standardError, row.standardError);
        }
        std::vector<TestFile> before = {{"in.dig", digitizerFile(row.input)}};
        if (row.before == Before::OldOutputs) {
            before.push_back({"pic.lbm", kOldPicture});
            before.push_back({"pic.dbl", kOldBlockList});
        }
        expectFilesLeft(dir, before, row.outcomes);
        if (!row.blockList.empty()) {
            EXPECT_EQ(dir.readFile("pic.dbl"), row.blockList);
        }

        SCOPED_TRACE("the same run with those streams on the null device");
        ScratchDirectory nullDir;
        RunOutcome onNull = runCase(row, onTheNullDevice(row.streams), nullDir);
        EXPECT_EQ(outcome.exitStatus, onNull.exitStatus);
        EXPECT_TRUE(outcome.files == onNull.files) << "the files differ";
    }
}

// A picture written into a FIFO whose reader stops after the first bytes.
TEST(StandardStreams, AnOutputPipeWhoseReaderHasGoneIsAFullDisk) {
    if (binaryIsWindows()) GTEST_SKIP() << "POSIX FIFOs by name";
    int probe[2];
    ASSERT_EQ(pipe(probe), 0);
    const int pipeBytes = fcntl(probe[0], F_GETPIPE_SZ);
    close(probe[0]);
    close(probe[1]);
    if (pipeBytes < 0 || static_cast<std::size_t>(pipeBytes) >= kPictureBytes) {
        GTEST_SKIP() << "a pipe here holds the whole picture";
    }
    ScratchDirectory dir;
    dir.writeFile("in.dig", digitizerFile(Input::Good));
    const std::string fifo = dir.pathOf("pic.lbm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    // More than the pipe holds is left behind the reader, so a later write must fail.
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) return;
        char first[8];
        ssize_t got = read(fd, first, sizeof first);
        static_cast<void>(got);
        close(fd);
    });
    RunRequest request;
    request.arguments = {"/y", "in.dig", "pic"};
    request.timeoutSeconds = 60;
    RunResult result = runQuorbex(dir.path(), request);
    // A reader still waiting for a writer is let go.
    int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    reader.join();
    if (release >= 0) close(release);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, bannerText() + "Disk full.\n");
    EXPECT_EQ(dir.readFile("pic.dbl"), kTwoBlocksList);
}

}  // namespace
