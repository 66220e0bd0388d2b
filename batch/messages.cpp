// The batch's console, and the texts that more than one phase gives.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "batch.h"

// Writes printf-style text to stderr and builds message strings that callers get back unprinted;
// text holding a path should go through "%s", since a % in it would be read as a conversion.
void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);  // a closed console costs only this text
    va_end(arguments);
}

// Whatever matches no test, a regular file included, is "a file"; a link shows only in a mode from
// lstat or its like.
const char* kindName(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file";
}

std::string cannotBeRead(int error) { return std::string("cannot be read: ") + std::strerror(error); }

// An empty path drops out with its colon: "a/b" with ENOSPC gives "...target: a/b: No space left
// on device".
std::string cannotBePlaced(const std::string& path, int error) {
    return "cannot be placed in the target: " + (path.empty() ? "" : path + ": ") + std::strerror(error);
}

std::string inTheWay(const std::string& path, mode_t mode) {
    return "in the way: " + path + " in the target is " + kindName(mode);
}

std::string writtenOverInput(const OutputKind& kind, const std::string& input) {
    return std::string("its ") + kind.what + " would be written over the input " + input + "; not converted";
}
