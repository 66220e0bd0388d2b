// The file steps every program beside the converter takes the same way:
// reads and writes to their end, through EINTR; an entry opened only when it
// is the one that was looked at; a directory's names in order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

// Reads until size bytes or the end of the file; returns how many came, or
// -1 with errno when a read failed before the end.
ssize_t readFull(int fd, void* bytes, std::size_t size);
// The same from offset on, by pread, leaving the file's position alone.
ssize_t preadFull(int fd, void* bytes, std::size_t size, off_t offset);
// Up to size bytes from the start of the file, fewer at its end or a failed read.
std::string readStart(int fd, std::size_t size);
// Writes every byte; false with errno (EIO for a write that took nothing).
bool writeFull(int fd, const void* bytes, std::size_t size);

// Device and inode alike: the same file.
bool sameFile(const struct stat& a, const struct stat& b);

// The directory name of parent, never through a link (close-on-exec).
int openDirectoryBelow(int parent, const char* name);
// The entry name of directory, opened for reading only when it is still the
// file seen (its device and inode), never through a link and never waiting on
// a FIFO swapped in since; -1 with errno, ESTALE when it is another file now.
// opened, when given, gets the fstat of what was opened.
int openSeen(int directory, const char* name, dev_t device, ino_t inode, struct stat* opened = nullptr);
inline int openSeen(int directory, const char* name, const struct stat& seen, struct stat* opened = nullptr) {
    return openSeen(directory, name, seen.st_dev, seen.st_ino, opened);
}
// Whether an open of what was seen failed because it changed since: it is
// another file now (ESTALE), a link (ELOOP), gone, or a step on its way is no
// directory any more. Any other errno is a failure of the open itself.
bool changedSinceSeen(int error);
// The directory name of parent, when it is still the one seen; as openSeen.
int openSeenDirectory(int parent, const char* name, dev_t device, ino_t inode);
inline int openSeenDirectory(int parent, const char* name, const struct stat& seen) {
    return openSeenDirectory(parent, name, seen.st_dev, seen.st_ino);
}
// A regular file of the directory, looked at first so that no FIFO or device
// is opened; -1 when it is none or cannot be opened.
int openRegularFile(int directory, const char* name);

// Every name in the directory but "." and "..", sorted by bytes; false with
// errno when the listing could not be read to its end (names then holds what
// was read). Not for two listings of one descriptor at once.
bool listDirectory(int directory, std::vector<std::string>& names);
