// The thumbnailer under the fault library: stopped while it writes the PNG
// (its write pauses half-way), with and without files that have no name,
// after which nothing but OUTPUT, as it was, may stay; and its input turned
// into a FIFO between its look at the name and its open.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

const char kOldThumbnail[] = "the old thumbnail";
const char kTemporaryPrefix[] = ".quorbex-tmp-";
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

std::set<std::string> temporaryFilesIn(const ScratchDirectory& dir) {
    std::set<std::string> found;
    for (const std::string& name : entriesIn(dir.path())) {
        if (name.rfind(kTemporaryPrefix, 0) == 0) found.insert(name);
    }
    return found;
}

RunRequest thumbnailRun(const ScratchDirectory& logs, const char* fault) {
    RunRequest request;
    request.program = {QUORBEX_THUMBNAILER_BINARY};
    request.arguments = {"-s", "128", "in.dig", "out.png"};
    request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, fault, logs.pathOf("fault.log"));
    request.timeoutSeconds = 60;  // only against a hang
    return request;
}

// Until the log has the line, or for at most 30 seconds.
std::string waitForLog(const ScratchDirectory& logs, const std::string& line) {
    std::string log;
    for (int tries = 0; tries < 3000; ++tries) {
        log = logs.readFile("fault.log");
        if (log.find(line) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
}

// The wait status, killing the run when it outlives the signal by 30 seconds.
int waitForEnd(pid_t pid) {
    int status = 0;
    for (int tries = 0; tries < 3000; ++tries) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "still running after the signal";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

TEST(StoppedThumbnailer, LeavesOnlyTheOldOutputWhenStoppedMidWrite) {
    struct Case {
        const char* why;
        const char* fault;
        int signal;
        bool named;  // the file system lacks O_TMPFILE, so the file must have a name
    };
    const Case cases[] = {
        {"no name while written, SIGTERM", "pause-write", SIGTERM, false},
        {"no name while written, SIGKILL", "pause-write", SIGKILL, false},
        {"a name while written, SIGINT", "pause-write-no-tmpfile", SIGINT, true},
        {"a name while written, SIGTERM", "pause-write-no-tmpfile", SIGTERM, true},
        {"a name while written, SIGHUP", "pause-write-no-tmpfile", SIGHUP, true},
    };
    // A signal ignored here would be ignored by the run too, which keeps it so.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    const std::string input = digitizerFileOf({solidBlock(0, 0, 320, 224, 5)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ScratchDirectory logs;
        dir.writeFile("in.dig", input);
        dir.writeFile("out.png", kOldThumbnail);
        StartedRun run = startQuorbex(dir.path(), thumbnailRun(logs, c.fault), logs.pathOf("console"));
        ASSERT_GT(run.pid, 0);
        const std::string log = waitForLog(logs, std::string("fault ") + c.fault + "\n");
        ASSERT_NE(log.find(std::string("fault ") + c.fault + "\n"), std::string::npos)
            << "the write never paused:\n" << log;
        EXPECT_EQ(temporaryFilesIn(dir).size(), c.named ? 1u : 0u) << "the temporary file's name mid-write";

        kill(run.pid, c.signal);
        int status = waitForEnd(run.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
        EXPECT_EQ(entriesIn(dir.path()), (std::set<std::string>{"in.dig", "out.png"}));
        EXPECT_EQ(dir.readFile("out.png"), kOldThumbnail);
    }
}

// Where the temporary file must have a name, it is renamed into place, or
// removed when it cannot be.
TEST(StoppedThumbnailer, WithoutUnnamedFilesPlacesOrRemovesTheNamedOne) {
    struct Case {
        const char* why;
        bool directoryInTheWay;
    };
    const Case cases[] = {
        {"over an old thumbnail", false},
        {"a directory in the way", true},
    };
    const std::string input = digitizerFileOf({solidBlock(0, 0, 320, 224, 5)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ScratchDirectory logs;
        dir.writeFile("in.dig", input);
        if (c.directoryInTheWay) {
            dir.makeDirectory("out.png");
        } else {
            dir.writeFile("out.png", kOldThumbnail);
        }
        RunResult result = runQuorbex(dir.path(), thumbnailRun(logs, "no-tmpfile"));
        const std::string log = logs.readFile("fault.log");
        EXPECT_NE(log.find("fault no-tmpfile\n"), std::string::npos) << log;
        EXPECT_EQ(entriesIn(dir.path()), (std::set<std::string>{"in.dig", "out.png"}));
        if (c.directoryInTheWay) {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, "Can not write 'out.png': Is a directory.\n");
        } else {
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(dir.readFile("out.png").compare(0, 8, kPngSignature), 0) << "not the new PNG";
        }
    }
}

// Its own calls failing as disks make them fail: the thumbnail is placed
// whole or not at all, OUTPUT keeps the old one, and nothing stays beside it;
// an interrupted read or write is only tried again.
TEST(FailingThumbnailer, EachFailedCallLeavesTheOldOutputAndNothingBesideIt) {
    struct CallCase {
        const char* faults;
        std::array<Stream, 3> streams;
        std::string message;  // "" for a thumbnail made
        const char* why;
    };
    const std::array<Stream, 3> kPipes = {Stream::Pipe, Stream::Pipe, Stream::Pipe};
    const char kFailed[] = "Can not write 'out.png': Input/output error.\n";
    const CallCase cases[] = {
        {"eintr", kPipes, "", "every other read and write interrupted"},
        {"close=* (deleted)", kPipes, kFailed, "the file without a name: its close fails, as a late write does"},
        {"rename=*/out.png", kPipes, kFailed, "linked beside the old thumbnail, and not renamed over it"},
        {"no-tmpfile,close=*/.quorbex-tmp-*", kPipes, kFailed, "the named file: its close fails"},
        {"no-tmpfile,rename=*/out.png", kPipes, kFailed, "the named file is not renamed"},
        {"no-null", {Stream::Closed, Stream::Pipe, Stream::Pipe}, "Can not open '/dev/null'.\n",
         "no standard input, and no null device to put there"},
    };
    const std::string input = digitizerFileOf({solidBlock(0, 0, 320, 224, 5)});
    std::string expected;
    {
        ScratchDirectory plain;
        plain.writeFile("in.dig", input);
        RunRequest request = thumbnailRun(plain, "");
        request.environment.clear();
        ASSERT_EQ(runQuorbex(plain.path(), request).exitStatus, 0);
        expected = plain.readFile("out.png");
    }
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ScratchDirectory logs;
        dir.writeFile("in.dig", input);
        dir.writeFile("out.png", kOldThumbnail);
        RunRequest request = thumbnailRun(logs, c.faults);
        request.streams = c.streams;
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_NE(logs.readFile("fault.log").find("fault " + std::string(c.faults).substr(0, 4)), std::string::npos)
            << "the fault never came";
        EXPECT_EQ(result.standardError, c.message);
        EXPECT_EQ(result.exitStatus, c.message.empty() ? 0 : 1);
        EXPECT_EQ(entriesIn(dir.path()), (std::set<std::string>{"in.dig", "out.png"}));
        EXPECT_TRUE(dir.readFile("out.png") == (c.message.empty() ? expected : std::string(kOldThumbnail)));
    }
}

// Without O_NONBLOCK the open would wait for a writer that never comes.
TEST(SwappedInput, AFifoInPlaceOfTheInputAtItsOpenIsRefusedWithoutWaiting) {
    ScratchDirectory dir;
    ScratchDirectory logs;
    dir.writeFile("in.dig", digitizerFileOf({solidBlock(0, 0, 320, 224, 5)}));
    RunRequest request = thumbnailRun(logs, "fifo-at-open");
    request.timeoutSeconds = 20;
    RunResult result = runQuorbex(dir.path(), request);
    EXPECT_NE(logs.readFile("fault.log").find("fault fifo-at-open\n"), std::string::npos) << "never swapped";
    EXPECT_EQ(result.signal, 0) << "it waited";
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "'in.dig' is not a regular file.\n");
    EXPECT_EQ(entriesIn(dir.path()), std::set<std::string>{"in.dig"});
}

}  // namespace
