// Salvage: what can still be shown of a digitizer file that quorbex refuses
// because it is cut short, cannot be read to its end, or gives a register two
// colours. It is read by the converter's own reader, palette and canvas
// rules, in a mode of theirs that notes such a fault where a run would stop.
// For the programs beside quorbex, one file per process; quorbex never
// salvages.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "digitizer.h"
#include "picture.h"
#include "run_state.h"

// What quorbex refuses a salvageable file for; it names the first it meets.
enum class SalvageFault { None, Truncated, Unreadable, ColorConflict };

struct ColorConflict {
    std::uint8_t colorRegister;  // folded
    std::uint32_t block;         // counted from 1
};

// The conflicts a Warning line names; any more are only counted, so that a
// hostile file cannot make the line long.
constexpr std::uint32_t kNamedConflicts = 8;
// The longest Warning line, worked out from the longest numbers each of its
// parts can hold.
constexpr std::size_t kLongestWarning = 480;
// A salvaged picture's PNG carries its Warning line under this keyword, and
// the program and its version under the second.
constexpr char kWarningKeyword[] = "Warning";
constexpr char kSoftwareKeyword[] = "Software";

struct SalvageFacts {
    SalvageFault firstFault = SalvageFault::None;
    bool cut = false;           // the bytes ran out inside block endBlock
    bool readFailed = false;    // a read failed; nothing behind endOffset was read
    std::uint64_t endOffset = 0;  // the first byte not read, when cut or readFailed
    std::uint32_t endBlock = 0;   // counted from 1, when cut
    std::uint16_t blockCount = 0;
    std::uint32_t paintedPixels = 0;   // distinct Canvas pixels that got a value
    std::uint32_t conflicts = 0;       // registers defined against their first definition, once per block
    std::uint32_t conflictBlocks = 0;  // blocks with at least one
    ColorConflict named[kNamedConflicts] = {};  // the first of them, in file order
    std::uint32_t entries = 0;         // descriptors read whole: the salvaged block list's entries
};

// The reader's and the palette's notes while they salvage: the facts, and
// memory of a fixed size whatever the file holds.
struct SalvageNotes {
    SalvageFacts facts;
    // The block being read, from 1; its last definition of each register
    // where that differs from the register's first definition in the file,
    // else kUndefinedColor (the colour map holds it then).
    std::uint32_t block;
    std::uint16_t blockColors[kRegisterCount];
    bool conflictNoted[kRegisterCount];
    bool blockConflicted;
    // Per Canvas pixel: whether a value was painted there, and the painting
    // block's blockColors entry for it.
    std::uint8_t painted[kCanvasBytes];
    std::uint16_t pixelColors[kCanvasBytes];
    // Kept only when a block list is written: its count line comes first.
    BlockDescriptor descriptors[std::numeric_limits<std::uint16_t>::max()];
};

// Set while a salvage reads; nullptr in every run of quorbex.
extern SalvageNotes* salvageNotes;

// The first fault met is the one quorbex would have named.
inline void noteSalvageFault(SalvageFacts& facts, SalvageFault fault) {
    if (facts.firstFault == SalvageFault::None) facts.firstFault = fault;
}

struct SalvagedPicture {
    // False for a file quorbex converts: the picture is then quorbex's own,
    // every pixel opaque, and there is no Warning line.
    bool salvaged;
    // 320 x 224 pixels, row by row, 4 bytes each: red, green, blue, alpha.
    std::uint8_t rgba[4 * kCanvasBytes];
    std::string warning;
    SalvageNotes notes;  // facts inside
};

// Reads runFiles.digitizer, opened by openDigitizerFile, into the Canvas
// (allocated, whatever it holds) and the colour map, and builds picture from
// them; closes the file. When runFiles.blockList is open it gets a count line
// of the entries it holds and the entries of every block whose descriptor
// was read whole, and is closed. A file with nothing to salvage, one that is
// no digitizer file, and one whose reads fail before its signature is whole
// stop the run with quorbex's own message, as does a block list that cannot
// be written. picture is large (about 2.6 MB, most of it touched only block
// by block): give it static storage.
void salvageDigitizerFile(const std::string& digitizerName, SalvagedPicture& picture);

// The share of the Canvas that got a value, in whole percent, rounded down.
unsigned paintedPercent(const SalvageFacts& facts);

// The one line that says the picture is salvaged and what was lost, at most
// kLongestWarning bytes, ASCII; "" for a file that needed no salvage.
std::string salvageWarning(const SalvageFacts& facts);
