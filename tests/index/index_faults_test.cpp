// The index pages under the fault library, through the driver program: a page
// of the user's that appears while the batch's is being placed is kept, and
// a page that cannot be closed or a listing that fails leaves what was there.
#include <string>
#include <vector>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "held_call.h"
#include "index_pages.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// A picture as the pages take one: a whole ILBM.
const std::string kPicture = "FORM" + std::string(72500, '\0');
const std::string kUsersPage = "<p>the user's own page</p>\n";

RunRequest driverRun(const std::string& target) {
    RunRequest request;
    request.program = {QUORBEX_INDEX_DRIVER};
    request.arguments = {target};
    request.timeoutSeconds = 60;
    return request;
}

// Where there was no page, the batch's is placed only where none has come
// meanwhile: the user's page that came is left as it is.
TEST(IndexPagesFaults, AUsersPageThatComesWhileThePageIsPlacedIsKept) {
    struct PlaceCase {
        const char* faults;
        const char* hold;
        const char* why;
    };
    const PlaceCase kCases[] = {
        {"", "linkat:*/sub/index.html", "the page without a name is linked in, never over a name"},
        {"no-tmpfile", "rename:*/sub/index.html", "the named page is renamed, never over a name"},
    };
    for (const PlaceCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        dir.makeDirectory("sub");
        dir.writeFile("sub/pic.lbm", kPicture);
        HeldCall held(row.hold, faultEnvironment(QUORBEX_FAULT_SHIM, row.faults, ""));
        RunRequest request = driverRun(dir.path());
        request.environment = held.environment();
        ScratchDirectory logs;
        StartedRun run = startQuorbex(logs.path(), request, logs.pathOf("errors.txt"));
        bool wasHeld = held.waitUntilHeld(run.pid);
        if (wasHeld) dir.writeFile("sub/index.html", kUsersPage);
        held.release();
        RunResult result = finishQuorbex(run);
        ASSERT_TRUE(wasHeld) << result.standardError;
        EXPECT_EQ(dir.readFile("sub/index.html"), kUsersPage);
        EXPECT_EQ(result.exitStatus, 1);
        // A started run's standard output goes with its standard error.
        EXPECT_EQ(result.standardError.substr(0, result.standardError.find('\n') + 1),
                  "failed: sub/index.html: cannot be written: File exists\n");
    }
}

// A page that cannot be written whole, or a directory that cannot be listed
// whole, leaves the old page as it was.
TEST(IndexPagesFaults, WhatCannotBeWrittenOrListedWholeLeavesTheOldPage) {
    struct OldPageCase {
        const char* faults;
        const char* failure;  // the driver's line
        const char* why;
    };
    const OldPageCase kCases[] = {
        {"close=* (deleted)", "failed: sub/index.html: cannot be written: Input/output error\n",
         "the close of the page without a name fails"},
        {"no-tmpfile,close=*/.quorbex-index-page.*", "failed: sub/index.html: cannot be written: Input/output error\n",
         "the close of the named page fails"},
        {"listing=*/sub", "failed: sub/: cannot be listed: Input/output error\n", "the listing of its directory fails"},
    };
    for (const OldPageCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        dir.makeDirectory("sub");
        dir.writeFile("sub/pic.lbm", kPicture);
        ScratchDirectory logs;
        ASSERT_EQ(runQuorbex(logs.path(), driverRun(dir.path())).exitStatus, 0);
        const std::string old = dir.readFile("sub/index.html");
        dir.writeFile("sub/another.lbm", kPicture);
        RunRequest request = driverRun(dir.path());
        request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, row.faults, "");
        RunResult result = runQuorbex(logs.path(), request);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardOutput.find(row.failure), std::string::npos) << result.standardOutput;
        EXPECT_EQ(dir.readFile("sub/index.html"), old);
        EXPECT_FALSE(dir.exists("sub/.quorbex-index-page.")) << "a page's new file stayed";
    }
}

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// A lock taken on a directory its last holder has just removed locks
// nothing: the driver, held between opening the lock's directory and
// locking it, then finds another batch's new lock under the name, and waits
// for that one before it writes a page.
TEST(IndexPagesFaults, ALockOnADirectoryRemovedMeanwhileLocksNothing) {
    ScratchDirectory dir;
    dir.writeFile("pic.lbm", kPicture);
    ScratchDirectory logs;
    HeldCall held("flock:*/.quorbex-batch-work.index-lock.*",
                  faultEnvironment(QUORBEX_FAULT_SHIM, "", logs.pathOf("fault.log")));
    RunRequest request = driverRun(dir.path());
    request.environment = held.environment();
    StartedRun run = startQuorbex(logs.path(), request, logs.pathOf("errors.txt"));
    int target = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int lock = -1;
    bool locked = false;
    bool wasHeld = held.waitUntilHeld(run.pid);
    if (wasHeld) {
        rename(held.path().c_str(), dir.pathOf("removed").c_str());
        std::string why;
        locked = tryLockIndexPages(target, lock, why) == PagesLock::Taken;
    }
    held.release();
    bool waits = false;
    for (int i = 0; i < 3000 && !processEnded(run.pid) && !waits; ++i) {
        waits = count(logs.readFile("fault.log"), "flock busy ") > 0;
        if (!waits) usleep(10000);
    }
    bool wroteMeanwhile = dir.exists("index.html");
    if (locked) unlockIndexPages(target, lock);
    close(target);
    RunResult result = finishQuorbex(run);
    ASSERT_TRUE(wasHeld && locked) << result.standardError;
    EXPECT_TRUE(waits) << "the driver did not wait for the lock under the name";
    EXPECT_FALSE(wroteMeanwhile) << "a page written while another batch held the lock";
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(dir.exists("index.html"));
}

}  // namespace
