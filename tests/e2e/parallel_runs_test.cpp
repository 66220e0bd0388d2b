// Runs side by side in one directory take turns at the scratch file, and a run
// killed at any moment of its work does not keep the next one from finishing.
// Built once more with QUORBEX_FAULT_SHIM, every run finds the directory
// unlockable, as over NFS, and locks the scratch file instead.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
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

// nobody, who owns none of the files
constexpr int kUnprivilegedUser = 65534;

// Every run of these tests starts from here; faultLog may be "".
RunRequest conversionRequest(const std::string& input, const std::string& picture, const std::string& faultLog) {
    RunRequest request;
    request.arguments = {"/y", input, picture};
#ifdef QUORBEX_FAULT_SHIM
    request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, "directory-lock", faultLog);
#else
    static_cast<void>(faultLog);
#endif
    return request;
}

// Input n has a block, a colour and a label of its own, so that a picture or a
// block list that took another run's data shows.
std::string distinctDigitizer(int n) {
    TestDigitizer file;
    const auto index = static_cast<std::uint16_t>(16 + n);
    TestBlock block = solidBlock(static_cast<std::uint16_t>(9 * n), static_cast<std::uint16_t>(5 * n), 64, 48, index);
    block.definitions = {{index, static_cast<std::uint16_t>((n << 8) | ((15 - n) << 4) | 0x5)}};
    block.label = "input " + std::to_string(n);
    file.blocks.push_back(block);
    file.blocks.push_back(solidBlock(0, 200, 320, 24, static_cast<std::uint16_t>(n)));
    return buildDigitizerFile(file);
}

std::string numbered(const char* stem, int n, const char* extension) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%02d%s", stem, n, extension);
    return name;
}

struct Conversion {
    std::string input;    // digitizer file name
    std::string picture;  // the picture name given, without extension
    std::string digitizer;
    std::string lbm;      // what the run writes when it runs alone
    std::string dbl;
};

// The outputs of one conversion with nothing else running.
Conversion convertAlone(const std::string& input, const std::string& picture, const std::string& digitizer) {
    Conversion conversion{input, picture, digitizer, "", ""};
    ScratchDirectory dir;
    dir.writeFile(input, digitizer);
    RunResult result = runQuorbex(dir.path(), conversionRequest(input, picture, ""));
    EXPECT_EQ(result.exitStatus, 0) << "alone: " << result.standardError;
    conversion.lbm = dir.readFile(picture + ".lbm");
    conversion.dbl = dir.readFile(picture + ".dbl");
    EXPECT_EQ(conversion.lbm.size(), kPictureBytes);
    return conversion;
}

// Polls rather than sleeps; the limit only keeps a broken run from hanging the test.
bool pollUntil(const std::function<bool()>& ready) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The runs' directory, and whose the runs are.
struct RunsDirectory {
    mode_t mode;     // given to the directory once the inputs are in; 0: as made
    bool otherUser;  // as an unprivileged user rather than as the test (root)
};

