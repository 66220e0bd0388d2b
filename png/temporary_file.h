// A file made beside its final name and put there only once it is complete,
// so that the final name never shows a partial file, and a failure leaves
// whatever was there before.
#pragma once

#include <string>

// Every temporary file's name starts so, followed by random letters and digits.
constexpr char kTemporaryFilePrefix[] = ".quorbex-tmp-";

struct TemporaryFile {
    int directory = -1;  // the caller's, not closed here
    int fd = -1;
    // Empty while the file has no name at all (O_TMPFILE), which is the case
    // wherever the file system and /proc allow it.
    std::string name;
};

// Creates a new, empty file in the directory open as directory, never
// through a link and never over an existing name. failure says why not.
bool createTemporaryFile(int directory, TemporaryFile& file, std::string& failure);

// Closes the file and puts it at finalName, a plain name in the same
// directory, replacing what is there; on any failure the file is removed
// instead and finalName is left as it was.
bool placeTemporaryFile(TemporaryFile& file, const std::string& finalName, std::string& failure);

// Closes and removes the file; harmless once it is placed or when none was made.
void discardTemporaryFile(TemporaryFile& file);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary file that
// has a name, if one does, then end the process as they would have (a signal
// ignored stays ignored). For a program that makes one file at a time and
// has no handlers of its own for these signals.
void removeTemporaryFileOnStop();
