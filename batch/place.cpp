// Placing a finished conversion: each output gets its input's times, then is
// renamed from the slot into its directory in TARGET, in the order of
// Options::outputs, the last picture format last. A stop or a kill between
// two renames leaves at most outputs without that picture, which the next run
// converts again.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"

void placeOutputs(Batch& batch, Slot& slot) {
    Entry& entry = batch.source.entries[slot.entry];
    std::string why;
    int error = 0;
    int directory = openTargetDirectory(batch, entry.directory, true, why, error);
    if (directory < 0) {
        failEntry(batch, entry, why, error);
        return;
    }
    const std::string stem = outputStem(entry.name, batch.options.fullNames);
    for (const OutputKind* asked : batch.options.outputs) {
        const OutputKind& kind = *asked;
        const std::string name = stem + kind.suffix;
        int output = openat(slot.directory, kind.slotName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (output < 0) {
            failEntry(batch, entry, std::string("quorbex wrote no ") + kind.what);
            break;
        }
        bool stamped = futimens(output, slot.stamp) == 0;
        error = errno;
        close(output);
        struct stat status;
        if (!stamped) {
            failEntry(batch, entry, "cannot be placed in the target: " + outputPath(batch, entry, kind) + ": " +
                                        std::strerror(error), error);
            break;
        }
        // Something other than a file may have come since the look before the conversion.
        if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode)) {
            failEntry(batch, entry, "in the way: " + outputPath(batch, entry, kind) + " in the target is " +
                                        kindName(status.st_mode));
            break;
        }
        if (renameat(slot.directory, kind.slotName, directory, name.c_str()) != 0) {
            error = errno;
            failEntry(batch, entry, "cannot be placed in the target: " + outputPath(batch, entry, kind) + ": " +
                                        std::strerror(error), error);
            break;
        }
    }
    close(directory);
    if (entry.outcome == Outcome::Pending) {
        entry.outcome = Outcome::Converted;
        entry.detail = outputPath(batch, entry, *batch.options.outputs.back());
    }
}
