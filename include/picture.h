// The palette and the ILBM picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "run_state.h"

// The digitizer file's "no colour", so never a defined colour: a register
// that holds it is undefined.
constexpr std::uint16_t kUndefinedColor = 0xFFFF;

struct PaletteRegistry {
    std::uint16_t value[kRegisterCount];
};

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
};

struct ColorMap {
    Rgb entries[kRegisterCount];
};

extern PaletteRegistry paletteRegistry;
extern ColorMap colorMap;
// Colours of the registers a file leaves alone, as 0xRRGGBB.
extern const std::uint32_t kDefaultPalette[kRegisterCount];

void seedColorMap();
void resetRegistry();
// Stops the run when the register already holds another value; a salvage
// notes the conflict and keeps the first value.
void defineColor(std::uint8_t colorRegister, std::uint16_t color);
[[noreturn]] void refuseColorConflict();
// A salvage's block starts with no colours of its own.
void beginBlockColors();
void buildColorMap();
// A salvaged pixel's colour: its block's own colour for it, or else the
// colour map's entry.
Rgb salvagedColor(std::uint8_t index, std::uint16_t ownColor);

constexpr int kPlaneCount = 8;
constexpr int kPlaneRowBytes = kCanvasWidth / 8;  // 40

// Splits one Canvas row into its eight bit planes, plane 0 the lowest bit.
void packPlanes(const std::uint8_t* canvasRow, std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes]);
#if defined(__SSE2__)
// The same with SSE2; the picture is packed with this one where it is built.
void packPlanesSse2(const std::uint8_t* canvasRow, std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes]);
#endif
// Joins eight plane rows back into one Canvas row, as packPlanes split it.
void unpackPlanes(const std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes], std::uint8_t* canvasRow);

// Writes the type id and the chunks to the scratch file; the Canvas is only read.
void writeScratchForm();
// Creates the picture file: "FORM", the scratch file's length, its bytes.
void wrapForm(const std::string& lbmName);

// Takes the indices and the colour map back from a picture exactly as the two
// above write it; false, with both left in any state, for any other bytes.
// It stops no run, so the programs beside quorbex can use it on its pictures.
bool decodePicture(const std::uint8_t* bytes, std::size_t size, Canvas& pixels, ColorMap& colors);
