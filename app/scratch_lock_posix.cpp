// The scratch file's lock on POSIX systems: flock on the current directory,
// so that no lock file is left behind. Not on the scratch file: a lock there
// must outlive the file's removal, and closing a removed file costs more than
// the rest of a typical run's file work. The scratch file itself is locked
// only where the directory cannot be (no read permission; NFS, whose flock
// needs a descriptor open for writing).
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run_state.h"
#include "scratch_lock.h"

namespace {

int lockedDescriptor = -1;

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
    lockedDescriptor = descriptor;
    return true;
}

bool namesOpenFile(const char* name, int descriptor) {
    struct stat opened;
    struct stat named;
    return fstat(descriptor, &opened) == 0 && stat(name, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

void lockScratchItself() {
    for (;;) {
        // No O_TRUNC: the run that holds the lock may still be writing the file.
        int descriptor = open(kScratchName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // The creation of the scratch file itself reports what is wrong.
        if (descriptor < 0) return;
        if (!lockExclusive(descriptor)) {
            // A file system without locks (ENOLCK, EOPNOTSUPP): convert as before, unguarded.
            close(descriptor);
            return;
        }
        // The holder removes the file before it lets go; a lock on a removed file guards nothing.
        if (namesOpenFile(kScratchName, descriptor)) {
            lockedDescriptor = descriptor;
            return;
        }
        close(descriptor);
    }
}

}  // namespace

void lockScratchFile() {
    if (!lockDirectory()) lockScratchItself();
}

void unlockScratchFile() {
    if (lockedDescriptor < 0) return;
    close(lockedDescriptor);
    lockedDescriptor = -1;
}
