// Index pages: TARGET/index.html and one index.html in every directory below
// TARGET that holds pictures or directories with pictures, made from what
// TARGET holds when they are written, so that a browser shows the archive.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include "output_kinds.h"

// Every page the batch writes begins with these bytes; an index.html that does
// not is someone else's and is never replaced or removed. A page is written
// under kIndexPageName, through a temporary file whose name, where it has
// one, begins with kIndexPageTemporaryPrefix (output_kinds.h).
extern const char kIndexPageMarker[];

// True when what the file open as file holds begins with kIndexPageMarker.
bool isIndexPage(int file);

// A directory or page by its name below TARGET, raw bytes: "" is TARGET, a
// directory ends in "/", a page is "a/b/index.html".
struct IndexPagesNote {
    std::string path;
    std::string message;
};

struct IndexPagesResult {
    std::size_t pagesWritten = 0;
    std::size_t pagesRemoved = 0;  // the batch's own pages of directories without pictures
    std::size_t pictures = 0;      // on all pages together
    std::vector<IndexPagesNote> leftAlone;  // an index.html the batch did not make
    std::vector<IndexPagesNote> failures;   // what could not be read, written or removed
    bool stopped = false;                   // *stopRequested was set; the rest is unchanged
};

// The lock one user's batches take turns at before they write TARGET's pages,
// so that of batches finishing at once the last one's pages are complete: a
// private directory (mode 0700) of the user's in TARGET, locked with flock
// and removed by its holder, so no other user can open it, let alone hold it.
enum class PagesLock { Taken, Busy, Failed };
// One try, never waiting: Taken with lock set, Busy while another batch of
// the user holds it, Failed with the reason in why.
PagesLock tryLockIndexPages(int target, int& lock, std::string& why);
void unlockIndexPages(int target, int lock);

// Rewrites every page from what TARGET holds; the caller holds the lock.
// target is TARGET as a directory descriptor (read only is enough); it is
// not closed. title is shown at the top of TARGET's page, as raw bytes
// ("Pictures" when empty). stopRequested, when not null, is looked at
// between directories.
IndexPagesResult writeIndexPages(int target, const std::string& title,
                                 const volatile std::sig_atomic_t* stopRequested);
