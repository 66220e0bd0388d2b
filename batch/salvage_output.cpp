// A file quorbex refused, salvaged in its slot with --salvage: what survived,
// painted by the converter's own reader and palette in their salvage mode
// (salvage.h), as an RGBA PNG that says what was lost, with a block list of
// the blocks whose descriptors were read whole.
//
// The converter's salvage works one file per process and ends the process
// through stopRun when it fails, so each salvage is a child of the batch of
// its own, forked into the slot that ran quorbex: a process group that dies
// with the batch, killed by a stop and by the conversion's deadline like
// quorbex. Only refused files need one, a few of an archive, so its fork is
// cheap next to the conversions'. It opens the input again as the walk saw
// it, as descriptor 3 under quorbex's name for it, so that the reader's
// messages read as quorbex's, and answers on its standard error, the slot's
// error file:
//
//   status 0                     the Warning line; salvaged.png (and salvaged.dbl) in the slot
//   kExitFailure                 the reader's message, as quorbex gives it
//   kSalvageFoundNoFault         the file read whole this time; nothing written
//   kSalvageStepFailed           "ERRNO REASON": a step of the batch's own failed
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"
#include "png_file.h"
#include "salvage.h"

namespace {

const char kSoftware[] = "quorbex-batch " QUORBEX_VERSION;

[[noreturn]] void stepFailed(int error, const std::string& reason) {
    std::string text = std::to_string(error) + " " + reason + "\n";
    _exit(writeFull(2, text.data(), text.size()) ? kSalvageStepFailed : 127);
}

// The input again, as the walk saw it.
int openInput(const Run& run, const Entry& entry) {
    OpenDirectories kept;
    struct stat status;
    std::string why;
    int input = openSeenEntry(run.roots.source, run.tree, entry, kept, status, why);
    if (input < 0) stepFailed(0, why);
    return input;
}

void writePicture(const Run& run, const Entry& entry, const SalvagedPicture& picture) {
    const std::string path = outputPath(run.options, run.tree, entry, kSalvagedPngKind);
    int png = open(kSalvagedPngKind.slotName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (png < 0) stepFailed(errno, cannotBePlaced(path, errno));
    const std::vector<PngText> texts = {{kWarningKeyword, picture.warning}, {kSoftwareKeyword, kSoftware}};
    std::string failure;
    bool written = writeRgbaPng(png, picture.rgba, kCanvasWidth, kCanvasHeight, texts, failure);
    int error = written ? 0 : errno;  // 0 when the PNG library refused the picture
    // A write that fails late (NFS, a quota) is told only by close.
    if (close(png) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written) return;
    stepFailed(error, error == 0 ? "the salvaged picture cannot be made: " + failure : cannotBePlaced(path, error));
}

}  // namespace

bool isSalvageable(const std::string& message) {
    return message == std::string("'") + kSlotInputName + "' is truncated." || message == "Color palette error." ||
           message == std::string("Can not read '") + kSlotInputName + "'.";
}

void salvageInSlot(const Run& run, const RunSlot& slot) {
    closePngMakerPipes(run);
    const SlotPlace& place = run.work.slots[static_cast<std::size_t>(&slot - run.slots.data())];
    if (dup2(run.roots.null, 0) < 0 || dup2(run.roots.null, 1) < 0 || dup2(place.errors, 2) < 0) _exit(127);
    const Entry& entry = run.tree.entries[slot.entry];
    if (fchdir(place.directory) != 0) stepFailed(errno, cannotBePlaced("", errno));
    int input = openInput(run, entry);
    if (input != 3 && dup2(input, 3) < 0) stepFailed(errno, cannotBeRead(errno));

    canvas = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
    std::unique_ptr<SalvagedPicture> picture(new (std::nothrow) SalvagedPicture);
    if (canvas == nullptr || picture == nullptr) stepFailed(ENOMEM, "not enough memory to salvage it");
    openDigitizerFile(kSlotInputName);
    if (!run.options.noBlockList) {
        runFiles.blockList = std::fopen(kSalvagedBlockListKind.slotName, "wbx");
        if (runFiles.blockList == nullptr) {
            stepFailed(errno, cannotBePlaced(outputPath(run.options, run.tree, entry, kSalvagedBlockListKind), errno));
        }
    }
    salvageDigitizerFile(kSlotInputName, *picture);
    releaseMemory();
    if (!picture->salvaged) _exit(kSalvageFoundNoFault);
    writePicture(run, entry, *picture);
    const std::string line = picture->warning + "\n";
    _exit(writeFull(2, line.data(), line.size()) ? kExitSuccess : 127);
}
