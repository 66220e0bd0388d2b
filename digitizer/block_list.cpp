// The block list: a text file with DOS line ends on every platform.
//
//   #<blockCount>
//   @<x>:<y>(<width>:<height>)<aux1>:<aux2>     one entry per block,
//   <the 16 label bytes as they stand>           in file order
//
// Numbers are unsigned decimal. Every line feed, one inside a label too, is
// written as CR LF; every other byte, 0x00, 0x0D and 0x1A among them, is written
// unchanged, and nothing follows the last line.
#include <cstdio>

#include "digitizer.h"
#include "run_state.h"

namespace {

// The file is opened in binary mode so that this is the only line-end conversion.
void writeDosText(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n' && std::fputc('\r', runFiles.blockList) == EOF) stopRun("Disk full.\n");
        if (std::fputc(static_cast<unsigned char>(text[i]), runFiles.blockList) == EOF) stopRun("Disk full.\n");
    }
}

}  // namespace

void writeCountLine(std::uint16_t blockCount) {
    char line[16];
    int length = std::snprintf(line, sizeof line, "#%u\n", static_cast<unsigned>(blockCount));
    writeDosText(line, static_cast<std::size_t>(length));
}

void writeBlockEntry(const BlockDescriptor& block) {
    char line[64];
    int length = std::snprintf(line, sizeof line, "@%u:%u(%u:%u)%u:%u\n", static_cast<unsigned>(block.x),
                               static_cast<unsigned>(block.y), static_cast<unsigned>(block.width),
                               static_cast<unsigned>(block.height), static_cast<unsigned>(block.aux1),
                               static_cast<unsigned>(block.aux2));
    writeDosText(line, static_cast<std::size_t>(length));
    writeDosText(reinterpret_cast<const char*>(block.label), kLabelBytes);
    writeDosText("\n", 1);
}
