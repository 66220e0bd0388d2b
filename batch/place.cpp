// Placing a finished conversion: each output gets its input's times, then is
// renamed from the slot into its directory in TARGET, in the order of
// Options::outputs, the last picture format last. A stop or a kill between
// two renames leaves at most outputs without that picture, which the next run
// converts again. A salvage's outputs are placed the same way, its picture
// last.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"

namespace {

// The input converts now: what a salvage of it left goes, but only where it
// is a whole output of its kind, and no input.
void removeSalvagedOutputs(const Run& run, int directory, const std::string& stem) {
    for (const OutputKind* kind : {&kSalvagedBlockListKind, &kSalvagedPngKind}) {
        const std::string name = stem + kind->suffix;
        struct stat status;
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
        auto ofSource = run.plan.sourceFiles.find(FileId{status.st_dev, status.st_ino});
        if (ofSource != run.plan.sourceFiles.end() && run.tree.entries[ofSource->second].digitizer) continue;
        int file = openSeen(directory, name.c_str(), status);
        bool whole = file >= 0 && kind->isWhole(file, status);
        if (file >= 0) close(file);
        // A removal that fails leaves the conversion placed all the same.
        if (whole) unlinkat(directory, name.c_str(), 0);
    }
}

}  // namespace

Made placeOutputs(const Run& run, const SlotPlace& place, const RunSlot& slot, bool salvaged) {
    const Entry& entry = run.tree.entries[slot.entry];
    Made result;
    int directory = openTargetDirectory(run.roots.target, run.tree, entry.directory, true, result.why, result.error);
    if (directory < 0) return result;
    const std::string stem = outputStem(entry.name, run.options.fullNames);
    result.made = true;
    for (const OutputKind* asked : salvaged ? run.options.salvagedOutputs : run.options.outputs) {
        const OutputKind& kind = *asked;
        const std::string name = stem + kind.suffix;
        const std::string path = outputPath(run.options, run.tree, entry, kind);
        int output = openat(place.directory, kind.slotName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (output < 0) {
            result = {false, std::string(kind.writer) + " wrote no " + kind.what, 0};
            break;
        }
        bool stamped = futimens(output, slot.stamp) == 0;
        int error = errno;
        close(output);
        if (!stamped) {
            result = {false, cannotBePlaced(path, error), error};
            break;
        }
        // Something other than a file may have come since the look before the conversion.
        struct stat status;
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
            result = {false, inTheWay(path, status.st_mode), 0};
            break;
        }
        if (renameat(place.directory, kind.slotName, directory, name.c_str()) != 0) {
            error = errno;
            result = {false, cannotBePlaced(path, error), error};
            break;
        }
    }
    if (result.made && !salvaged) removeSalvagedOutputs(run, directory, stem);
    close(directory);
    return result;
}
