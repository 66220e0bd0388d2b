// Placing a finished conversion: each output gets its input's times, then is
// renamed from the slot into its directory in TARGET, in the order of
// Options::outputs, the last picture format last. A stop or a kill between
// two renames leaves at most outputs without that picture, which the next run
// converts again.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"

Made placeOutputs(const Run& run, const SlotPlace& place, const RunSlot& slot) {
    const Entry& entry = run.tree.entries[slot.entry];
    Made result;
    int directory = openTargetDirectory(run.roots.target, run.tree, entry.directory, true, result.why, result.error);
    if (directory < 0) return result;
    const std::string stem = outputStem(entry.name, run.options.fullNames);
    result.made = true;
    for (const OutputKind* asked : run.options.outputs) {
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
    close(directory);
    return result;
}
