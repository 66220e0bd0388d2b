// The stop at chosen moments: the fault library raises the signals in the
// batch at one of its calls, or holds a new child until the test has acted,
// so that each race of the stop protocol happens where it is hardest.
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace {

// The look at the block list's name in TARGET, right before quorbex starts.
const char kLookBeforeTheFork[] = "fstatat:*/target/x.dbl";

struct Held {
    BatchResult result;
    std::string report;
    std::string log;  // the fault library's
    bool held = false;
};

// A batch over one file, x.dig, with the call held as set up.
Held runHeld(const ScratchDirectory& dir, HeldCall& call, const std::vector<std::string>& options = {},
             const std::vector<int>& blocked = {}) {
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    BatchRequest request;
    request.arguments = options;
    request.arguments.insert(request.arguments.end(), {"-j", "1", "--report", dir.pathOf("report.txt"),
                                                       dir.pathOf("source"), dir.pathOf("target")});
    request.environment = call.environment();
    request.environment.push_back("QUORBEX_FAULT_LOG=" + dir.pathOf("fault.log"));
    request.errorFile = dir.pathOf("errors.txt");
    request.blockedSignals = blocked;
    pid_t batch = startBatch(request);
    Held run;
    run.held = call.waitUntilHeld(batch);
    call.release();
    run.result = finishBatch(batch, request);
    run.report = readWhole(dir.pathOf("report.txt"));
    run.log = readWhole(dir.pathOf("fault.log"));
    return run;
}

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Two stop signals one right after the other: the first decides the status.
TEST(BatchStopAt, TheFirstStopSignalIsTheOneThatCounts) {
    const std::vector<int> kOrders[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGQUIT}};
    for (const std::vector<int>& signals : kOrders) {
        SCOPED_TRACE("signal " + std::to_string(signals[0]) + " first");
        ScratchDirectory dir;
        HeldCall call = heldInBatch(kLookBeforeTheFork);
        call.raiseThere(signals);
        call.dontWait();
        Held run = runHeld(dir, call);
        ASSERT_TRUE(run.held) << run.result.standardError;
        EXPECT_EQ(run.result.exitStatus, 128 + signals[0]);
    }
}

// No process starts once a stop has come, also when it comes in the last
// moment before a fork: the look at the flag is taken with the stop
// signals blocked, also those the batch's caller had blocked.
TEST(BatchStopAt, NoProcessStartsAfterAStop) {
    struct StopCase {
        const char* call;
        std::vector<std::string> options;
        std::vector<int> blocked;
        const char* why;
    };
    const StopCase kCases[] = {
        {kLookBeforeTheFork, {}, {}, "while the output names are looked at, before quorbex would start"},
        {kLookBeforeTheFork, {}, {SIGTERM}, "the same, with SIGTERM blocked by the batch's caller"},
        // The wake pipe, the makers' results pipe, then the maker's own.
        {"pipe2::3", {"--format", "png"}, {}, "while the PNG maker's pipe is made, after quorbex"},
    };
    for (const StopCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        HeldCall call = heldInBatch(row.call);
        call.raiseThere({SIGTERM});
        call.dontWait();
        Held run = runHeld(dir, call, row.options, row.blocked);
        ASSERT_TRUE(run.held) << run.result.standardError;
        EXPECT_EQ(run.result.exitStatus, 128 + SIGTERM) << run.result.standardError;
        EXPECT_EQ(run.report, "not-converted\tx.dig\tstopped\n");
        int conversions = row.options.empty() ? 0 : 1;
        EXPECT_EQ(count(run.log, "fork "), conversions) << "a process started after the stop:\n" << run.log;
        EXPECT_TRUE(snapshot(dir.pathOf("target")).empty());
    }
}

