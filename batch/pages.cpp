// The index pages, after the run: written again from what TARGET holds
// (pages/), also when nothing was converted, never in a dry run or after a
// stop. Batches of one user that end at once take turns (index_pages.h), so
// the last one's pages show every shard's pictures.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

#include <unistd.h>

#include "batch.h"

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
bool waitForPagesLock(const Options& options, const Roots& roots, Progress& progress, int& lock,
                      PagesOutcome& outcome) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        std::string why;
        PagesLock got = tryLockIndexPages(roots.target, lock, why);
        if (got == PagesLock::Taken) return true;
        if (got == PagesLock::Failed) {
            outcome.pages.failures.push_back({"", "cannot be locked: " + why});
            outcome.written = true;
            return false;
        }
        if (stopSignal != 0) return false;
        if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            endProgress(progress);
            say("quorbex-batch: waiting for another batch of yours to finish the index pages of '%s'\n",
                shownName(options.target).c_str());
            told = true;
        }
        // A stop signal ends the sleep at once.
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

PagesOutcome writePages(const Options& options, const Roots& roots, Progress& progress) {
    PagesOutcome outcome;
    if (!options.index || options.dryRun || roots.target < 0 || stopSignal != 0) return outcome;
    int lock = -1;
    if (!waitForPagesLock(options, roots, progress, lock, outcome)) return outcome;
    outcome.pages = writeIndexPages(roots.target, targetTitle(roots.target), &stopSignal);
    unlockIndexPages(roots.target, lock);
    outcome.written = !outcome.pages.stopped;
    return outcome;
}
