// The overwrite question on a real pseudo-terminal: single keys without echo and
// without Enter, and the terminal's own settings back however the run ends.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gtest/gtest.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous, for sanitizer builds on a busy machine; only a broken program waits this long.
constexpr std::chrono::seconds kPatience(20);

const char kQuestion[] = "Would you like do over write?(y/n)";

// The terminal turns every "\n" the program writes into CR LF (ONLCR).
std::string asShown(const std::string& text) { return withCrLf(text); }

void expectSameSettings(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::vector<cc_t>(after.c_cc, after.c_cc + NCCS), std::vector<cc_t>(before.c_cc, before.c_cc + NCCS));
}

// One run of the binary with the slave side of a fresh pseudo-terminal as its
// controlling terminal and standard input, output and error; ignoredSignal,
// unless 0, is ignored as the caller's choice (SIG_IGN survives exec, as nohup uses it).
class TerminalRun {
public:
    TerminalRun(const std::string& directory, const std::vector<std::string>& arguments, int ignoredSignal = 0) {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        tcgetattr(master_, &before_);
        std::vector<std::string> command = quorbexCommand();
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : command) argv.push_back(word.data());
        argv.push_back(nullptr);

        child_ = fork();
        if (child_ == 0) {
            close(master_);
            if (login_tty(slave) != 0 || chdir(directory.c_str()) != 0) _exit(126);
            // The test's own dispositions must not leak in: the signals under test end the process.
            for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signalNumber, SIG_DFL);
            if (ignoredSignal != 0) std::signal(ignoredSignal, SIG_IGN);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setenv("ASAN_OPTIONS", "exitcode=86", 0);
            setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(slave);
        if (child_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    }

