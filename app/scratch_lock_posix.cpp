// The scratch file's lock on POSIX systems: flock on the scratch file itself,
// so that no lock file is left behind and the lock also holds over NFS.
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "picture.h"
#include "scratch_lock.h"

namespace {

int lockedScratch = -1;

bool namesOpenFile(const char* name, int descriptor) {
    struct stat opened;
    struct stat named;
    return fstat(descriptor, &opened) == 0 && stat(name, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

void lockScratchFile() {
    for (;;) {
        // No O_TRUNC: the run that holds the lock may still be writing the file.
        int descriptor = open(kScratchName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        // The creation of the scratch file itself reports what is wrong.
        if (descriptor < 0) return;
        int locked;
        do {
            locked = flock(descriptor, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            // A file system without locks (ENOLCK, EOPNOTSUPP): convert as before, unguarded.
            close(descriptor);
            return;
        }
        // The holder removes the file before it lets go; a lock on a removed file guards nothing.
        if (namesOpenFile(kScratchName, descriptor)) {
            lockedScratch = descriptor;
            return;
        }
        close(descriptor);
    }
}

void unlockScratchFile() {
    if (lockedScratch < 0) return;
    close(lockedScratch);
    lockedScratch = -1;
}
