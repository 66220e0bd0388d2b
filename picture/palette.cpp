// The palette registry collects every block's colour definitions; the colour
// map written to the picture is built from it and from the default palette.
// A salvage keeps each register's first definition in the registry, so that
// the map is the one quorbex would build had no definition conflicted, and
// notes where a block's own colours differ from it.
#include <algorithm>

#include "picture.h"
#include "salvage.h"

// Turns 12-bit colour definitions into the 24-bit colour map through two shared globals.
// Definitions gather in the registry, where a register accepts the same value again but a
// different one ends the run. The map starts as the default palette and is then overwritten one
// group of registers at a time. So seedColorMap and resetRegistry have to run before the first
// defineColor, and buildColorMap after the last one.
PaletteRegistry paletteRegistry;
ColorMap colorMap;

// Has to divide kRegisterCount evenly, as 16 does 256, since buildColorMap's inner loops run a
// whole group on from each start without checking the end of the arrays.
constexpr int kGroupSize = 16;

// The extern declaration in picture.h gives this const array external linkage; without it the name
// would be local to this file.
const std::uint32_t kDefaultPalette[kRegisterCount] = {
    // 0-15
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
    // 16-31
    0xEFEFEF, 0xDFDFDF, 0xD3D3D3, 0xC3C3C3, 0xB7B7B7, 0xABABAB, 0x9B9B9B, 0x8F8F8F,
    0x7F7F7F, 0x737373, 0x676767, 0x575757, 0x4B4B4B, 0x3B3B3B, 0x2F2F2F, 0x232323,
    // 32-47
    0xFF0000, 0xEF0000, 0xE30000, 0xD70000, 0xCB0000, 0xBF0000, 0xB30000, 0xA70000,
    0x9B0000, 0x8B0000, 0x7F0000, 0x730000, 0x670000, 0x5B0000, 0x4F0000, 0x400000,
    // 48-63
    0xFFDADA, 0xFFBABA, 0xFF9F9F, 0xFF7F7F, 0xFF5F5F, 0xFF4040, 0xFF2020, 0xFF0000,
    0xFCA85C, 0xFC9840, 0xFC8820, 0xFC7800, 0xE46C00, 0xCC6000, 0xB45400, 0x9C4C00,
    // 64-79
    0xFCFCD8, 0xFCFCB8, 0xFCFC9C, 0xFCFC7C, 0xFCF85C, 0xFCF440, 0xFCF420, 0xFCF400,
    0xE4D800, 0xCCC400, 0xB4AC00, 0x9C9C00, 0x848400, 0x706C00, 0x585400, 0x404000,
    // 80-95
    0xD0FC5C, 0xC4FC40, 0xB4FC20, 0xA0FC00, 0x90E400, 0x80CC00, 0x74B400, 0x609C00,
    0xD8FCD8, 0xBCFCB8, 0x9CFC9C, 0x80FC7C, 0x60FC5C, 0x40FC40, 0x20FC20, 0x00FC00,
    // 96-111
    0x00FF00, 0x00EF00, 0x00E300, 0x00D700, 0x07CB00, 0x07BF00, 0x07B300, 0x07A700,
    0x079B00, 0x078B00, 0x077F00, 0x077300, 0x076700, 0x075B00, 0x074F00, 0x044000,
    // 112-127
    0xDAFFFF, 0xB8FCFC, 0x9CFCFC, 0x7CFCF8, 0x5CFCFC, 0x40FCFC, 0x20FCFC, 0x00FCFC,
    0x00E4E4, 0x00CCCC, 0x00B4B4, 0x009C9C, 0x008484, 0x007070, 0x005858, 0x004040,
    // 128-143
    0x5CBCFC, 0x40B0FC, 0x20A8FC, 0x009CFC, 0x008CE4, 0x007CCC, 0x006CB4, 0x005C9C,
    0xDADAFF, 0xBABFFF, 0x9F9FFF, 0x7F80FF, 0x5F60FF, 0x4040FF, 0x2025FF, 0x0005FF,
    // 144-159
    0x0000FF, 0x0000EF, 0x0000E3, 0x0000D7, 0x0000CB, 0x0000BF, 0x0000B3, 0x0000A7,
    0x00009B, 0x00008B, 0x00007F, 0x000073, 0x000067, 0x00005B, 0x00004F, 0x000040,
    // 160-175
    0xF0DAFF, 0xE5BAFF, 0xDA9FFF, 0xD07FFF, 0xCA5FFF, 0xBF40FF, 0xB520FF, 0xAA00FF,
    0x9A00E5, 0x8000CF, 0x7500B5, 0x60009F, 0x500085, 0x450070, 0x35005A, 0x2A0040,
    // 176-191
    0xFFDAFF, 0xFFBAFF, 0xFF9FFF, 0xFF7FFF, 0xFF5FFF, 0xFF40FF, 0xFF20FF, 0xFF00FF,
    0xE000E5, 0xCA00CF, 0xB500B5, 0x9F009F, 0x850085, 0x6F0070, 0x5A005A, 0x400040,
    // 192-207
    0xFFEADF, 0xFFE0D0, 0xFFDAC5, 0xFFD5BF, 0xFFCFB0, 0xFFC5A5, 0xFFBF9F, 0xFFBA90,
    0xFFB080, 0xFFA570, 0xFF9F60, 0xF0955F, 0xEA8F5A, 0xDF8A55, 0xD08050, 0xCA7F4F,
    // 208-223
    0xBF7A4A, 0xB57045, 0xAA6A40, 0xA0653F, 0x9F603A, 0x905F35, 0x8A5A30, 0x80502F,
    0x754F2A, 0x6F4A25, 0x5F4020, 0x553F1F, 0x4A3A1A, 0x40301A, 0x3A2F15, 0x2A200F,
    // 224-239
    0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000,
    0xC72B2B, 0xC74F2B, 0xC7772B, 0xC79F2B, 0xC7C72B, 0x9FC72B, 0x77C72B, 0x4FC72B,
    // 240-255
    0x2BC733, 0x2BC75F, 0x2BC78B, 0x2BC7B7, 0x2BABC7, 0x2B7FC7, 0x2B53C7, 0x2F2BC7,
    0x5B2BC7, 0x872BC7, 0xB32BC7, 0xC72BAF, 0xC72B83, 0xC72B57, 0xC72B2B, 0xFFFFFF,
};