// A stop signal that reaches a new child before it runs anything (a Ctrl-C
// to the batch's process group, which the child is in until it makes its
// own) ends it, as the signal's default: it is blocked across the fork, so
// that no handler of the batch's runs in the child.
TEST(BatchStopAt, AStopSignalThatReachesANewChildEndsIt) {
    struct ChildCase {
        const char* call;
        std::vector<std::string> options;
        const char* line;  // on the console
        const char* report;
        const char* why;
    };
    const ChildCase kCases[] = {
        {"fork::1", {}, "", "failed\tx.dig\tquorbex was ended by signal 2\n", "the conversion, before it runs quorbex"},
        {"fork::2", {"--format", "png"}, "was ended by signal 2; the batch makes those PNGs itself",
         "converted\tx.dig\tx.png\n", "the PNG maker, before it makes any"},
    };
    for (const ChildCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        HeldCall call = heldInBatch(row.call);
        call.raiseThere({SIGINT});
        call.dontWait();
        Held run = runHeld(dir, call, row.options);
        ASSERT_TRUE(run.held) << run.result.standardError;
        EXPECT_EQ(run.report, row.report) << run.result.standardError;
        EXPECT_NE(run.result.standardError.find(row.line), std::string::npos) << run.result.standardError;
        if (row.options.empty()) {
            EXPECT_EQ(count(run.log, "execv "), 0) << run.log;
        }
    }
}

// Whether the process ends within ten seconds.
bool endsSoon(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (processEnded(pid)) return true;
        usleep(10000);
    }
    return false;
}

// The conversion's shell has a child of its own; a stop, or the deadline,
// kills them both.
TEST(BatchStopAt, AConversionIsKilledWithWhatItStarted) {
    struct KillCase {
        std::vector<std::string> options;
        bool stop;
        int exitStatus;
        const char* report;
        const char* why;
    };
    const KillCase kCases[] = {
        {{}, true, 128 + SIGTERM, "not-converted\tx.dig\tstopped\n", "a stop"},
        {{"--timeout", "1"}, false, 1, "failed\tx.dig\ttook longer than 1 s\n", "the deadline"},
    };
    for (const KillCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        const std::string grandchild = dir.pathOf("grandchild");
        const std::string started = dir.pathOf("started");
        BatchRequest request;
        request.arguments = row.options;
        request.arguments.insert(
            request.arguments.end(),
            {"--report", dir.pathOf("report.txt"), "--quorbex",
             writeWrapper(dir, "sleep 60 & echo $! > '" + grandchild + "'; : > '" + started + "'; wait"),
             dir.pathOf("source"), dir.pathOf("target")});
        // Its second passes in 50 ms.
        request.environment = batchFaults("clock-speed-20");
        request.errorFile = dir.pathOf("errors.txt");
        pid_t batch = startBatch(request);
        ASSERT_TRUE(waitForFile(started));
        if (row.stop) kill(batch, SIGTERM);
        BatchResult result = finishBatch(batch, request);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(readWhole(dir.pathOf("report.txt")), row.report);
        std::string pid = readWhole(grandchild);
        ASSERT_FALSE(pid.empty());
        bool ended = endsSoon(static_cast<pid_t>(std::stol(pid)));
        if (!ended) kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        EXPECT_TRUE(ended) << "the conversion's child outlived it";
    }
}

// The batch killed outright: a child that is not yet a conversion never
// becomes one, and a PNG maker in the middle of a PNG dies with it.
TEST(BatchStopAt, TheChildrenOfABatchKilledOutrightEndWithIt) {
    struct KilledCase {
        const char* call;
        std::vector<std::string> options;
        bool goesOn;  // the child goes on from where it was held once the batch is dead
        const char* why;
    };
    const KilledCase kCases[] = {
        {"fork::1", {}, true, "a conversion's process, before it runs quorbex"},
        {"openat:*/0/p.png", {"--format", "png"}, false, "a PNG maker, as it makes its PNG"},
    };
    for (const KilledCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        HeldCall call = heldInBatch(row.call);
        BatchRequest request;
        request.arguments = row.options;
        request.arguments.insert(request.arguments.end(), {"-j", "1", dir.pathOf("source"), dir.pathOf("target")});
        request.environment = call.environment();
        request.environment.push_back("QUORBEX_FAULT_LOG=" + dir.pathOf("fault.log"));
        request.errorFile = dir.pathOf("errors.txt");
        pid_t batch = startBatch(request);
        bool held = call.waitUntilHeld(batch);
        kill(batch, SIGKILL);
        finishBatch(batch, request);
        if (row.goesOn) call.release();
        ASSERT_TRUE(held);
        EXPECT_TRUE(endsSoon(call.pid())) << "the batch's child lives on";
        call.release();
        if (!endsSoon(call.pid())) kill(call.pid(), SIGKILL);
        if (row.goesOn) {
            EXPECT_EQ(count(readWhole(dir.pathOf("fault.log")), "execv "), 0) << "quorbex ran for a batch that is gone";
        }
    }
}

}  // namespace
