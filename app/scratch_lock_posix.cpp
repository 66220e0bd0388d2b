// The scratch file on POSIX systems. Its lock is a flock on the current
// directory, so that no lock file is left behind. Not on the scratch file: a
// lock there must outlive the file's removal, and closing a removed file costs
// more than the rest of a typical run's file work. The scratch file itself is
// locked only where the directory cannot be (no read permission; NFS, whose
// flock needs a descriptor open for writing).
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_state.h"
#include "scratch_lock.h"

namespace {

int lockedDirectory = -1;
// The scratch file as the lock's fallback opened it, locked where the file
// system has locks; what the fallback refused stays refused.
int scratchOfFallback = -1;
bool refusedByFallback = false;

// False where the file system has no locks for this descriptor.
bool lockExclusive(int descriptor) {
    int locked;
    do {
        locked = flock(descriptor, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    return locked == 0;
}

bool lockDirectory() {
    int descriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    if (!lockExclusive(descriptor)) {
        close(descriptor);
        return false;
    }
    lockedDirectory = descriptor;
    return true;
}

// Another user may have planted the name in a shared directory: a link to a
// file of ours, a FIFO that would hold the run (and the lock) for ever, a file
// of theirs that would receive our picture. Only a file that is ours alone is
// written; the check is on what was opened, so nothing can be swapped in after it.
int openOwnScratch() {
    for (;;) {
        int descriptor =
            open(kScratchName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (descriptor < 0) return -1;
        struct stat opened;
        bool checked = fstat(descriptor, &opened) == 0;
        // Removed by the run before since it was opened: the name may hold a new one.
        if (checked && S_ISREG(opened.st_mode) && opened.st_nlink == 0) {
            close(descriptor);
            continue;
        }
        if (checked && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && opened.st_uid == geteuid()) {
            return descriptor;
        }
        close(descriptor);
        return -1;
    }
}

bool nameLeadsTo(const char* name, int descriptor) {
    struct stat opened;
    struct stat named;
    return fstat(descriptor, &opened) == 0 && lstat(name, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

void lockScratchItself() {
    for (;;) {
        // Not emptied here: the run that holds the lock may still be writing the file.
        int descriptor = openOwnScratch();
        if (descriptor < 0) {
            refusedByFallback = true;
            return;
        }
        // A file system without locks (ENOLCK, EOPNOTSUPP) converts as before, unguarded.
        bool locked = lockExclusive(descriptor);
        // The holder removes the file before it lets go; a lock on a removed file guards nothing.
        if (!locked || nameLeadsTo(kScratchName, descriptor)) {
            scratchOfFallback = descriptor;
            return;
        }
        close(descriptor);
    }
}

}  // namespace

void lockScratchFile() {
    if (!lockDirectory()) lockScratchItself();
}

std::FILE* openScratchFile() {
    if (refusedByFallback) return nullptr;
    // The locked scratch file is the one to write. A copy of its descriptor, so
    // that closing the stream keeps the lock until the file has been removed.
    int descriptor = scratchOfFallback >= 0 ? fcntl(scratchOfFallback, F_DUPFD_CLOEXEC, 0) : openOwnScratch();
    if (descriptor < 0) return nullptr;
    // O_NONBLOCK does nothing to a regular file, so it may stay. A file just
    // made is not truncated: on ext4 a truncation to nothing makes the close
    // write the data out, and the removal then waits for it.
    struct stat status;
    bool empty = fstat(descriptor, &status) == 0 && status.st_size == 0;
    std::FILE* scratch = empty || ftruncate(descriptor, 0) == 0 ? fdopen(descriptor, "w+b") : nullptr;
    if (scratch == nullptr) close(descriptor);
    return scratch;
}

void unlockScratchFile() {
    for (int* descriptor : {&lockedDirectory, &scratchOfFallback}) {
        if (*descriptor >= 0) close(*descriptor);
        *descriptor = -1;
    }
}
