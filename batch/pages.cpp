// The index pages, after the place phase: written again from what TARGET
// holds, also when nothing was converted, never in a dry run or after a stop.
// Batches of one user that end at once take turns (index_pages.h), so the
// last one's pages show every shard's pictures.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "batch.h"
#include "console.h"

namespace {

// TARGET's own name, at the top of its page: of the directory open, never
// of what its path names by now.
std::string targetTitle(int target) {
    char resolved[PATH_MAX];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(target)).c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved) return "";
    std::string path(resolved, static_cast<std::size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

// Waits for the pages' lock, saying so once when another batch of the user
// holds it for more than a second; false after a stop or when it cannot be had.
bool waitForPagesLock(Batch& batch, int& lock) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        std::string why;
        PagesLock got = tryLockIndexPages(batch.targetFd, lock, why);
        if (got == PagesLock::Taken) return true;
        if (got == PagesLock::Failed) {
            batch.pages.failures.push_back({"", "cannot be locked: " + why});
            batch.pagesWritten = true;
            return false;
        }
        if (stopSignal != 0) return false;
        if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            endProgress();
            say("quorbex-batch: waiting for another batch of yours to finish the index pages of '%s'\n",
                shownName(batch.options.target).c_str());
            told = true;
        }
        // A stop signal ends the sleep at once.
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

void writePages(Batch& batch) {
    if (!batch.options.index || batch.options.dryRun || batch.targetFd < 0 || stopSignal != 0) return;
    int lock = -1;
    if (!waitForPagesLock(batch, lock)) return;
    batch.pages = writeIndexPages(batch.targetFd, targetTitle(batch.targetFd), &stopSignal);
    unlockIndexPages(batch.targetFd, lock);
    batch.pagesWritten = !batch.pages.stopped;
}
