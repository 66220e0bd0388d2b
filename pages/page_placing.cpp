// Index pages of TARGET, rewritten from what TARGET holds and what the run
// found in SOURCE: each directory's model read (page_model.h), its HTML made
// (page_html.h) and placed through a temporary file, under the lock one
// user's batches take turns at.
//
// TARGET is walked by the house's one descriptor walk (descriptor_walk.h):
// never through a link, each directory entered only when it is the one that
// was listed, any depth in a bounded number of descriptors. A directory's
// page is made once every directory below it is done.
#include "index_pages.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_walk.h"
#include "file_steps.h"
#include "output_kinds.h"
#include "page_html.h"
#include "page_model.h"
#include "temporary_file.h"

namespace {

const char kDefaultTitle[] = "Pictures";

// ---- Writing and removing pages ----

enum class PageSpot { empty, batchPage, someoneElses, unreadable };

// What lies where the directory's page goes; why it is not the batch's in why.
PageSpot lookAtPageSpot(int directory, std::string& why) {
    struct stat status;
    if (fstatat(directory, kIndexPageName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return PageSpot::empty;
        why = std::strerror(errno);
        return PageSpot::unreadable;
    }
    if (S_ISLNK(status.st_mode)) {
        why = "is a link";
        return PageSpot::someoneElses;
    }
    if (!S_ISREG(status.st_mode)) {
        why = S_ISDIR(status.st_mode) ? "is a directory" : "is not a regular file";
        return PageSpot::someoneElses;
    }
    int file = openRegularFile(directory, kIndexPageName);
    if (file < 0) {
        why = std::strerror(errno);
        return PageSpot::unreadable;
    }
    bool batchPage = isIndexPage(file);
    close(file);
    why = "is not a page quorbex-batch made";
    return batchPage ? PageSpot::batchPage : PageSpot::someoneElses;
}

// Writes the page beside its place and renames it there, so that a reader
// finds the old page or the new one, whole. Where there was no page, none that
// appeared meanwhile is replaced. Fails with errno's text in error.
bool placePage(int directory, const std::string& page, bool replacing, std::string& error) {
    TemporaryFile file;
    if (!createTemporaryFile(directory, file, error, kIndexPageTemporaryPrefix, 0644)) return false;
    if (!writeFull(file.fd, page.data(), page.size())) {
        error = std::strerror(errno);
        discardTemporaryFile(file);
        return false;
    }
    return placeTemporaryFile(file, kIndexPageName, error, replacing ? Placing::Replace : Placing::KeepExisting);
}

// ---- The walk ----

struct Level {
    std::string name;  // in the level above; empty for TARGET
    struct stat identity = {};
    Listing listing;
    bool listedWhole = true;  // else its page is left as it is
    std::string unseen;       // the last name that could not be looked at, and why
    std::vector<ShownFolder> folders;
    PageCounts below;          // what its page and the pages below it list
    bool unreadBelow = false;  // a directory in it or below it could not be read whole
};

struct Walk {
    const std::string& title;
    const RunListing& run;
    IndexPagesResult& result;
    std::vector<Level> levels;
};

bool listsAnything(const PageCounts& counts) {
    return counts.pictures + counts.salvaged + counts.failed + counts.notConverted + counts.clashing + counts.otherFiles > 0;
}

std::vector<std::string> namesFromTarget(const std::vector<Level>& levels) {
    std::vector<std::string> path;
    for (std::size_t i = 1; i < levels.size(); ++i) path.push_back(levels[i].name);
    return path;
}

std::string relativeName(const std::vector<Level>& levels) {
    std::string name;
    for (std::size_t i = 1; i < levels.size(); ++i) name += levels[i].name + "/";
    return name;
}

void failed(Walk& walk, const std::string& path, const std::string& message) {
    walk.result.failures.push_back({path, message});
}

std::string whyNotOpened(int error) {
    return error == ESTALE ? "changed while the pages were made" : std::strerror(error);
}

void notEntered(Walk& walk, const std::string& name, const std::string& path, int error) {
    if (error == ELOOP) {
        failed(walk, path + "/", "leads back to a directory above it; not entered");
        return;
    }
    failed(walk, path + "/", whyNotOpened(error) + "; not entered");
    // One that is gone or another one now is no longer linked; one that can
    // not be read may still hold pictures and pages.
    if (error != ENOENT && error != ESTALE) {
        Level& level = walk.levels.back();
        level.folders.push_back({name, {}, false});
        level.unreadBelow = true;
    }
}

// The page of the deepest level, once all below it is done: written when it
// or a directory below it lists anything (TARGET always), else the batch's
// own page removed.
void finishDirectory(Walk& walk, int directory) {
    Level& level = walk.levels.back();
    const std::string path = relativeName(walk.levels);
    const std::string pagePath = path + kIndexPageName;
    if (directory < 0) {
        failed(walk, path, whyNotOpened(errno));
        return;
    }
    if (!level.unseen.empty()) failed(walk, path, "cannot be listed: " + level.unseen);
    PageModel model;
    readPictures(directory, level.listing, model);
    if (walk.run.entriesOf) addRunEntries(walk.run.entriesOf(level.identity), walk.run, model);
    addCounts(level.below, countsOf(model));
    if (!level.listedWhole) return;
    bool wanted = walk.levels.size() == 1 || listsAnything(level.below) || level.unreadBelow;
    std::string why;
    PageSpot spot = lookAtPageSpot(directory, why);
    if (spot == PageSpot::unreadable) {
        failed(walk, pagePath, why);
    } else if (spot == PageSpot::someoneElses) {
        if (wanted) walk.result.leftAlone.push_back({pagePath, why + "; left alone"});
    } else if (wanted) {
        const std::size_t shown = model.pictures.size() + model.salvaged.size();
        model.title = walk.title.empty() ? kDefaultTitle : walk.title;
        model.path = namesFromTarget(walk.levels);
        model.folders = std::move(level.folders);
        sortModel(model);
        std::string error;
        if (placePage(directory, pageHtml(model), spot == PageSpot::batchPage, error)) {
            ++walk.result.pagesWritten;
            walk.result.pictures += shown;
        } else {
            failed(walk, pagePath, "cannot be written: " + error);
        }
    } else if (spot == PageSpot::batchPage) {
        if (unlinkat(directory, kIndexPageName, 0) == 0) {
            ++walk.result.pagesRemoved;
        } else {
            failed(walk, pagePath, std::string("cannot be removed: ") + std::strerror(errno));
        }
    }
}

void leaveDirectory(Walk& walk) {
    Level& level = walk.levels.back();
    if (walk.levels.size() > 1) {
        Level& parent = walk.levels[walk.levels.size() - 2];
        if (listsAnything(level.below) || !level.listedWhole) {
            parent.folders.push_back({level.name, level.below, level.listedWhole});
        }
        addCounts(parent.below, level.below);
        parent.unreadBelow = parent.unreadBelow || level.unreadBelow || !level.listedWhole;
    }
    walk.levels.pop_back();
}

std::string pagesLockName() { return kWorkPrefix + std::string("index-lock.") + std::to_string(geteuid()); }

}  // namespace

PagesLock tryLockIndexPages(int target, int& lock, std::string& why) {
    const std::string name = pagesLockName();
    lock = -1;
    // Only one that keeps being swapped under its name changes each time.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mkdirat(target, name.c_str(), 0700) != 0 && errno != EEXIST) {
            why = std::strerror(errno);
            return PagesLock::Failed;
        }
        // Read access is what flock needs, and only the owner has it.
        int held = openat(target, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0 && errno == ENOENT) continue;  // its holder has just removed it
        struct stat status;
        if (held < 0 || fstat(held, &status) != 0) {
            why = std::string(name) + ": " + std::strerror(errno);
            if (held >= 0) close(held);
            return PagesLock::Failed;
        }
        if (status.st_uid != geteuid()) {
            close(held);
            why = name + ": is another user's";
            return PagesLock::Failed;
        }
        // Made private by hand or by a file system that keeps no modes (FAT), where nothing is private.
        if ((status.st_mode & 077) != 0) fchmod(held, 0700);
        if (flock(held, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(held);
            if (error == EWOULDBLOCK || error == EINTR) return PagesLock::Busy;
            why = std::strerror(error);
            return PagesLock::Failed;
        }
        // Locked, but perhaps after its last holder removed it: then it locks nothing.
        struct stat named;
        if (fstatat(target, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, status)) {
            lock = held;
            return PagesLock::Taken;
        }
        close(held);
    }
    why = name + ": changes all the time";
    return PagesLock::Failed;
}

