// The whole picture on standard output for the viewer plugins, which run
// quorbex-thumbnailer --pixels rather than decode inside the viewer.
#pragma once

#include <cstdint>

// Writes the Canvas-sized RGB picture as the plugins' pixel stream, every
// pixel opaque, or stops the run.
void writeOpaquePixels(const std::uint8_t* rgb);
