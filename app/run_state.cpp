// The state one run shares between its stages, and the one way out of a
// stage that fails.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "console.h"
#include "run.h"
#include "run_state.h"
#include "salvage.h"

// Holds the files and buffers the stages share, and gives them back at the end of a run. stopRun
// prints its message, then releases both and exits.
RunFiles runFiles;
Canvas* canvas = nullptr;
std::uint8_t* copyBuffer = nullptr;
SalvageNotes* salvageNotes = nullptr;

// Nulling the pointers lets this run twice, or after only the canvas was allocated.
void releaseMemory() {
    std::free(canvas);
    canvas = nullptr;
    std::free(copyBuffer);
    copyBuffer = nullptr;
}

void closeAllFiles() {
    closeRunFile(runFiles.digitizer);
    closeRunFile(runFiles.blockList);
    closeRunFile(runFiles.scratch);
    closeRunFile(runFiles.picture);
}

bool namesSameFile(const std::string& first, const std::string& second) {
    std::error_code ignored;
    return std::filesystem::equivalent(first, second, ignored);
}

// The pointer is cleared even when fclose fails, because the stream is gone either way. False can
// mean that buffered bytes were lost.
bool closeRunFile(std::FILE*& file) {
    if (file == nullptr) return true;
    bool closed = std::fclose(file) == 0;
    file = nullptr;
    return closed;
}

void stopRun(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    consolePrintList(format, arguments);
    va_end(arguments);
    releaseMemory();
    closeAllFiles();
    std::exit(kExitFailure);
}
