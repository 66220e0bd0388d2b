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
#include <cstring>
#include <limits>

#include "digitizer.h"
#include "run_state.h"

namespace {

constexpr char kCountFormat[] = "#%u\n";
constexpr char kNumbersFormat[] = "@%u:%u(%u:%u)%u:%u\n";

// The longest text a format makes of 16-bit numbers.
constexpr std::size_t longestPrinted(const char* format) {
    std::size_t length = 0;
    for (; *format != '\0'; ++format) {
        if (format[0] == '%' && format[1] == 'u') {
            length += std::numeric_limits<std::uint16_t>::digits10 + 1;
            ++format;
        } else {
            ++length;
        }
    }
    return length;
}

// Each caller builds its text in a buffer of this size. An entry's numbers
// leave room for the label and its line end behind them; snprintf also needs
// room for its NUL, so that nothing is cut.
constexpr std::size_t kLongestText = 64;
constexpr std::size_t kNumbersRoom = kLongestText - kLabelBytes - 1;
static_assert(longestPrinted(kCountFormat) < kLongestText, "the count line must fit its buffer");
static_assert(longestPrinted(kNumbersFormat) < kNumbersRoom, "a block's numbers must fit ahead of its label");

// The file is opened in binary mode so that this is the only line-end
// conversion. Each piece goes out in one write, checked.
void writeDosText(const char* text, std::size_t length) {
    char converted[2 * kLongestText];
    std::size_t size = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') converted[size++] = '\r';
        converted[size++] = text[i];
    }
    if (std::fwrite(converted, 1, size, runFiles.blockList) != size) stopRun("Disk full.\n");
}

}  // namespace

void writeCountLine(std::uint16_t blockCount) {
    char line[kLongestText];
    int length = std::snprintf(line, sizeof line, kCountFormat, static_cast<unsigned>(blockCount));
    writeDosText(line, static_cast<std::size_t>(length));
}

// The numbers' line and the label's line, in one piece.
void writeBlockEntry(const BlockDescriptor& block) {
    char entry[kLongestText];
    int length = std::snprintf(entry, kNumbersRoom, kNumbersFormat,
                               static_cast<unsigned>(block.x), static_cast<unsigned>(block.y),
                               static_cast<unsigned>(block.width), static_cast<unsigned>(block.height),
                               static_cast<unsigned>(block.aux1), static_cast<unsigned>(block.aux2));
    std::size_t size = static_cast<std::size_t>(length);
    std::memcpy(entry + size, block.label, kLabelBytes);
    size += kLabelBytes;
    entry[size++] = '\n';
    writeDosText(entry, size);
}