void expectRunsTakeTurns(const RunsDirectory& how) {
    const int runCount = 16;
    // Under wine every start takes long.
    const int rounds = binaryIsWindows() ? 3 : 5;
    std::vector<Conversion> conversions;
    for (int n = 0; n < runCount; ++n) {
        conversions.push_back(convertAlone(numbered("in", n, ".dig"), numbered("pic", n, ""), distinctDigitizer(n)));
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ScratchDirectory dir;
        ScratchDirectory logs;  // apart, so that the directory holds only the runs' files
        std::set<std::string> expectedFiles;
        for (const Conversion& c : conversions) {
            dir.writeFile(c.input, c.digitizer);
            EXPECT_EQ(chmod(dir.pathOf(c.input).c_str(), 0644), 0);
            expectedFiles.insert({c.input, c.picture + ".lbm", c.picture + ".dbl"});
        }
        if (how.mode != 0) {
            EXPECT_EQ(chmod(dir.path().c_str(), how.mode), 0) << std::strerror(errno);
        }
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<StartedRun> runs;
        for (int n = 0; n < runCount; ++n) {
            RunRequest request = conversionRequest(conversions[n].input, conversions[n].picture,
                                                   logs.pathOf(numbered("fault", n, ".log")));
            if (how.otherUser) {
                request.userId = kUnprivilegedUser;
                request.groupId = kUnprivilegedUser;
            }
            runs.push_back(startQuorbex(dir.path(), request, logs.pathOf(numbered("run", n, ".err")), gate));
        }
        // Every run waits at the gate until now, so that they all start together.
        close(gate[1]);
        close(gate[0]);

        std::ostringstream failedRuns;
        std::ostringstream wrongFiles;
        int wrongFileCount = 0;
        for (int n = 0; n < runCount; ++n) {
            const Conversion& c = conversions[n];
            RunResult result = finishQuorbex(runs[n]);
            if (result.exitStatus != 0 || result.standardError != bannerText()) {
                failedRuns << " " << c.picture << " (status " << result.exitStatus << ", signal " << result.signal
                           << ", " << result.standardError.substr(bannerText().size()) << ")";
            }
#ifdef QUORBEX_FAULT_SHIM
            if (logs.readFile(numbered("fault", n, ".log")).find("fault directory-lock\n") == std::string::npos) {
                failedRuns << " " << c.picture << " (its directory's lock never failed)";
            }
#endif
            if (dir.readFile(c.picture + ".lbm") != c.lbm) {
                wrongFiles << " " << c.picture << ".lbm";
                ++wrongFileCount;
            }
            if (dir.readFile(c.picture + ".dbl") != c.dbl) {
                wrongFiles << " " << c.picture << ".dbl";
                ++wrongFileCount;
            }
        }
        EXPECT_EQ(failedRuns.str(), "") << "runs that did not end as they do alone";
        EXPECT_EQ(wrongFileCount, 0) << "of " << 2 * runCount << " outputs, these differ from a run alone:"
                                     << wrongFiles.str();
        EXPECT_FALSE(dir.exists(kScratchName));
        // Readable again, for the listing and the clean-up.
        EXPECT_EQ(chmod(dir.path().c_str(), 0700), 0);
        EXPECT_EQ(listFiles(dir), expectedFiles);
    }
}

TEST(ParallelRuns, RunsInOneDirectoryTakeTurnsAtTheScratchFile) { expectRunsTakeTurns({0, false}); }

#ifndef QUORBEX_FAULT_SHIM
// A user who may write the directory but not read it cannot open it to lock
// it, so the scratch file's own lock must hold. Root could open it, so the
// runs are another user's when the test is root.
TEST(ParallelRuns, RunsInADirectoryTheyCannotReadTakeTurnsAtTheScratchFile) {
    if (binaryIsWindows()) GTEST_SKIP() << "POSIX permissions; the Windows lock does not open the directory";
    if (geteuid() == 0) {
        QUORBEX_NEEDS(nobodyCanRun({quorbexCommand().back()}), "a way for nobody to run " + quorbexCommand().back());
    }
    expectRunsTakeTurns({0333, geteuid() == 0});
}
#endif

// --- Runs killed with SIGKILL --------------------------------------------------

// A run that blocks where the test wants it: its picture is a FIFO, which the
// run's final open waits on (the probe only looks at the name).
class FifoPicture {
public:
    FifoPicture(const ScratchDirectory& dir, const std::string& name) : path_(dir.pathOf(name)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0644), 0) << std::strerror(errno);
    }
    // Lets the run's own open go on, and takes all that it writes.
    std::string readAll() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

// True when the kernel lists the process as waiting for a flock.
bool waitsForLock(int pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // "1: -> FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"
        if (words.size() > 5 && words[1] == "->" && words[2] == "FLOCK" && words[5] == std::to_string(pid)) {
            return true;
        }
    }
    return false;
}