    ~TerminalRun() {
        if (child_ > 0 && !reaped_) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    const termios& settingsBefore() const { return before_; }
    const std::string& output() const { return output_; }

    termios settingsNow() const {
        termios now = {};
        tcgetattr(master_, &now);
        return now;
    }

    // Reads what the program shows until the text is there; false at the end of
    // the output or when the program takes too long.
    bool readUntil(const std::string& text) {
        Clock::time_point deadline = Clock::now() + kPatience;
        while (output_.find(text) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // The question waits for a key once the program has changed the terminal's
    // local modes; false if it never does.
    bool waitForSettingsChange() const {
        Clock::time_point deadline = Clock::now() + kPatience;
        while (settingsNow().c_lflag == before_.c_lflag) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    void type(const std::string& keys) const {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    void sendSignal(int signalNumber) const { kill(child_, signalNumber); }

    // Reads the rest of the output and waits for the end of the process; false if it does not end.
    bool finish(int& waitStatus) {
        Clock::time_point deadline = Clock::now() + kPatience;
        while (readSome(deadline)) {
        }
        for (;;) {
            pid_t done = waitpid(child_, &waitStatus, WNOHANG);
            if (done == child_) {
                reaped_ = true;
                return true;
            }
            if (done < 0 && errno != EINTR) return false;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    // False once the slave side is closed by everyone, or at the deadline.
    bool readSome(Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd ready = {master_, POLLIN, 0};
            int count = poll(&ready, 1, static_cast<int>(left));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            char buffer[512];
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;  // EIO: the program and everything it started have gone
            output_.append(buffer, static_cast<std::size_t>(got));
            return true;
        }
    }

    int master_ = -1;
    pid_t child_ = -1;
    bool reaped_ = false;
    termios before_ = {};
    std::string output_;
};

// Started directly, with no wrapper such as wine, and no Windows binary.
bool binaryIsPosix() { return quorbexCommand().size() == 1 && !binaryIsWindows(); }

std::string oneBlockDigitizer() { return digitizerFileOf({solidBlock(0, 0, 8, 1, 0x81)}); }

// Starts a run that finds pic.lbm and asks; returns once it waits for a key.
bool startAsking(TerminalRun& run) {
    if (!run.readUntil(kQuestion)) {
        ADD_FAILURE() << "no question; the terminal showed: " << testing::PrintToString(run.output());
        return false;
    }
    EXPECT_EQ(run.output(), asShown(bannerText() + "'pic.lbm' is already available in this disk.\n") + kQuestion);
    if (!run.waitForSettingsChange()) {
        ADD_FAILURE() << "the terminal stayed in line mode";
        return false;
    }
    tcflag_t localModes = run.settingsNow().c_lflag;
    EXPECT_EQ(localModes & ICANON, 0u) << "keys must come without Enter";
    EXPECT_EQ(localModes & ECHO, 0u) << "keys must not be echoed";
    EXPECT_NE(localModes & ISIG, 0u) << "Ctrl-C must still end the run";
    return true;
}

const TestFile kOldPicture = {"pic.lbm", "old picture"};

struct KeysCase {
    const char* why;
    std::string keys;
    std::string shownAfterQuestion;
    int exitStatus;
    std::vector<FileOutcome> outcomes;
    int ignoredSignal = 0;  // by the caller
};

TEST(Terminal, OneKeyWithoutEchoOrEnter) {
    if (!binaryIsPosix()) GTEST_SKIP() << "the Windows console is no POSIX terminal";
    QUORBEX_NEEDS(pseudoTerminalOpens(), "a pseudo-terminal");
    const KeysCase cases[] = {
        {"ignored keys and Enter show nothing, y is shown once", "x1\ry", "y\n", 0,
         {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}}},
        {"Y needs no Enter", "Y", "Y\n", 0, {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}}},
        {"N after ignored keys", "x\r1N", "N\n\nbreak!.\n", 1, {}},
        {"SIGINT ignored by the caller (nohup): Ctrl-C is ignored too, then y", "\x03y", "y\n", 0,
         {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}}, SIGINT},
    };
    for (const KeysCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        std::vector<TestFile> before = {{"in.dig", oneBlockDigitizer()}, kOldPicture};
        writeFiles(dir, before);
        TerminalRun run(dir.path(), {"in.dig", "pic"}, c.ignoredSignal);
        if (!startAsking(run)) continue;
        std::size_t questionEnd = run.output().size();

        run.type(c.keys);
        int waitStatus = 0;
        if (!run.finish(waitStatus)) {
            ADD_FAILURE() << "the run did not end; the terminal showed: " << testing::PrintToString(run.output());
            continue;
        }
        EXPECT_EQ(run.output().substr(questionEnd), asShown(c.shownAfterQuestion));
        EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == c.exitStatus) << "wait status " << waitStatus;
        expectSameSettings(run.settingsBefore(), run.settingsNow());
        expectFilesLeft(dir, before, c.outcomes);
    }
}

struct SignalCase {
    const char* why;
    int signalNumber;
    std::string typed;  // how the user sends it; empty: kill()
};

TEST(Terminal, SettingsComeBackWhenASignalEndsTheWait) {
    if (!binaryIsPosix()) GTEST_SKIP() << "the Windows console is no POSIX terminal";
    QUORBEX_NEEDS(pseudoTerminalOpens(), "a pseudo-terminal");
    const SignalCase cases[] = {
        {"Ctrl-C typed: signals still reach the program", SIGINT, "\x03"},
        {"SIGINT", SIGINT, ""},
        {"SIGTERM", SIGTERM, ""},
        {"SIGHUP", SIGHUP, ""},
        {"SIGQUIT", SIGQUIT, ""},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        std::vector<TestFile> before = {{"in.dig", oneBlockDigitizer()}, kOldPicture};
        writeFiles(dir, before);
        TerminalRun run(dir.path(), {"in.dig", "pic"});
        if (!startAsking(run)) continue;
        std::size_t questionEnd = run.output().size();

        if (c.typed.empty()) {
            run.sendSignal(c.signalNumber);
        } else {
            run.type(c.typed);
        }
        int waitStatus = 0;
        if (!run.finish(waitStatus)) {
            ADD_FAILURE() << "the run did not end; the terminal showed: " << testing::PrintToString(run.output());
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == c.signalNumber)
            << "wait status " << waitStatus;
        EXPECT_EQ(run.output().substr(questionEnd), "");
        expectSameSettings(run.settingsBefore(), run.settingsNow());
        expectFilesLeft(dir, before, {});
    }
}

}  // namespace
