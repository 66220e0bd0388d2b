// Another batch of the user's holds the index pages' lock: the batch waits,
// says so once, and goes on when the lock goes, or ends at a stop. The fault
// library's log counts the batch's tries at the lock, so the test knows it
// is waiting, and for how long, without a sleep of its own; its clock runs
// fast, so that its second passes at once.
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "index_pages.h"
#include "scratch_directory.h"

namespace {

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Until the log holds so many tries at the pages' lock, or for at most 30 seconds.
bool waitForTries(const std::string& log, int tries) {
    for (int i = 0; i < 3000; ++i) {
        if (count(readWhole(log), "flock busy ") >= tries) return true;
        usleep(10000);
    }
    return false;
}

TEST(BatchPagesWait, AnotherBatchOfTheUsersHoldingThePagesIsWaitedForAndSaidOnce) {
    struct WaitCase {
        bool stop;  // a stop comes while it waits, else the lock goes
        int exitStatus;
        const char* why;
    };
    const WaitCase kCases[] = {
        {false, 0, "the other batch lets the lock go"},
        {true, 128 + SIGINT, "a stop while it waits"},
    };
    for (const WaitCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string target = dir.pathOf("target");
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        const std::vector<std::string> arguments = {"--format", "png", "--index", dir.pathOf("source"), target};
        ASSERT_EQ(runBatch(dir, arguments).exitStatus, 0);
        const std::string page = readWhole(target + "/index.html");

        int targetFd = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int lock = -1;
        std::string why;
        ASSERT_EQ(tryLockIndexPages(targetFd, lock, why), PagesLock::Taken) << why;
        BatchRequest request;
        request.arguments = arguments;
        // Its second of waiting before it says so passes in 40 ms.
        request.environment = batchFaults("clock-speed-25", dir.pathOf("fault.log"));
        request.errorFile = dir.pathOf("errors.txt");
        pid_t batch = startBatch(request);
        // A try each 20 ms, half a second by the batch's clock: after 20 it is
        // long past its second, and was to say so again many times if it did.
        bool waited = waitForTries(dir.pathOf("fault.log"), 20);
        // A stop ends the wait by itself, the lock still held.
        bool endedHeld = false;
        if (row.stop) {
            kill(batch, SIGINT);
            for (int i = 0; i < 1000 && !endedHeld; ++i) {
                endedHeld = processEnded(batch);
                if (!endedHeld) usleep(10000);
            }
        }
        unlockIndexPages(targetFd, lock);
        close(targetFd);
        BatchResult result = finishBatch(batch, request);
        ASSERT_TRUE(waited) << "the batch did not wait for the lock: " << result.standardError;
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        const std::string waiting =
            "quorbex-batch: waiting for another batch of yours to finish the index pages of '" + target + "'\n";
        EXPECT_EQ(result.standardError.rfind(waiting, 0), 0u) << result.standardError;
        EXPECT_EQ(count(result.standardError, waiting), 1) << "said more than once";
        EXPECT_EQ(count(result.standardError, "index pages: 1 written"), row.stop ? 0 : 1) << result.standardError;
        if (row.stop) {
            EXPECT_TRUE(endedHeld) << "the stop did not end the wait";
            EXPECT_EQ(readWhole(target + "/index.html"), page) << "a page written after the stop";
        }
    }
}

}  // namespace
