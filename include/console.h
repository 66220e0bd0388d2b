// The console: messages on standard error, and single keys for the overwrite question.
#pragma once

#include <cstdarg>
#include <string>

#include "run_state.h"
#include "shown_name.h"

// Runs first: opens the null device in place of a closed standard input,
// output or error, so that no data file can become one, and makes a console
// write to a pipe whose reader has gone fail like any other write.
void guardStandardStreams();

// Writes at once; "\n" is the platform's own line end.
void consolePrint(const char* format, ...) QUORBEX_PRINTF(1, 2);
void consolePrintList(const char* format, std::va_list arguments);
// The platform's part: on POSIX the bytes as they are; on Windows names as
// typed on a console, and UTF-8 where standard error is redirected.
void writeConsoleText(const std::string& text);

// Prepares standard input for single keys: on a terminal no echo and no Enter,
// with the terminal's settings restored however the process ends.
void beginKeyInput();
// The next key or byte, or -1 at the end of input.
int readKey();
// Gives the terminal its own settings back; harmless when nothing was changed.
void endKeyInput();
