// Digitizer files built in code from a list of blocks, so that a case reads as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TestDefinition {
    std::uint16_t colorRegister;
    std::uint16_t color;
};

struct TestBlock {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t aux1 = 0;
    std::uint16_t aux2 = 0;
    std::string label = "                ";  // padded with spaces or cut to 16 bytes
    std::vector<TestDefinition> definitions;
    std::vector<std::uint16_t> pixels;       // written as given, width * height of them normally
    std::optional<std::uint32_t> pixelDataOffset;  // 32 + 4 x definitions unless given
    std::string bytesBeforePixels;           // raw bytes between the definitions and the pixels
};

struct TestDigitizer {
    std::vector<TestBlock> blocks;
    std::optional<std::uint16_t> blockCount;  // the number of blocks unless given
    std::uint16_t firstBlockOffset = 256;
    std::string signature = "DIGITIZER 3 Ver2";
    std::size_t headerBytes = 256;            // bytes written for the header
};

std::string encodeBlock(const TestBlock& block);
// The header, padding up to firstBlockOffset when it lies behind the header, then the blocks.
std::string buildDigitizerFile(const TestDigitizer& file);
// A file of these blocks with the usual header.
std::string digitizerFileOf(std::vector<TestBlock> blocks);

// A block at x, y of width x height, with no definitions and no pixels yet.
TestBlock blockAt(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height);

// A block of one colour index everywhere.
TestBlock solidBlock(std::uint16_t x, std::uint16_t y, std::uint16_t width, std::uint16_t height,
                     std::uint16_t pixel);

// Block 1 gives register 16 red and register 0 grey, block 2 over part of it
// gives 16 green and uses 16 and 17: a colour conflict, each block in its own
// colours, and what no value reached shows register 0's.
std::string colorConflictAcrossBlocks();

void appendBE16(std::string& bytes, std::uint16_t value);
void appendBE32(std::string& bytes, std::uint32_t value);
