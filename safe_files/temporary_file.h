// A file made beside its final name and put there only once it is complete,
// so that the final name never shows a partial file, and a failure leaves
// whatever was there before.
#pragma once

#include <string>

#include <sys/types.h>

// A temporary file's name starts so, unless its maker gives a prefix of its
// own, followed by random letters and digits.
constexpr char kTemporaryFilePrefix[] = ".quorbex-tmp-";
constexpr std::size_t kLongestTemporaryPrefix = 40;

struct TemporaryFile {
    int directory = -1;  // the caller's, not closed here
    int fd = -1;
    // Empty while the file has no name at all (O_TMPFILE), which is the case
    // wherever the file system and /proc allow it.
    std::string name;
    std::string prefix;  // of the names it takes
};

// Creates a new, empty file in the directory open as directory, never
// through a link and never over an existing name, with mode less the umask;
// a name it needs starts with prefix (at most kLongestTemporaryPrefix bytes).
// failure says why not.
bool createTemporaryFile(int directory, TemporaryFile& file, std::string& failure,
                         const char* prefix = kTemporaryFilePrefix, mode_t mode = 0666);

enum class Placing { Replace, KeepExisting };

// Closes the file and puts it at finalName, a plain name in the same
// directory, replacing what is there, or with KeepExisting failing (EEXIST)
// where something is; on any failure the file is removed instead and
// finalName is left as it was.
bool placeTemporaryFile(TemporaryFile& file, const std::string& finalName, std::string& failure,
                        Placing placing = Placing::Replace);

// Closes and removes the file; harmless once it is placed or when none was made.
void discardTemporaryFile(TemporaryFile& file);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary file that
// has a name, if one does (the one made last), then end the process as they would have (a signal
// ignored stays ignored). For a program that makes one file at a time and
// has no handlers of its own for these signals.
void removeTemporaryFileOnStop();
