// quorbex-thumbnailer --pixels: the picture at its full size, unscaled, as the
// pixel stream (painter_client/pixel_stream.h) on standard output.
#include "pixels_output.h"

#include <cstdio>

#include "pixel_stream.h"
#include "run_state.h"

void writeOpaquePixels(const std::uint8_t* rgb) {
    static std::uint8_t rgba[4 * kCanvasBytes];
    for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    if (!writePixelStream(stdout, rgba, kCanvasWidth, kCanvasHeight)) stopRun("Can not write to standard output.\n");
}
