// The types every stage shares and the state that lives for one run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "conversion_outcome.h"

// Every stage opens the user's files through it.
#include "file_names.h"

constexpr int kCanvasWidth = 320;
constexpr int kCanvasHeight = 224;
constexpr std::uint32_t kCanvasBytes = kCanvasWidth * kCanvasHeight;  // 71,680
constexpr std::uint32_t kCopyBufferBytes = 4096;
constexpr int kRegisterCount = 256;

// Colour indices, row-major: pixel (column c, row r) is pixels[r * kCanvasWidth + c].
struct Canvas {
    std::uint8_t pixels[kCanvasBytes];
};

struct RunOptions {
    bool noQuery = false;      // switch y: never ask before overwriting
    bool noBlockList = false;  // switch d: no ".dbl" file
};

// The data files a run may have open; stopRun closes whichever are.
struct RunFiles {
    std::FILE* digitizer = nullptr;
    std::FILE* blockList = nullptr;
    std::FILE* scratch = nullptr;
    std::FILE* picture = nullptr;
};

extern RunFiles runFiles;
extern Canvas* canvas;
extern std::uint8_t* copyBuffer;

#if defined(__GNUC__) || defined(__clang__)
#define QUORBEX_PRINTF(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define QUORBEX_PRINTF(formatIndex, firstArgument)
#endif

// Prints the message on standard error, releases the Canvas, closes every open
// file and ends the process with exit status 1. Partly written files stay.
[[noreturn]] void stopRun(const char* format, ...) QUORBEX_PRINTF(1, 2);

// Frees the Canvas and the copy buffer; harmless when they are not there.
void releaseMemory();
// Closes whichever data files are open, without looking at the outcome.
void closeAllFiles();

// Closes the file if it is open and forgets it; returns false when the close failed.
bool closeRunFile(std::FILE*& file);
