// Index pages: TARGET/index.html and one index.html in every directory below
// TARGET that holds pictures, mirrors a folder of SOURCE with entries of the
// run, or has such directories below it, made from what TARGET holds when
// they are written and what the run found, so that a browser shows the
// archive and all that did not become a picture.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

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
    std::size_t pagesRemoved = 0;  // the batch's own pages of directories with nothing to list
    std::size_t pictures = 0;      // on all pages together, salvaged ones too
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

// What the run found of one entry of a folder of SOURCE, for the page of the
// directory of TARGET that mirrors the folder. Names are raw bytes.
enum class RunFate { Failed, Clashing, NotConverted, OtherFile, Skipped };
struct RunEntry {
    std::string name;    // a directory that could not be read ends in "/"
    RunFate fate = RunFate::OtherFile;
    std::string detail;  // Failed, Clashing: the reason; Skipped: what it is ("a symbolic link")
    std::string stem;    // NotConverted: its output stem; a picture of that name lists it instead
    std::size_t file = 0;  // OtherFile: what readFile is given
};

// The run's side of the pages; either may be empty, and then the pages show
// what TARGET holds alone.
struct RunListing {
    // The entries of the folder of SOURCE that the directory of TARGET, as
    // fstatat saw it, mirrors; none when it mirrors none.
    std::function<std::vector<RunEntry>(const struct stat& directory)> entriesOf;
    // At most `most` bytes from the start of an OtherFile entry, opened only as
    // the run's walk saw it, a regular file; false when it cannot be so.
    std::function<bool(std::size_t file, std::size_t most, std::string& bytes)> readFile;
};

// Rewrites every page from what TARGET holds and what the run found; the caller
// holds the lock. A directory gets a page when it or one below it holds a
// picture or mirrors a folder with entries (TARGET always). target is TARGET
// as a directory descriptor (read only is enough); it is not closed. title is
// shown at the top of TARGET's page, as raw bytes ("Pictures" when empty).
// stopRequested, when not null, is looked at between directories.
IndexPagesResult writeIndexPages(int target, const std::string& title, const RunListing& run,
                                 const volatile std::sig_atomic_t* stopRequested);
