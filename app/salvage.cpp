// A salvage's stages: the file read in the reader's salvage mode, the colour
// map of the first definitions, the RGBA picture and its Warning line.
#include <algorithm>

#include "salvage.h"

namespace {

void resetNotes(SalvageNotes& notes) {
    notes.facts = SalvageFacts{};
    notes.block = 0;
    std::fill(notes.painted, notes.painted + kCanvasBytes, 0);
    std::fill(notes.pixelColors, notes.pixelColors + kCanvasBytes, kUndefinedColor);
}

// A pixel that got no value shows what the file would have shown there had it
// been whole: nothing when it is cut or unreadable, else register 0. Only
// painted pixels are read from the Canvas.
void paintPicture(SalvagedPicture& picture) {
    const SalvageNotes& notes = picture.notes;
    const bool bytesLost = notes.facts.cut || notes.facts.readFailed;
    for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
        std::uint8_t* pixel = picture.rgba + 4 * i;
        if (!notes.painted[i] && bytesLost) {
            std::fill(pixel, pixel + 4, 0);
            continue;
        }
        Rgb color = notes.painted[i] ? salvagedColor(canvas->pixels[i], notes.pixelColors[i]) : colorMap.entries[0];
        pixel[0] = color.red;
        pixel[1] = color.green;
        pixel[2] = color.blue;
        pixel[3] = 0xFF;
    }
}

std::string counted(std::uint32_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// "the file ends at byte 140000, in block 2 of 3; 63 % of the picture painted, the rest transparent"
std::string lossText(const SalvageFacts& facts) {
    std::string text = facts.readFailed ? "reading fails at byte " : "the file ends at byte ";
    text += std::to_string(facts.endOffset);
    std::string blocks = " of " + std::to_string(facts.blockCount);
    // A read can fail behind the bytes the blocks need.
    text += facts.cut ? ", in block " + std::to_string(facts.endBlock) + blocks
                      : ", after the last block (block " + std::to_string(facts.blockCount) + blocks + ")";
    text += "; " + std::to_string(paintedPercent(facts)) + " % of the picture painted";
    if (facts.paintedPixels < kCanvasBytes) text += ", the rest transparent";
    return text;
}

// "3 colour conflicts in 2 blocks: register 5 in block 2, registers 7 and 9 in
// block 3; each block in its own colours", the conflicts past the named ones
// only counted.
std::string conflictText(const SalvageFacts& facts) {
    std::string text = counted(facts.conflicts, "colour conflict", "colour conflicts") + " in " +
                       counted(facts.conflictBlocks, "block", "blocks") + ": ";
    const std::uint32_t named = std::min(facts.conflicts, kNamedConflicts);
    for (std::uint32_t first = 0; first < named;) {
        std::uint32_t end = first;
        while (end < named && facts.named[end].block == facts.named[first].block) ++end;
        if (first > 0) text += ", ";
        text += end - first == 1 ? "register " : "registers ";
        for (std::uint32_t i = first; i < end; ++i) {
            if (i > first) text += i + 1 == end ? " and " : ", ";
            text += std::to_string(facts.named[i].colorRegister);
        }
        text += " in block " + std::to_string(facts.named[first].block);
        first = end;
    }
    if (facts.conflicts > named) text += ", ...";
    return text + "; each block in its own colours";
}

}  // namespace

void salvageDigitizerFile(const std::string& digitizerName, SalvagedPicture& picture) {
    SalvageNotes& notes = picture.notes;
    resetNotes(notes);
    seedColorMap();
    salvageNotes = &notes;
    readDigitizerFile(digitizerName);
    salvageNotes = nullptr;
    // The registry kept every register's first definition.
    buildColorMap();
    picture.salvaged = notes.facts.firstFault != SalvageFault::None;
    paintPicture(picture);
    picture.warning = salvageWarning(notes.facts);
}

unsigned paintedPercent(const SalvageFacts& facts) {
    return static_cast<unsigned>(std::uint64_t{facts.paintedPixels} * 100 / kCanvasBytes);
}

std::string salvageWarning(const SalvageFacts& facts) {
    if (facts.firstFault == SalvageFault::None) return "";
    std::string text = "Salvaged: ";
    if (facts.cut || facts.readFailed) text += lossText(facts);
    if (facts.conflicts > 0) text += (facts.cut || facts.readFailed ? "; " : "") + conflictText(facts);
    return text;
}
