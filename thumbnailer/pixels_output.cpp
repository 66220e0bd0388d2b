// quorbex-thumbnailer --pixels: the picture at its full size, unscaled, as the
// pixel stream (painter_client/pixel_stream.h) on standard output.
#include "pixels_output.h"

#include <cstdio>

#include "pixel_stream.h"
#include "run_state.h"
#include "salvage.h"

static_assert(kLongestWarning <= kLongestPixelStreamWarning, "every Warning line fits the stream");

void writePixels(const std::uint8_t* rgba, const std::string& warning) {
    if (!writePixelStream(stdout, rgba, kCanvasWidth, kCanvasHeight, warning)) {
        stopRun("Can not write to standard output.\n");
    }
}
