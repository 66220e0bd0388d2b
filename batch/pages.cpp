// The index pages, after the place phase: written again from what TARGET
// holds, also when nothing was converted, never in a dry run or after a stop.
// Batches that end at once take turns (index_pages.h), so the last one's
// pages show every shard's pictures.
#include <climits>
#include <cstdlib>
#include <string>

#include "batch.h"

namespace {

// TARGET's own name, at the top of its page.
std::string targetTitle(const std::string& target) {
    char resolved[PATH_MAX];
    if (realpath(target.c_str(), resolved) == nullptr) return "";
    std::string path = resolved;
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

void writePages(Batch& batch) {
    if (!batch.options.index || batch.options.dryRun || batch.targetFd < 0 || stopSignal != 0) return;
    batch.pages = writeIndexPages(batch.targetFd, targetTitle(batch.options.target), &stopSignal);
    batch.pagesWritten = !batch.pages.stopped;
}
