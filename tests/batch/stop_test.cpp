// Every child of the batch gets the signals as the batch was started with them.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace {

// What /proc says of a process's blocked and ignored signals, read by a
// shell's builtins alone, so that no child of its own is what it reads.
const char kReadSignals[] =
    "while read -r key value; do case $key in SigBlk:|SigIgn:|SigCgt:) echo \"$key $value\";; esac; done < ";

std::string signalMask(const std::vector<int>& signals) {
    unsigned long long mask = 0;
    for (int signal : signals) mask |= 1ull << (signal - 1);
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", mask);
    return text;
}

// The signals this process ignores.
unsigned long long ignoredHere() {
    std::string status = readWhole("/proc/self/status");
    std::size_t at = status.find("SigIgn:\t");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}

// A conversion and a PNG maker start with the signals blocked and ignored
// that the batch was started with, whatever the batch does with them
// itself (it ignores SIGPIPE and unblocks the stop signals), and a maker
// has no handler of the batch's.
TEST(BatchStop, ChildrenGetTheSignalsTheBatchWasStartedWith) {
    struct SignalCase {
        std::vector<int> blocked;
        bool pipeIgnored;
        const char* why;
    };
    const SignalCase kCases[] = {
        {{}, false, "a plain start: nothing blocked, SIGPIPE at its default"},
        {{SIGUSR1}, true, "SIGPIPE ignored and a signal blocked, as a caller may leave them"},
        {{SIGTERM, SIGHUP}, false, "stop signals blocked by the caller"},
    };
    for (const SignalCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        writeWhole(source + "/a.dig", digitizerNumber(1));
        writeWhole(source + "/b.dig", digitizerNumber(2));
        // The second conversion's only sibling is the maker of the first PNG.
        const std::string wrapper = writeWrapper(
            dir, std::string(kReadSignals) + "/proc/$$/status > '" + dir.pathOf("conversion") + "'\n" +
                     "case \"$INPUT\" in *b.dig) maker=$(tr ' ' '\\n' < /proc/$PPID/task/$PPID/children | grep -vx $$ "
                     "| grep .); " +
                     kReadSignals + "/proc/$maker/status > '" + dir.pathOf("maker") + "';; esac");
        BatchRequest request;
        request.arguments = {"-j", "1", "--format", "png", "--quorbex", wrapper, source, dir.pathOf("target")};
        request.errorFile = dir.pathOf("errors.txt");
        request.blockedSignals = row.blocked;
        request.pipeIgnored = row.pipeIgnored;
        BatchResult result = runBatch(request);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const std::string blocked = "SigBlk: " + signalMask(row.blocked) + "\n";
        // What this test was started with ignored stays so (make leaves glibc's
        // own 32 and 33 ignored); the batch gets SIGINT and SIGPIPE as asked.
        unsigned long long ignoring = ignoredHere() & ~std::stoull(signalMask({SIGINT, SIGPIPE}), nullptr, 16);
        if (row.pipeIgnored) ignoring |= std::stoull(signalMask({SIGPIPE}), nullptr, 16);
        char ignoredText[32];
        std::snprintf(ignoredText, sizeof ignoredText, "%016llx", ignoring);
        const std::string ignored = "SigIgn: " + std::string(ignoredText) + "\n";
        const std::string conversion = readWhole(dir.pathOf("conversion"));
        EXPECT_NE(conversion.find(blocked), std::string::npos) << conversion;
        EXPECT_NE(conversion.find(ignored), std::string::npos) << conversion;
        const std::string maker = readWhole(dir.pathOf("maker"));
        EXPECT_EQ(maker.substr(0, blocked.size() + ignored.size()), blocked + ignored);
        // A sanitizer keeps handlers of its own for the signals of a crash.
        std::size_t caught = maker.find("SigCgt: ");
        ASSERT_NE(caught, std::string::npos) << maker;
        unsigned long long handled = std::stoull(maker.substr(caught + 8, 16), nullptr, 16);
        unsigned long long batchs = std::stoull(signalMask({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}), nullptr, 16);
        EXPECT_EQ(handled & batchs, 0ull) << "a handler of the batch's in the maker: " << maker;
    }
}

}  // namespace
