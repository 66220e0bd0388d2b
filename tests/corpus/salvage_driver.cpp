// salvage_driver DIGFILE DIRECTORY
//
// Salvages one digitizer file as the programs beside quorbex do, one file per
// process, the converter's own stops ending it: writes DIRECTORY/salvaged.rgba
// (320 x 224 pixels of 4 bytes) and DIRECTORY/salvaged.dbl, and prints the
// facts on standard output, one a line, the Warning line last.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "digitizer.h"
#include "picture.h"
#include "run_state.h"
#include "salvage.h"

namespace {

const char* yesNo(bool value) { return value ? "yes" : "no"; }

void printFacts(const SalvagedPicture& picture) {
    const SalvageFacts& facts = picture.notes.facts;
    std::printf("salvaged %s\n", yesNo(picture.salvaged));
    std::printf("cut %s\n", yesNo(facts.cut));
    std::printf("read failed %s\n", yesNo(facts.readFailed));
    // Lines that do not apply are left out, not printed empty, and factsText in the test repeats
    // the same conditions; the two must change together.
    if (facts.cut || facts.readFailed) std::printf("ends at %llu\n", static_cast<unsigned long long>(facts.endOffset));
    if (facts.cut) std::printf("in block %u of %u\n", facts.endBlock, static_cast<unsigned>(facts.blockCount));
    std::printf("painted %u, %u %%\n", facts.paintedPixels, paintedPercent(facts));
    std::printf("conflicts %u in %u blocks\n", facts.conflicts, facts.conflictBlocks);
    // facts.conflicts counts all conflicts, but named holds only the first kNamedConflicts, so
    // both bounds are needed to stay inside the array.
    for (std::uint32_t i = 0; i < facts.conflicts && i < kNamedConflicts; ++i) {
        std::printf("register %u in block %u\n", static_cast<unsigned>(facts.named[i].colorRegister),
                    facts.named[i].block);
    }
    std::printf("entries %u\n", facts.entries);
    // A whole file has an empty warning, yet the line is still printed: the test finds the end of
    // the facts by it.
    std::printf("warning %s\n", picture.warning.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: salvage_driver DIGFILE DIRECTORY\n", stderr);
        return 2;
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    const std::string directory = argv[2];
    // The canvas must exist before the salvage starts, and calloc hands it over zeroed.
    canvas = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
    if (canvas == nullptr) stopRun("Not enough memory for salvage_driver.\n");
    openDigitizerFile(argv[1]);
    const std::string blockListName = directory + "/salvaged.dbl";
    runFiles.blockList = std::fopen(blockListName.c_str(), "wb");
    if (runFiles.blockList == nullptr) stopRun("Can not open '%s'.\n", blockListName.c_str());

    // The object holds the whole picture, 320 x 224 x 4 = 286720 bytes, so static storage keeps
    // that off the stack.
    static SalvagedPicture picture;
    salvageDigitizerFile(argv[1], picture);
    releaseMemory();

    const std::string rgbaName = directory + "/salvaged.rgba";
    std::FILE* rgba = std::fopen(rgbaName.c_str(), "wb");
    bool written = rgba != nullptr && std::fwrite(picture.rgba, 1, sizeof picture.rgba, rgba) == sizeof picture.rgba;
    // The order matters: fclose is skipped for a null file but still runs after a short write, and
    // its result catches data that fails only when flushed. The facts are printed only once the
    // picture is written.
    if (rgba == nullptr || std::fclose(rgba) != 0 || !written) stopRun("Can not write '%s'.\n", rgbaName.c_str());
    printFacts(picture);
    return 0;
}
