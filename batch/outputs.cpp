// What one conversion can make, as a table of output kinds, how each is known
// to be whole, and what an output's name in TARGET holds before a conversion.
// They are placed in the order of Options::outputs: the block list first, the
// picture formats as --format names them, so that the last one in TARGET
// means its conversion finished.
//
// An output is up to date when it is whole and carries its input's
// modification time, which placing gives it (as cp -p does). Where TARGET
// keeps times only to the second, or to two seconds as FAT does, the time
// cut to that step counts as the same.
//
// The kinds and what makes each whole are outputs/, which the index pages share.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"

bool asksFor(const Options& options, const char* format) {
    for (const OutputKind* kind : options.outputs) {
        if (kind->format != nullptr && std::strcmp(kind->format, format) == 0) return true;
    }
    return false;
}

bool stampMatches(const struct stat& output, const struct stat& input) {
    const struct timespec& out = output.st_mtim;
    const struct timespec& in = input.st_mtim;
    if (out.tv_sec == in.tv_sec && out.tv_nsec == in.tv_nsec) return true;
    if (out.tv_nsec != 0) return false;
    if (out.tv_sec == in.tv_sec) return true;
    time_t even = in.tv_sec - ((in.tv_sec % 2) + 2) % 2;
    return out.tv_sec == even;
}

std::string outputPath(const Batch& batch, const Entry& entry, const OutputKind& kind) {
    return directoryPath(batch.source, entry.directory) + outputStem(entry.name, batch.options.fullNames) + kind.suffix;
}

Found inspectOutputs(Batch& batch, const Entry& entry, const struct stat& input, std::string& why, int& error) {
    int directory = openTargetDirectory(batch, entry.directory, false, why, error);
    if (directory < 0) return error == ENOENT ? Found::Convert : Found::InTheWay;
    std::string stem = outputStem(entry.name, batch.options.fullNames);
    bool whole = true;
    Found found = Found::Convert;
    for (const OutputKind* asked : batch.options.outputs) {
        const OutputKind& kind = *asked;
        std::string name = stem + kind.suffix;
        struct stat status;
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            whole = false;
            if (errno == ENOENT) continue;
            error = errno;
            why = "cannot be placed in the target: " + outputPath(batch, entry, kind) + ": " + std::strerror(error);
            found = Found::InTheWay;
            break;
        }
        if (!S_ISREG(status.st_mode)) {
            why = "in the way: " + outputPath(batch, entry, kind) + " in the target is " + kindName(status.st_mode);
            found = Found::InTheWay;
            break;
        }
        auto ofSource = batch.sourceFiles.find(FileId{status.st_dev, status.st_ino});
        if (ofSource != batch.sourceFiles.end() && batch.source.entries[ofSource->second].digitizer) {
            why = std::string("its ") + kind.what + " would be written over the input " +
                  entryPath(batch.source, batch.source.entries[ofSource->second]) + "; not converted";
            found = Found::Clash;
            break;
        }
        // Never waiting on a FIFO swapped in since the look.
        int file = openSeen(directory, name.c_str(), status);
        bool isWhole = file >= 0 && kind.isWhole(file, status);
        if (file >= 0) close(file);
        // A file of SOURCE is replaced only when it is an output of an earlier run.
        if (ofSource != batch.sourceFiles.end() && !isWhole) {
            why = "in the way: " + outputPath(batch, entry, kind) + " is a file of the source that is no " + kind.what;
            found = Found::InTheWay;
            break;
        }
        whole = whole && isWhole && stampMatches(status, input);
    }
    close(directory);
    if (found != Found::Convert) return found;
    return whole && !batch.options.force ? Found::UpToDate : Found::Convert;
}
