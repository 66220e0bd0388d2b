// Index pages of TARGET, rewritten from what TARGET holds: each directory's
// model read (page_model.h), its HTML made (page_html.h) and placed through
// a temporary file, under the lock one user's batches take turns at.
//
// The walk goes from descriptor to descriptor, never following a link; a
// directory is entered only when it is the one that was listed. The levels
// nearest TARGET keep their descriptors, deeper ones are opened again from
// the deepest kept one when they are needed, so any depth takes a bounded
// number of descriptors.
#include "index_pages.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_steps.h"
#include "output_kinds.h"
#include "page_html.h"
#include "page_model.h"
#include "temporary_file.h"

namespace {

const char kDefaultTitle[] = "Pictures";

constexpr std::size_t kKeptLevels = 16;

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
    dev_t device;
    ino_t inode;
    int descriptor = -1;  // -1 while closed
    Listing listing;
    bool listedWhole = true;  // else its page is left as it is
    std::size_t nextSubdirectory = 0;
    std::vector<ShownFolder> folders;
    std::size_t picturesBelow = 0;
    bool unreadBelow = false;  // a directory in it or below it could not be read whole
};

std::vector<std::string> namesFromTarget(const std::vector<Level>& levels, std::size_t depth) {
    std::vector<std::string> path;
    for (std::size_t i = 1; i <= depth; ++i) path.push_back(levels[i].name);
    return path;
}

std::string relativeName(const std::vector<Level>& levels, std::size_t depth) {
    std::string name;
    for (std::size_t i = 1; i <= depth; ++i) name += levels[i].name + "/";
    return name;
}

// The descriptor of levels[depth], opened again from the deepest level that kept one.
int descriptorOf(std::vector<Level>& levels, std::size_t depth) {
    std::size_t kept = depth;
    while (levels[kept].descriptor < 0) --kept;
    for (std::size_t i = kept + 1; i <= depth; ++i) {
        int opened = openSeenDirectory(levels[i - 1].descriptor, levels[i].name.c_str(), levels[i].device, levels[i].inode);
        if (i - 1 > kept) {
            close(levels[i - 1].descriptor);
            levels[i - 1].descriptor = -1;
        }
        if (opened < 0) return -1;
        levels[i].descriptor = opened;
    }
    return levels[depth].descriptor;
}

struct Walk {
    const std::string& title;
    IndexPagesResult& result;
    std::vector<Level> levels;
};

void failed(Walk& walk, const std::string& path, const std::string& message) {
    walk.result.failures.push_back({path, message});
}

std::string whyNotOpened(int error) {
    return error == ESTALE ? "changed while the pages were made" : std::strerror(error);
}

void enterNextSubdirectory(Walk& walk) {
    std::size_t depth = walk.levels.size() - 1;
    Level& level = walk.levels[depth];
    const Subdirectory& sub = level.listing.subdirectories[level.nextSubdirectory++];
    const std::string path = relativeName(walk.levels, depth) + sub.name + "/";
    for (const Level& above : walk.levels) {
        if (above.device == sub.device && above.inode == sub.inode) {
            failed(walk, path, "leads back to a directory above it; not entered");
            return;
        }
    }
    int parent = descriptorOf(walk.levels, depth);
    int directory = parent < 0 ? -1 : openSeenDirectory(parent, sub.name.c_str(), sub.device, sub.inode);
    if (directory < 0) {
        int error = errno;
        failed(walk, path, whyNotOpened(error) + "; not entered");
        // One that is gone or another one now is no longer linked; one that can
        // not be read may still hold pictures and pages.
        if (error != ENOENT && error != ESTALE) {
            level.folders.push_back({sub.name, 0, false});
            level.unreadBelow = true;
        }
        return;
    }
    Level child;
    child.name = sub.name;
    child.device = sub.device;
    child.inode = sub.inode;
    child.descriptor = directory;
    std::string error;
    child.listedWhole = listPictureFiles(directory, child.listing, error);
    if (!child.listedWhole) failed(walk, path, "cannot be listed: " + error);
    if (depth >= kKeptLevels) {
        close(level.descriptor);
        level.descriptor = -1;
    }
    walk.levels.push_back(std::move(child));
}

// The page of the deepest level, once all below it is done: written when it
// or a directory below it holds pictures (TARGET always), else the batch's
// own page removed.
void finishDirectory(Walk& walk) {
    std::size_t depth = walk.levels.size() - 1;
    Level& level = walk.levels[depth];
    const std::string pagePath = relativeName(walk.levels, depth) + kIndexPageName;
    int directory = descriptorOf(walk.levels, depth);
    if (directory < 0) {
        failed(walk, relativeName(walk.levels, depth), whyNotOpened(errno));
        return;
    }
    std::vector<Picture> pictures = readPictures(directory, level.listing);
    level.picturesBelow += pictures.size();
    if (!level.listedWhole) return;
    bool wanted = depth == 0 || level.picturesBelow > 0 || level.unreadBelow;
    std::string why;
    PageSpot spot = lookAtPageSpot(directory, why);
    if (spot == PageSpot::unreadable) {
        failed(walk, pagePath, why);
    } else if (spot == PageSpot::someoneElses) {
        if (wanted) walk.result.leftAlone.push_back({pagePath, why + "; left alone"});
    } else if (wanted) {
        PageModel model{walk.title.empty() ? kDefaultTitle : walk.title, namesFromTarget(walk.levels, depth),
                        level.folders, pictures};
        std::string page = pageHtml(model);
        std::string error;
        if (placePage(directory, page, spot == PageSpot::batchPage, error)) {
            ++walk.result.pagesWritten;
            walk.result.pictures += pictures.size();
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
        if (level.picturesBelow > 0 || !level.listedWhole) {
            parent.folders.push_back({level.name, level.picturesBelow, level.listedWhole});
        }
        parent.picturesBelow += level.picturesBelow;
        parent.unreadBelow = parent.unreadBelow || level.unreadBelow || !level.listedWhole;
        if (level.descriptor >= 0) close(level.descriptor);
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
        if (fstatat(target, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == status.st_dev &&
            named.st_ino == status.st_ino) {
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

IndexPagesResult writeIndexPages(int target, const std::string& title,
                                 const volatile std::sig_atomic_t* stopRequested) {
    IndexPagesResult result;
    const auto stopping = [&] { return stopRequested != nullptr && *stopRequested != 0; };
    // TARGET through a description of its own: its listing leaves the caller's descriptor as it was.
    int own = openat(target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) {
        result.failures.push_back({"", std::strerror(errno)});
        return result;
    }
    Walk walk{title, result, {}};
    Level top;
    struct stat status;
    std::string error;
    if (fstat(own, &status) != 0) {
        result.failures.push_back({"", std::strerror(errno)});
        close(own);
        return result;
    }
    top.listedWhole = listPictureFiles(own, top.listing, error);
    if (!top.listedWhole) result.failures.push_back({"", "cannot be listed: " + error});
    top.device = status.st_dev;
    top.inode = status.st_ino;
    top.descriptor = own;
    walk.levels.push_back(std::move(top));
    while (!walk.levels.empty()) {
        if (stopping()) {
            result.stopped = true;
            break;
        }
        Level& level = walk.levels.back();
        if (level.nextSubdirectory < level.listing.subdirectories.size()) {
            enterNextSubdirectory(walk);
            continue;
        }
        finishDirectory(walk);
        leaveDirectory(walk);
    }
    for (std::size_t i = 1; i < walk.levels.size(); ++i) {
        if (walk.levels[i].descriptor >= 0) close(walk.levels[i].descriptor);
    }
    close(own);
    return result;
}
