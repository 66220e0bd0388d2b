// Index pages: TARGET/index.html and one index.html in every directory below
// TARGET that holds pictures or directories with pictures, made from what
// TARGET holds when they are written, so that a browser shows the archive.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

// Every page the batch writes begins with these bytes; an index.html that does
// not is someone else's and is never replaced or removed.
extern const char kIndexPageMarker[];
// The name of every page, in its directory.
extern const char kIndexPageName[];
// A page is written as this prefix, the process id and a number, then renamed.
extern const char kIndexPageTemporaryPrefix[];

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

// Rewrites every page from what TARGET holds, under an exclusive flock on a
// descriptor of TARGET of its own, so that of batches finishing at once the
// last one's pages are complete. target is TARGET as a directory descriptor
// (read only is enough); it is neither closed nor locked. title is shown at
// the top of TARGET's page, as raw bytes ("Pictures" when empty).
// stopRequested, when not null, is looked at between directories.
IndexPagesResult writeIndexPages(int target, const std::string& title,
                                 const volatile std::sig_atomic_t* stopRequested);
