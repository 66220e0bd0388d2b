/*
 * These helpers work on raw descriptors: transfers that loop until the asked size is met, opens
 * compared with an identity recorded earlier, and a sorted directory listing. An open refuses a
 * link at the last name and then looks at the descriptor it got, so a swap between the caller's
 * look and the open shows up afterwards. Where a failure path closes a descriptor, errno is kept
 * across that close. Nothing is remembered between calls.
 */
#include "file_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads that must not wait on a FIFO or take a terminal.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The error arrives by value, read before close can overwrite errno.
int closeWithError(int fd, int error) {
    close(fd);
    errno = error;
    return -1;
}

// fd (-1 passed through) while it is the file seen; else it is closed: -1
// with errno, ESTALE when it is another file.
int keepIfSeen(int fd, dev_t device, ino_t inode, struct stat& status) {
    // A failed open skips both tests, so its own errno reaches the caller.
    if (fd >= 0 && fstat(fd, &status) != 0) return closeWithError(fd, errno);
    if (fd >= 0 && (status.st_dev != device || status.st_ino != inode)) return closeWithError(fd, ESTALE);
    return fd;
}

}  // namespace

ssize_t readFull(int fd, void* bytes, std::size_t size) {
    auto* at = static_cast<unsigned char*>(bytes);
    std::size_t have = 0;
    while (have < size) {
        ssize_t got = read(fd, at + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(have);
}

ssize_t preadFull(int fd, void* bytes, std::size_t size, off_t offset) {
    auto* at = static_cast<unsigned char*>(bytes);
    std::size_t have = 0;
    while (have < size) {
        // Asked for 100 bytes at offset 50 and given 60, the next turn asks for 40 at offset 110.
        ssize_t got = pread(fd, at + have, size - have, offset + static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(have);
}

std::string readStart(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    ssize_t got = preadFull(fd, &bytes[0], size, 0);
    // A failed read gives an empty string, just as an empty file does.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

bool writeFull(int fd, const void* bytes, std::size_t size) {
    const auto* at = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        ssize_t count = write(fd, at, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A write of 0 sets no errno, so one is supplied here.
            if (count == 0) errno = EIO;
            return false;
        }
        at += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int openDirectoryBelow(int parent, const char* name) {
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

int openSeen(int directory, const char* name, dev_t device, ino_t inode, struct stat* opened) {
    struct stat own;
    return keepIfSeen(openat(directory, name, kReadFlags), device, inode, opened != nullptr ? *opened : own);
}

bool changedSinceSeen(int error) { return error == ESTALE || error == ENOENT || error == ELOOP || error == ENOTDIR; }

int openSeenDirectory(int parent, const char* name, dev_t device, ino_t inode) {
    struct stat status;
    return keepIfSeen(openDirectoryBelow(parent, name), device, inode, status);
}

int openRegularFile(int directory, const char* name) {
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) return -1;
    int file = openat(directory, name, kReadFlags);
    if (file < 0) return -1;
    // The name may have changed hands since the first look, so the type is checked again on the
    // descriptor; O_NONBLOCK keeps a swapped-in FIFO from stalling the open.
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) return closeWithError(file, EINVAL);
    return file;
}

bool listDirectory(int directory, std::vector<std::string>& names) {
    // A copy of the descriptor lists also a directory that may be read but
    // not searched; rewound, since it shares the caller's position.
    int copy = fcntl(directory, F_DUPFD_CLOEXEC, 0);
    // Once fdopendir succeeds the copy belongs to the listing and closedir closes it; the caller's
    // descriptor stays open.
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        int error = errno;
        if (copy >= 0) close(copy);
        errno = error;
        return false;
    }
    rewinddir(listing);
    for (;;) {
        // A listing that fails part-way must not pass for a short one.
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    // Saved before closedir can change it; 0 here means the listing reached its end.
    int error = errno;
    closedir(listing);
    // Sorts whatever the caller already had in names too, since entries are appended without
    // clearing.
    std::sort(names.begin(), names.end());
    errno = error;
    return error == 0;
}
