// The console: messages on standard error, and single keys for the overwrite question.
#pragma once

#include <cstdarg>

#include "run_state.h"

// Writes at once; "\n" is the platform's own line end.
void consolePrint(const char* format, ...) QUORBEX_PRINTF(1, 2);
void consolePrintList(const char* format, std::va_list arguments);

// Prepares standard input for single keys: on a terminal no echo and no Enter,
// with the terminal's settings restored however the process ends.
void beginKeyInput();
// The next key or byte, or -1 at the end of input.
int readKey();
// Gives the terminal its own settings back; harmless when nothing was changed.
void endKeyInput();
