// The digitizer file and the block list written beside the picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes 16 to 31 of every digitizer file, with no terminator.
constexpr int kDigitizerSignatureOffset = 16;
constexpr char kDigitizerSignature[] = "DIGITIZER 3 Ver2";
constexpr int kDigitizerSignatureBytes = sizeof kDigitizerSignature - 1;

constexpr int kBlockDescriptorBytes = 32;
constexpr int kLabelBytes = 16;
// The digitizer file is read in pieces of at most this size, as large as cat reads.
constexpr std::uint32_t kInputBufferBytes = 128 * 1024;

struct BlockDescriptor {
    std::uint32_t pixelDataOffset;
    std::uint16_t x;
    std::uint16_t y;
    std::uint16_t width;
    std::uint16_t height;
    std::uint16_t aux1;
    std::uint16_t aux2;
    std::uint8_t label[kLabelBytes];
};

// Big-endian, by shifts: the most significant byte first.
std::uint16_t readBE16(const std::uint8_t* bytes);
std::uint32_t readBE32(const std::uint8_t* bytes);
void putBE32(std::uint8_t* bytes, std::uint32_t value);
std::uint8_t foldColorIndex(std::uint16_t value);
// The same fold for the pixel loop, from the values' bytes as they lie in the
// file: 4 values at a time in plain C++, 16 at a time where SSE2 is.
void foldFourValues(const std::uint8_t* values, std::uint8_t* indices);
#if defined(__SSE2__)
void foldSixteenValues(const std::uint8_t* values, std::uint8_t* indices);
#endif

// How many bytes of colour definitions and pixels the descriptors read so far
// may announce in all before the reader refuses the file, ahead of that
// block's data; 0, quorbex's, is no limit. Run-wide, as the Canvas is.
extern std::uint64_t announcedBytesLimit;

// Opens the file as runFiles.digitizer, or stops the run.
void openDigitizerFile(const std::string& digitizerName);
// Reads runFiles.digitizer whole, painting the Canvas, defining colours and
// listing the blocks in runFiles.blockList when it is open; closes both.
void readDigitizerFile(const std::string& digitizerName);

void writeCountLine(std::uint16_t blockCount);
void writeBlockEntry(const BlockDescriptor& block);

// A block list's text read back, for the programs beside quorbex that look
// at the lists it wrote.
struct BlockListText {
    bool counted = false;             // "#N" and its line end stand first
    std::uint32_t blockCount = 0;     // N
    std::uint32_t entries = 0;        // whole entries read, in order, at most N
    std::vector<std::string> labels;  // those entries' first labels, 16 bytes each
    bool whole = false;               // N entries and nothing behind them
};
// Reads as far as the text reads as a block list; keeps at most labelsWanted labels.
BlockListText readBlockListText(const std::string& text, std::size_t labelsWanted);