std::size_t fileSize(const ScratchDirectory& dir, const std::string& name) {
    struct stat status;
    return stat(dir.pathOf(name).c_str(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

class KilledRuns : public ::testing::Test {
protected:
    void SetUp() override {
        holderConversion_ = convertAlone("in.dig", "pic", distinctDigitizer(3));
        waiterConversion_ = convertAlone("other.dig", "other", distinctDigitizer(7));
        nextConversion_ = convertAlone("next.dig", "next", distinctDigitizer(11));
        dir_.writeFile("in.dig", holderConversion_.digitizer);
        dir_.writeFile("other.dig", waiterConversion_.digitizer);
        dir_.writeFile("next.dig", nextConversion_.digitizer);
    }

    StartedRun start(const Conversion& c, const std::string& log) {
        return startQuorbex(dir_.path(), conversionRequest(c.input, c.picture, ""), logs_.pathOf(log));
    }

    // A run that holds the scratch file's lock: its scratch file is complete,
    // and it waits to open its picture, a FIFO that the test has made.
    StartedRun startHolder() {
        StartedRun holder = start(holderConversion_, "holder.err");
        EXPECT_TRUE(pollUntil([&] { return fileSize(dir_, kScratchName) == kScratchBytes; }))
            << "the holder never completed its scratch file";
        return holder;
    }

    StartedRun startWaiter() {
        StartedRun waiter = start(waiterConversion_, "waiter.err");
        EXPECT_TRUE(pollUntil([&] { return waitsForLock(waiter.pid); })) << "the second run never waited for the lock";
        return waiter;
    }

    static void expectKilled(const StartedRun& run) {
        kill(run.pid, SIGKILL);
        EXPECT_EQ(finishQuorbex(run).signal, SIGKILL);
    }

    void expectCompleted(const StartedRun& run, const Conversion& c) {
        RunResult result = finishQuorbex(run);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, bannerText());
        EXPECT_EQ(dir_.readFile(c.picture + ".lbm"), c.lbm);
        EXPECT_EQ(dir_.readFile(c.picture + ".dbl"), c.dbl);
        EXPECT_FALSE(dir_.exists(kScratchName));
    }

    // The next run in the directory, started once the others have ended.
    void expectNextRunCompletes() {
        SCOPED_TRACE("the next run");
        expectCompleted(start(nextConversion_, "next.err"), nextConversion_);
    }

    enum class Killed { Holder, Waiter };

    // Two runs at the lock: the holder waits to open its picture, a FIFO, and
    // the waiter for the lock; one of them is killed, the other must finish.
    void killOneOfTwoAtTheLock(Killed killed) {
        FifoPicture picture(dir_, "pic.lbm");
        StartedRun holder = startHolder();
        StartedRun waiter = startWaiter();
        if (killed == Killed::Holder) {
            expectKilled(holder);
            expectCompleted(waiter, waiterConversion_);
        } else {
            expectKilled(waiter);
            EXPECT_EQ(picture.readAll(), holderConversion_.lbm);
            RunResult result = finishQuorbex(holder);
            EXPECT_EQ(result.exitStatus, 0);
            EXPECT_EQ(result.standardError, bannerText());
            EXPECT_FALSE(dir_.exists(kScratchName));
        }
        expectNextRunCompletes();
    }

    ScratchDirectory dir_;
    ScratchDirectory logs_;
    Conversion holderConversion_;
    Conversion waiterConversion_;
    Conversion nextConversion_;
};

// The digitizer file is a FIFO that the test fills by halves: the run has read
// the first half and waits for the rest.
TEST_F(KilledRuns, WhileReadingTheDigitizerFile) {
    const std::string fifo = dir_.pathOf("slow.dig");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    StartedRun run = startQuorbex(dir_.path(), conversionRequest("slow.dig", "slow", ""), logs_.pathOf("slow.err"));
    int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string digitizer = holderConversion_.digitizer;
    const std::size_t half = digitizer.size() / 2;
    EXPECT_EQ(write(writer, digitizer.data(), half), static_cast<ssize_t>(half));
    EXPECT_TRUE(pollUntil([&] {
        int unread = -1;
        return ioctl(writer, FIONREAD, &unread) == 0 && unread == 0;
    })) << "the run never read the first half";
    expectKilled(run);
    close(writer);
    expectNextRunCompletes();
}

// The holder dies with the lock and the run that waited for it goes on; the
// waiter dies and takes nothing from the holder.
TEST_F(KilledRuns, WhileHoldingTheLock) { killOneOfTwoAtTheLock(Killed::Holder); }

TEST_F(KilledRuns, WhileWaitingForTheLock) { killOneOfTwoAtTheLock(Killed::Waiter); }

}  // namespace
