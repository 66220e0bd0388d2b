// The colour map built from the registry and the default palette, and the
// refusal of registers defined twice with different values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "byte_text.h"
#include "picture.h"

namespace {

// Checks how colour definitions become the 256-entry colour map. A test fills the global registry
// through defineColor, lets buildColorMap work on the seeded map, and compares each entry with the
// default palette plus the changes listed for the case. Registers are treated in groups of 16: one
// definition turns the undefined registers of its group white, and groups without any keep their
// defaults. Registry and map outlive a test, so each test seeds or resets what it uses.
struct Definition {
    std::uint8_t colorRegister;
    std::uint16_t color;
};

// Registers first..last of the expected map hold rgb.
struct Span {
    // Both ends are included. Later spans overwrite earlier ones, so a case first paints its whole
    // group white and then sets the defined registers.
    int first;
    int last;
    std::uint32_t rgb;
};

struct ColorMapCase {
    const char* why;
    std::vector<Definition> definitions;
    std::vector<Span> changedFromDefaults;
};

// Each 4-bit part of a definition becomes the high half of a colour byte: 0x0123 has red 3, green
// 2 and blue 1, which gives 30 20 10, written 0x302010. Red sits in the lowest bits of the
// definition but in the highest of rgb.
const ColorMapCase kColorMapCases[] = {
    {"no definitions: every group keeps its defaults", {}, {}},
    {"register 3 alone: blue 0xF becomes F0, the rest of its group white",
     {{3, 0x0F00}},
     {{0, 15, 0xFFFFFF}, {3, 3, 0x0000F0}}},
    {"register 200: bits 0-3 red, 4-7 green, 8-11 blue",
     {{200, 0x0123}},
     {{192, 207, 0xFFFFFF}, {200, 200, 0x302010}}},
    {"a defined colour 0 counts as defined; bits 12-15 carry no colour",
     {{21, 0x0000}, {22, 0xF000}},
     {{16, 31, 0xFFFFFF}, {21, 22, 0x000000}}},
    {"the brightest defined colour is F0F0F0, not the white of an undefined register",
     {{240, 0x0FFF}},
     {{240, 255, 0xFFFFFF}, {240, 240, 0xF0F0F0}}},
    {"the last register of a group uses only its own group",
     {{15, 0x0ABC}},
     {{0, 15, 0xFFFFFF}, {15, 15, 0xC0B0A0}}},
    {"the first register of a group uses only its own group",
     {{16, 0x0ABC}},
     {{16, 31, 0xFFFFFF}, {16, 16, 0xC0B0A0}}},
    {"register 255 and register 0: the outermost groups",
     {{255, 0x0001}, {0, 0x0010}},
     {{0, 15, 0xFFFFFF}, {240, 255, 0xFFFFFF}, {255, 255, 0x100000}, {0, 0, 0x001000}}},
    {"the same value twice is accepted",
     {{7, 0x0123}, {7, 0x0123}},
     {{0, 15, 0xFFFFFF}, {7, 7, 0x302010}}},
    {"equal values with bits 12-15 set are accepted",
     {{130, 0xF456}, {130, 0xF456}},
     {{128, 143, 0xFFFFFF}, {130, 130, 0x605040}}},
};

// Packs an entry as 0xRRGGBB, the form used by kDefaultPalette and the tables here.
std::uint32_t entryRgb(int i) {
    const Rgb& entry = colorMap.entries[i];
    return (static_cast<std::uint32_t>(entry.red) << 16) | (entry.green << 8) | entry.blue;
}

// Leaves registry and map dirty, so that a seed or reset which misses an
// entry shows up in the rows that follow.
void dirtyRunState() {
    for (int i = 0; i < kRegisterCount; ++i) {
        // A value left behind would count as a definition and turn the rest of its group white.
        paletteRegistry.value[i] = 0x0123;
        colorMap.entries[i] = Rgb{0x12, 0x34, 0x56};
    }
}

TEST(ColorMap, BuiltFromDefinitionsGroupByGroup) {
    for (const ColorMapCase& c : kColorMapCases) {
        SCOPED_TRACE(c.why);
        dirtyRunState();
        // Seeding comes before buildColorMap, because groups without definitions keep what the map
        // already holds.
        seedColorMap();
        resetRegistry();
        for (const Definition& d : c.definitions) defineColor(d.colorRegister, d.color);
        buildColorMap();

        std::array<std::uint32_t, kRegisterCount> expected;
        for (int i = 0; i < kRegisterCount; ++i) expected[i] = kDefaultPalette[i];
        for (const Span& span : c.changedFromDefaults) {
            for (int i = span.first; i <= span.last; ++i) expected[i] = span.rgb;
        }
        for (int i = 0; i < kRegisterCount; ++i) {
            EXPECT_EQ(hexRgb(entryRgb(i)), hexRgb(expected[i])) << "colour map entry " << i;
        }
    }
}

struct ConflictCase {
    std::uint16_t first;
    std::uint16_t second;
    const char* why;
};

// The whole 16-bit values are compared: 0x0ABC and 0x1ABC give the same colour but still conflict,
// whereas 0xF456 given twice in the table above is accepted.
const ConflictCase kConflictCases[] = {
    {0x0ABC, 0x1ABC, "bits 12-15 are compared although the colours agree"},
    {0x0000, 0x0001, "a defined colour 0 is still a definition"},
    {0x0ABC, 0x0ABD, "one bit of red"},
};

TEST(ColorMapDeathTest, ConflictingRedefinitionStopsTheRun) {
    for (const ConflictCase& c : kConflictCases) {
        SCOPED_TRACE(c.why);
        // The statement runs in a child process, so its exit does not end the test program and its
        // definitions do not reach this registry. If the second definition were accepted, the
        // child would exit with 0 and fail the check. The string matcher asks for exactly this
        // text on stderr, not for a pattern found within it.
        EXPECT_EXIT(
            {
                resetRegistry();
                defineColor(42, c.first);
                defineColor(42, c.second);
                std::fprintf(stderr, "not stopped\n");
                std::exit(0);
            },
            ::testing::ExitedWithCode(1),
            ::testing::Matcher<const std::string&>(std::string("Color palette error.\n")));
    }
}

struct DefaultCase {
    int index;
    std::uint32_t rgb;
    const char* why;
};

// The irregular entries of the default palette, which a tidy-minded edit
// would "correct", and the ends of the table.
const DefaultCase kDefaultCases[] = {
    {0, 0x000000, "first entry black"},
    {6, 0xAA5500, "brown, not dark yellow"},
    {15, 0xFFFFFF, "end of the first group"},
    {16, 0xEFEFEF, "grey ramp starts below white"},
    {100, 0x07CB00, "green ramp gains a red 07 from here"},
    {111, 0x044000, "red 04 at the end of the green ramp"},
    {137, 0xBABFFF, "green BF, not BA"},
    {139, 0x7F80FF, "green 80, not 7F"},
    {142, 0x2025FF, "green 25"},
    {143, 0x0005FF, "green 05"},
    {160, 0xF0DAFF, "violet ramp starts at red F0"},
    {224, 0x000000, "224-231 are black"},
    {231, 0x000000, "224-231 are black"},
    {240, 0x2BC733, "blue 33, not 2B"},
    {254, 0xC72B2B, "the hue circle closes on its start"},
    {255, 0xFFFFFF, "last entry white"},
};

TEST(ColorMap, DefaultPaletteKeepsItsIrregularEntries) {
    seedColorMap();
    for (const DefaultCase& c : kDefaultCases) {
        SCOPED_TRACE(std::string(c.why) + ": entry " + std::to_string(c.index));
        // Checks the table itself first, then the map seeded from it, so a failure shows whether
        // the palette or the seeding is at fault.
        EXPECT_EQ(hexRgb(kDefaultPalette[c.index]), hexRgb(c.rgb));
        EXPECT_EQ(hexRgb(entryRgb(c.index)), hexRgb(c.rgb)) << "seeded colour map";
    }
}

}  // namespace
