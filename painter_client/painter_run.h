// The painter run out of the viewer's process: the viewer plugins hand it
// the digitizer file's bytes as they come and take back the picture or the
// one line that says why there is none. Nothing here blocks for longer than
// what is left of the painter's time, and nothing stops the viewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "pixel_stream.h"

// The painter is ended this long after its start, whatever it is doing.
constexpr int kPainterSeconds = 10;

struct PainterRun {
    pid_t pid = -1;
    int input = -1;     // the painter's standard input, our end
    int pixels = -1;    // its standard output
    int messages = -1;  // its standard error
    std::int64_t deadline = 0;  // milliseconds on the monotonic clock
    std::string pixelBytes;
    std::string messageBytes;
    std::string inputName;  // what failure calls the file, "" when unknown
    std::string failure;    // once the run has failed: why, in one line
    bool refused = false;   // the painter refused the file: failure is its own line
};

// The painter beside the plugin, by the relative path from the directory of
// the plugin's file (the file that holds addressInPlugin), or else the first
// on PATH; "" when there is none.
std::string findPainter(const void* addressInPlugin, const char* relativeToPlugin);

// Starts the painter at that path with nothing of the viewer's but its
// environment: only its three pipes open, every signal at its default and
// none blocked. False, with failure set, when it cannot be started.
// inputName is what failure calls the file, "" when unknown.
bool startPainter(PainterRun& run, const std::string& painter, const std::string& inputName);

// Hands the painter more of the file. False once the run has failed, with
// failure set and the painter gone: it refused the file early, died or ran
// out of time.
bool feedPainter(PainterRun& run, const std::uint8_t* bytes, std::size_t size);

// Ends the input and takes the picture. False, with failure set, when there is none.
bool finishPainter(PainterRun& run, PixelPicture& picture);

// Ends the painter, if it still runs, and closes the pipes; harmless after
// finishPainter or a failure.
void abandonPainter(PainterRun& run);
