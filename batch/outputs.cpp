// What an entry's output names in TARGET hold, looked at by the run just
// before the entry's conversion. The outputs are placed in the order of
// Options::outputs: the block list first, the picture formats as --format
// names them, so that the last one in TARGET means its conversion finished.
//
// An output is up to date when it is whole and carries its input's
// modification time, which placing gives it (as cp -p does). Where TARGET
// keeps times only to the second, or to two seconds as FAT does, the time
// cut to that step counts as the same.
//
// With --salvage, a file whose outputs are not up to date is also up to date
// when the outputs its salvage places are whole and stamped, the picture
// with its Warning line; what stands at their names is looked at as at
// every output's, since a salvage may have to place them.
//
// The kinds and what makes each whole are outputs/, which the index pages share.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"
#include "png_file.h"
#include "whole_outputs.h"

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

namespace {

// What one output's name holds: whether it is whole and stamped, or, in
// result, why the entry cannot be converted. A whole salvaged picture's
// Warning line goes to warning.
bool isWholeAndStamped(const Options& options, const Tree& tree, const Plan& plan, const Entry& entry,
                       const struct stat& input, int directory, const OutputKind& kind, Inspection& result,
                       std::string& warning) {
    std::string name = outputStem(entry.name, options.fullNames) + kind.suffix;
    struct stat status;
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        int error = errno;
        result = {Found::InTheWay, cannotBePlaced(outputPath(options, tree, entry, kind), error), error};
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        result = {Found::InTheWay, inTheWay(outputPath(options, tree, entry, kind), status.st_mode), 0};
        return false;
    }
    auto ofSource = plan.sourceFiles.find(FileId{status.st_dev, status.st_ino});
    if (ofSource != plan.sourceFiles.end() && tree.entries[ofSource->second].digitizer) {
        result = {Found::Clash, writtenOverInput(kind, entryPath(tree, tree.entries[ofSource->second])), 0};
        return false;
    }
    // Never waiting on a FIFO swapped in since the look.
    int file = openSeen(directory, name.c_str(), status);
    bool isWhole = file >= 0 && (&kind == &kSalvagedPngKind ? readWholeSalvagedPng(file, warning)
                                                             : kind.isWhole(file, status));
    if (file >= 0) close(file);
    // A file of SOURCE is replaced only when it is an output of an earlier run.
    if (ofSource != plan.sourceFiles.end() && !isWhole) {
        result = {Found::InTheWay,
                  "in the way: " + outputPath(options, tree, entry, kind) + " is a file of the source that is no " +
                      kind.what,
                  0};
        return false;
    }
    return isWhole && stampMatches(status, input);
}

// Every one of kinds whole and stamped; false at the first that is in the way.
bool allWholeAndStamped(const Options& options, const Tree& tree, const Plan& plan, const Entry& entry,
                        const struct stat& input, int directory, const std::vector<const OutputKind*>& kinds,
                        Inspection& result, std::string& warning) {
    bool whole = true;
    for (const OutputKind* kind : kinds) {
        whole = isWholeAndStamped(options, tree, plan, entry, input, directory, *kind, result, warning) && whole;
        if (result.found != Found::Convert) return false;
    }
    return whole;
}

}  // namespace

Inspection inspectOutputs(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan,
                          const Entry& entry, const struct stat& input) {
    Inspection result;
    int directory = openTargetDirectory(roots.target, tree, entry.directory, false, result.why, result.error);
    if (directory < 0) {
        result.found = result.error == ENOENT ? Found::Convert : Found::InTheWay;
        return result;
    }
    std::string warning;
    bool whole = allWholeAndStamped(options, tree, plan, entry, input, directory, options.outputs, result, warning);
    if (result.found == Found::Convert && whole && !options.force) {
        result.found = Found::UpToDate;
    } else if (result.found == Found::Convert && options.salvage) {
        // What a salvage would place must be placeable too.
        bool salvaged =
            allWholeAndStamped(options, tree, plan, entry, input, directory, options.salvagedOutputs, result, warning);
        if (result.found == Found::Convert && salvaged && !options.force) {
            result.found = Found::SalvagedUpToDate;
            result.why = warning;
        }
    }
    close(directory);
    return result;
}