// The casts keep only the low byte of each shifted value: entry 6, 0xAA5500, gives red 0xAA, green
// 0x55 and blue 0x00. Groups that buildColorMap passes over reach the picture with just these
// values.
void seedColorMap() {
    for (int i = 0; i < kRegisterCount; ++i) {
        colorMap.entries[i].red = static_cast<std::uint8_t>(kDefaultPalette[i] >> 16);
        colorMap.entries[i].green = static_cast<std::uint8_t>(kDefaultPalette[i] >> 8);
        colorMap.entries[i].blue = static_cast<std::uint8_t>(kDefaultPalette[i]);
    }
}

void resetRegistry() {
    for (int i = 0; i < kRegisterCount; ++i) {
        paletteRegistry.value[i] = kUndefinedColor;
    }
}

void refuseColorConflict() { stopRun("Color palette error.\n"); }

void beginBlockColors() {
    SalvageNotes& notes = *salvageNotes;
    std::fill(notes.blockColors, notes.blockColors + kRegisterCount, kUndefinedColor);
    std::fill(notes.conflictNoted, notes.conflictNoted + kRegisterCount, false);
    notes.blockConflicted = false;
}

// The block's last definition of a register is its own colour for it; each
// register counts once per block.
static void noteColorConflict(std::uint8_t colorRegister, std::uint16_t color) {
    SalvageNotes& notes = *salvageNotes;
    SalvageFacts& facts = notes.facts;
    notes.blockColors[colorRegister] = color;
    noteSalvageFault(facts, SalvageFault::ColorConflict);
    if (notes.conflictNoted[colorRegister]) return;
    notes.conflictNoted[colorRegister] = true;
    if (!notes.blockConflicted) ++facts.conflictBlocks;
    notes.blockConflicted = true;
    if (facts.conflicts < kNamedConflicts) facts.named[facts.conflicts] = ColorConflict{colorRegister, notes.block};
    ++facts.conflicts;
}

// Bits 12-15 carry no colour but still have to agree.
void defineColor(std::uint8_t colorRegister, std::uint16_t color) {
    std::uint16_t& first = paletteRegistry.value[colorRegister];
    if (first == kUndefinedColor) {
        first = color;
        return;
    }
    if (first == color) {
        // Back to the first definition, which the colour map holds.
        if (salvageNotes != nullptr) salvageNotes->blockColors[colorRegister] = kUndefinedColor;
        return;
    }
    if (salvageNotes == nullptr) refuseColorConflict();
    noteColorConflict(colorRegister, color);
}

// A 4-bit component c becomes c * 16, so the brightest defined colour is F0F0F0.
static Rgb expandColor(std::uint16_t color) {
    Rgb rgb;
    // Red sits in the lowest four bits and blue in bits 8-11, the reverse of the default palette's
    // order: 0x0F80 becomes red 0x00, green 0x80, blue 0xF0.
    rgb.red = static_cast<std::uint8_t>((color & 0x00F) * 16);
    rgb.green = static_cast<std::uint8_t>(((color >> 4) & 0x00F) * 16);
    rgb.blue = static_cast<std::uint8_t>(((color >> 8) & 0x00F) * 16);
    return rgb;
}

Rgb salvagedColor(std::uint8_t index, std::uint16_t ownColor) {
    return ownColor == kUndefinedColor ? colorMap.entries[index] : expandColor(ownColor);
}

// A group of 16 registers that the file never touches keeps the default
// colours; in a group it uses, every register it leaves undefined is white.
void buildColorMap() {
    for (int first = 0; first < kRegisterCount; first += kGroupSize) {
        bool groupUsed = false;
        for (int i = first; i < first + kGroupSize; ++i) {
            groupUsed = groupUsed || paletteRegistry.value[i] != kUndefinedColor;
        }
        if (!groupUsed) continue;
        for (int i = first; i < first + kGroupSize; ++i) {
            if (paletteRegistry.value[i] == kUndefinedColor) {
                colorMap.entries[i] = Rgb{0xFF, 0xFF, 0xFF};
            } else {
                colorMap.entries[i] = expandColor(paletteRegistry.value[i]);
            }
        }
    }
}
