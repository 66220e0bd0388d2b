// The machine's limits: processors, descriptors, deep trees, and the console
// the batch was started with.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Whether the process is asleep in poll, the run's one wait: it has started
// every conversion it has a slot for.
bool waitsInPoll(pid_t pid) {
    std::string call = readWhole("/proc/" + std::to_string(pid) + "/syscall");
    long number = std::atol(call.c_str());
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// The kernel writes a space after each child's number, the last one included, so counting spaces
// counts children: "4211 4212 " gives 2. The list covers the children started by the main thread,
// whose thread number equals the process number.
std::size_t childrenOf(pid_t pid) {
    std::string children = readWhole("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return static_cast<std::size_t>(std::count(children.begin(), children.end(), ' '));
}

// Under an affinity of one processor the batch runs one conversion at a time:
// the first one holds its slot until the batch waits, and then the batch has
// no other child.
TEST(BatchLimits, TheDefaultJobsAreTheProcessorsItMayUse) {
    QUORBEX_NEEDS(canRun("/usr/bin/taskset"), "taskset (util-linux)");
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    for (int i = 0; i < 6; ++i) writeWhole(source + "/x" + std::to_string(i) + ".dig", digitizerNumber(static_cast<std::uint16_t>(i)));
    const std::string started = dir.pathOf("started");
    const std::string gate = dir.pathOf("gate");
    // Each conversion announces itself by creating the started file, then holds its slot until the
    // gate file exists. Once the gate is there, later conversions pass straight through.
    std::string wrapper = writeWrapper(dir, ": > '" + started + "'; while [ ! -e '" + gate + "' ]; do sleep 0.01; done");
    BatchRequest request;
    // taskset sets the affinity and then replaces itself with the command, so the process looked
    // at below is the batch and not a parent of it.
    request.prefix = {"taskset", "-c", "0"};
    request.arguments = {"--quorbex", wrapper, source, dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    pid_t batch = startBatch(request);
    bool waiting = waitForFile(started);
    // At most 1,000 looks 10 ms apart, about 10 s, so a batch that never settles fails the test
    // instead of hanging it.
    for (int i = 0; i < 1000 && waiting && !waitsInPoll(batch); ++i) usleep(10000);
    waiting = waiting && waitsInPoll(batch);
    // Must be read before the gate opens, while the first conversion is still held; afterwards
    // children come and go.
    std::size_t children = childrenOf(batch);
    // The gate is opened and the batch collected before any ASSERT, which would leave the test at
    // once and strand a batch whose conversion waits forever.
    writeWhole(gate, "");
    BatchResult result = finishBatch(batch, request);
    ASSERT_TRUE(waiting) << "the batch never waited for its conversion";
    EXPECT_EQ(children, 1u) << "more than one conversion at once on one processor";
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(wrapperCalls(dir), 6);
}

// A PNG maker's pipe is one more for each slot.
TEST(BatchLimits, JobsBeyondTheDescriptorLimitAreRefusedUpFront) {
    struct LimitCase {
        std::vector<std::string> formats;
        long descriptorLimit;
        const char* refusal;
        const char* allowed;  // the most -j; none when not even one job fits
    };
    // The figures follow 48 files plus 2 a job, or 3 a job with PNG. For 100 jobs that is 248 or
    // 348; under a limit of 64 the 16 left over allow 16 / 2 = 8 or 16 / 3 = 5 jobs; and a single
    // job needs 50, one more than the 49 of the last row.
    const LimitCase kCases[] = {
        {{}, 64,
         "-j 100 needs 248 open files, but this process may open only 64 (ulimit -n); the most it allows is -j 8",
         "8"},
        {{"--format", "png"}, 64,
         "-j 100 needs 348 open files, but this process may open only 64 (ulimit -n); the most it allows is -j 5", "5"},
        {{}, 49, "one job needs 50 open files, but this process may open only 49 (ulimit -n)", nullptr},
    };
    for (const LimitCase& row : kCases) {
        SCOPED_TRACE(row.refusal);
        ScratchDirectory dir;
        // Twelve files are more than the 8 jobs allowed at most, so the second run has enough work
        // to fill every slot it was promised.
        for (std::uint16_t i = 0; i < 12; ++i) {
            writeWhole(dir.pathOf("source/x" + std::to_string(i) + ".dig"), digitizerNumber(i));
        }
        BatchRequest request;
        request.descriptorLimit = row.descriptorLimit;
        request.errorFile = dir.pathOf("errors.txt");
        request.arguments = row.formats;
        request.arguments.insert(request.arguments.end(), {"-j", "100", dir.pathOf("source"), dir.pathOf("target")});
        BatchResult refused = runBatch(request);
        EXPECT_EQ(refused.exitStatus, 2);
        EXPECT_EQ(refused.standardError, std::string("quorbex-batch: ") + row.refusal + "\n");
        // The refusal must come before TARGET is made.
        EXPECT_FALSE(fs::exists(dir.pathOf("target")));
        if (row.allowed == nullptr) continue;
        // The arguments end in "-j", "100", SOURCE, TARGET, so the third from the end is the job
        // count, whether or not format options stand before it. The run then proves that the
        // number named in the refusal really works.
        request.arguments[request.arguments.size() - 3] = row.allowed;
        BatchResult allowed = runBatch(request);
        EXPECT_EQ(allowed.exitStatus, 0) << allowed.standardError;
    }
}

// A directory mounted below itself: the walk takes what it holds once, where
// it first appears, and refuses the way back in, which would convert every
// file again under a second name (and, mounted recursively, without end).
TEST(BatchLimits, ADirectoryThatLeadsBackAboveItIsNotEntered) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to bind a directory below itself");
    QUORBEX_NEEDS(canRun("/usr/bin/unshare"), "unshare (util-linux)");
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    writeWhole(source + "/a/x.dig", digitizerNumber(1));
    // The mount point has to exist before the bind, and it lies inside the tree that will be
    // mounted on it.
    fs::create_directories(source + "/a/loop");
    BatchRequest request;
    // The mount is made in a private mount namespace, so it does not reach the rest of the machine
    // and disappears with the last process in it. The shell then replaces itself with the batch,
    // which it receives as $0 with its arguments as $@. The outer timeout ends a walk that would
    // go round without end.
    request.prefix = {"timeout", "20", "unshare", "-m", "--propagation", "private", "sh", "-c",
                      "mount --bind '" + source + "' '" + source + "/a/loop' && exec \"$0\" \"$@\""};
    request.arguments = {source, dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    // The refused directory counts as a failure beside the one converted file, hence status 1, yet
    // the file next to it is still converted.
    EXPECT_EQ(result.standardError, "a/loop/: leads back to a directory above it; not entered\n" +
                                        summaryLine(1, 0, 1, 0, 0, 0, "1 leads back to a directory above it; not entered"));
    EXPECT_TRUE(readWhole(dir.pathOf("target/a/x.lbm")) == convertPlainly(digitizerNumber(1)).picture);
}

// 2,000 levels of 200-character names: the walk needs no descriptor per
// level, and its memory grows with one path, not with the depth squared.
TEST(BatchLimits, ATreeThousandsOfLevelsDeep) {
    ScratchDirectory dir;
    const std::string name(200, 'd');
    const int kLevels = 2000;
    fs::create_directories(dir.pathOf("source"));
    int at = open(dir.pathOf("source").c_str(), O_RDONLY | O_DIRECTORY);
    // The full path grows to about 2,000 x 201 = 402,000 bytes, far beyond the 4,096 that Linux
    // takes in one call. Each level is therefore made and opened relative to the one above, with
    // no more than two directories open at a time.
    for (int level = 1; level <= kLevels; ++level) {
        ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0) << level;
        int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
        // One file halfway down and one at the very bottom, so the walk must also carry on below a
        // directory that already gave it a file.
        if (level == 1000 || level == kLevels) {
            std::string bytes = digitizerNumber(static_cast<std::uint16_t>(level));
            int file = openat(at, "x.dig", O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(file);
        }
    }
    close(at);
    BatchRequest request;
    // Fewer descriptors than levels: a walk that kept one open for each level would run out about
    // halfway.
    request.descriptorLimit = 1024;
    request.errorFile = dir.pathOf("errors.txt");
    request.arguments = {"-j", "2", dir.pathOf("source"), dir.pathOf("target")};
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(2, 0, 0, 0, 0, 0));
#ifndef QUORBEX_BATCH_SANITIZED
    // Keeping the full path of each level would take about 201 x (1 + 2 + ... + 2,000) bytes, some
    // 400 MB, so the 64 MiB bound tells the two ways of walking apart.
    EXPECT_LT(result.peakKibibytes, 64 * 1024);
#endif
    at = open(dir.pathOf("target").c_str(), O_RDONLY | O_DIRECTORY);
    // Descends as the tree was built, one name at a time. A missing level makes openat return -1,
    // which ends the loop and is caught by the ASSERT after it.
    for (int level = 1; level <= kLevels && at >= 0; ++level) {
        int next = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
    }
    ASSERT_GE(at, 0) << "the deepest directory is missing in TARGET";
    struct stat picture;
    EXPECT_EQ(fstatat(at, "x.lbm", &picture, 0), 0);
    EXPECT_EQ(picture.st_size, 72504);
    close(at);
    // Deeper than std::filesystem can remove.
    EXPECT_EQ(std::system(("rm -rf '" + dir.pathOf("source") + "' '" + dir.pathOf("target") + "'").c_str()), 0);
}

// 8 MB on disk, 17 TB as quorbex reads it: 2,000 blocks of 65,535 x 65,535
// pixels, each descriptor where the one before it ends, the pixels holes.
void writeSparseDigitizerFile(const std::string& path) {
    const int kBlocks = 2000;
    // A 32-byte descriptor and two bytes a pixel, 8,589,672,482 bytes in all. The off_t operand
    // makes the product 64 bits wide; 65535 * 65535 is 4,294,836,225 and would overflow an int.
    const off_t kBlockBytes = 32 + 2 * off_t{65535} * 65535;
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    std::string header(256, '\0');
    header[2] = 1;  // firstBlockOffset 256
    // The block count is stored high byte first: 2,000 is 0x07D0, so 0x07 goes before 0xD0.
    header[6] = static_cast<char>(kBlocks >> 8);
    header[7] = static_cast<char>(kBlocks & 0xFF);
    // The text is exactly 16 characters long, so the replacement keeps the header at 256 bytes and
    // the first descriptor at its offset.
    header.replace(16, 16, "DIGITIZER 3 Ver2");
    ASSERT_EQ(pwrite(file, header.data(), header.size(), 0), 256);
    // The length is given because the text holds zero bytes; without it the string would end at
    // the first one and be empty.
    std::string descriptor("\0\0\0\x20\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0HUGE BLOCK      ", 32);
    for (int block = 0; block < kBlocks; ++block) {
        // Block 0 goes to offset 256, block 1 to 256 + 8,589,672,482, and so on. Writing only the
        // descriptors leaves the space between them as holes.
        ASSERT_EQ(pwrite(file, descriptor.data(), descriptor.size(), 256 + block * kBlockBytes), 32);
    }
    // Extends the file over the last block's pixels, which no write has reached, so that this
    // block is complete too.
    ASSERT_EQ(ftruncate(file, 256 + kBlocks * kBlockBytes), 0);
    close(file);
}

// A file that would keep a slot busy for hours is killed after --timeout,
// fails with nothing of it placed, and the batch goes on.
TEST(BatchLimits, AConversionLongerThanTheTimeoutFails) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/a.dig", digitizerNumber(1));
    writeSparseDigitizerFile(source + "/huge.dig");
    writeWhole(source + "/z.dig", digitizerNumber(2));
    BatchRequest request;
    // The test's own bound, well above the 2 s given to the batch, in case the batch does not kill
    // the conversion itself.
    request.prefix = {"timeout", "120"};
    // With a single slot all three files have to pass through the one that huge.dig blocks, so
    // both small ones can succeed only if the slot is freed again.
    request.arguments = {"-j", "1", "--timeout", "2", source, dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "huge.dig: took longer than 2 s\n" + summaryLine(2, 0, 1, 0, 0, 0, "1 took longer than 2 s"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.pathOf("target"))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The whole listing is compared, so any remnant of huge.dig would show, a temporary file
    // included.
    EXPECT_EQ(names, (std::vector<std::string>{"a.dbl", "a.lbm", "z.dbl", "z.lbm"}));
}

TEST(BatchConsole, HelpAndVersionAnswerOnStandardOutput) {
    ScratchDirectory dir;
    for (const char* word : {"--help", "--version"}) {
        SCOPED_TRACE(word);
        BatchRequest request;
        request.arguments = {word};
        request.errorFile = dir.pathOf("errors.txt");
        request.outputFile = dir.pathOf("output.txt");
        BatchResult result = runBatch(request);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "");
        std::string output = readWhole(request.outputFile);
        if (std::string(word) == "--version") {
            EXPECT_EQ(output, "quorbex-batch " QUORBEX_EXPECTED_VERSION "\n");
        } else {
            // rfind with position 0 tries only the very start, so the usage line must open the
            // output.
            EXPECT_EQ(output.rfind("usage: quorbex-batch [options] SOURCE TARGET\n", 0), 0u);
            for (const char* option : {"-j N", "--force", "--no-dbl", "--full-names", "--salvage", "--shard K/N", "--exclude",
                                       "--dry-run", "--report FILE", "--timeout SECONDS", "--progress",
                                       "--quorbex PATH", "--help", "--version"}) {
                EXPECT_NE(output.find(option), std::string::npos) << option;
            }
            // The usage text names every list --format takes.
            std::size_t format = output.find("  --format LIST");
            // An ASSERT, since substr below throws when its start is npos.
            ASSERT_NE(format, std::string::npos);
            const std::string formatLine = output.substr(format, output.find('\n', format) - format);
            for (const char* list : {"ilbm", "png", "ilbm,png", "png,ilbm"}) {
                // The space in front keeps "png" from being found after the comma of "ilbm,png".
                EXPECT_NE(formatLine.find(std::string(" ") + list), std::string::npos) << list << ": " << formatLine;
            }
        }
    }
}

// Closed standard streams and a console pipe that breaks change nothing of
// what the batch makes, nor its status.
TEST(BatchConsole, AClosedOrBrokenConsoleChangesNothing) {
    for (int broken = 0; broken < 2; ++broken) {
        SCOPED_TRACE(broken ? "a console pipe nobody reads" : "descriptors 0 to 2 closed");
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        // Cut to its first 200 bytes so that one conversion fails: its message must still reach
        // the report when the console is gone, and status 1 comes from this file, not from the
        // console.
        writeWhole(source + "/y.dig", digitizerNumber(2).substr(0, 200));
        BatchRequest request;
        request.closeStandardStreams = broken == 0;
        request.brokenErrorPipe = broken == 1;
        request.errorFile = dir.pathOf("errors.txt");
        request.arguments = {"--report", dir.pathOf("report.txt"), source, dir.pathOf("target")};
        BatchResult result = runBatch(request);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(readWhole(dir.pathOf("report.txt")), "converted\tx.dig\tx.lbm\nfailed\ty.dig\t'y.dig' is truncated.\n");
        Plain plain = convertPlainly(digitizerNumber(1));
        EXPECT_TRUE(readWhole(dir.pathOf("target/x.lbm")) == plain.picture);
        EXPECT_TRUE(readWhole(dir.pathOf("target/x.dbl")) == plain.blockList);
    }
}

// On a terminal the progress line shows the scan and the conversions, and is
// cleared before the summary.
TEST(BatchConsole, AProgressLineOnATerminal) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    for (int i = 0; i < 3; ++i) writeWhole(source + "/x" + std::to_string(i) + ".dig", digitizerNumber(static_cast<std::uint16_t>(i)));
    int master = -1;
    int slave = -1;
    struct winsize size = {};
    size.ws_col = 40;
    size.ws_row = 24;
    // The size is handed over here because a new pseudo-terminal otherwise reports 0 columns and 0
    // rows.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // Only standard error is the terminal; input and output go to the null device, so whatever
        // appears on the screen was written to descriptor 2.
        dup2(slave, 2);
        execl(QUORBEX_BATCH_BINARY, QUORBEX_BATCH_BINARY, source.c_str(), dir.pathOf("target").c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffers copied from the
        // test process, and 127 makes the status check below fail.
        _exit(127);
    }
    // The parent's copy must go, because reading the master ends only when no process holds the
    // slave open any more.
    close(slave);
    std::string screen;
    char buffer[4096];
    // Read to the end before waiting for the child, which could otherwise block on a full terminal
    // buffer. On Linux the end shows as a failed read (EIO) rather than 0, and the loop stops on
    // both.
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, static_cast<std::size_t>(got));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("\rscanning \xC2\xB7 "), std::string::npos) << screen;
    // The first count, before any conversion has finished. ESC [K erases the rest of the line, so
    // nothing of a longer text before it stays visible.
    EXPECT_NE(screen.find("\r0 of 3 \xC2\xB7 0 failed\x1B[K"), std::string::npos) << screen;
    std::string summary = summaryLine(3, 0, 0, 0, 0, 0);
    summary.insert(summary.size() - 1, "\r");  // the terminal's own line end
    // Taken from the last clearing of the line to the end of the screen text, so the summary must
    // follow it directly and be the last thing written.
    EXPECT_EQ(screen.substr(screen.rfind("\r\x1B[K")), "\r\x1B[K" + summary) << screen;
}

}  // namespace