// Removed while still held, so that a batch waiting on it finds it gone and makes a new one.
void unlockIndexPages(int target, int lock) {
    unlinkat(target, pagesLockName().c_str(), AT_REMOVEDIR);
    close(lock);
}

IndexPagesResult writeIndexPages(int target, const std::string& title, const RunListing& run,
                                 const volatile std::sig_atomic_t* stopRequested) {
    IndexPagesResult result;
    Walk walk{title, run, result, {}};
    DescriptorWalk steps;
    steps.stopRequested = [&] {
        result.stopped = stopRequested != nullptr && *stopRequested != 0;
        return result.stopped;
    };
    steps.visit = [&](int directory, const std::string& name, const std::string&, const struct stat& status) {
        return takeName(directory, name, status, walk.levels.back().listing);
    };
    steps.unseen = [&](const std::string& name, const std::string&, int error) {
        walk.levels.back().listedWhole = false;
        walk.levels.back().unseen = name + ": " + std::strerror(error);
    };
    steps.entered = [&](int, const std::string& name, const struct stat& status, std::size_t, int listError) {
        Level level;
        level.name = name;
        level.identity = status;
        level.listedWhole = listError == 0;
        walk.levels.push_back(std::move(level));
        if (listError != 0) failed(walk, relativeName(walk.levels), "cannot be listed: " + std::string(std::strerror(listError)));
    };
    steps.notEntered = [&](const std::string& name, const std::string& path, const struct stat&, int error) {
        notEntered(walk, name, path, error);
    };
    steps.leaving = [&](int directory, const std::string&, std::size_t, bool) {
        finishDirectory(walk, directory);
        leaveDirectory(walk);
    };
    if (!walkDescriptors(target, steps)) result.failures.push_back({"", std::strerror(errno)});
    return result;
}
