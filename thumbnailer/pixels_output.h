// The whole picture on standard output for the viewer plugins, which run
// quorbex-thumbnailer --pixels rather than decode inside the viewer.
#pragma once

#include <cstdint>
#include <string>

// Writes the Canvas-sized RGBA picture as the plugins' pixel stream, with
// the salvage's Warning line unless it is "", or stops the run.
void writePixels(const std::uint8_t* rgba, const std::string& warning);
