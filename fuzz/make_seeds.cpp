// make_seeds DIRECTORY
//
// Writes the small digitizer files the fuzzer starts from: each one reaches
// a different corner of the reader (folding, wrapping, leftover bytes, short
// files, colour conflicts), so that mutations start close to the edges.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "digitizer_builder.h"

namespace {

// Turns a fixed list of described files into bytes and writes each as NAME.dig into the directory
// named on the command line. makeSeeds only describes them in memory; main builds each through
// buildDigitizerFile and takes cutBytes off afterwards, so the header is made as for the uncut
// file. cutBytes must not exceed the built size, or the subtraction wraps round. The first file
// that cannot be written ends the run, and those before it stay.
struct Seed {
    const char* name;
    TestDigitizer file;
    std::size_t cutBytes = 0;  // taken off the end, to end the file inside a block
};

TestBlock withDefinitions(TestBlock block, std::vector<TestDefinition> definitions) {
    block.definitions = std::move(definitions);
    return block;
}

TestDigitizer oneBlockFile(TestBlock block) {
    TestDigitizer file;
    file.blocks.push_back(std::move(block));
    return file;
}

std::vector<Seed> makeSeeds() {
    std::vector<Seed> seeds;
    seeds.push_back({"one_block", oneBlockFile(withDefinitions(solidBlock(0, 0, 8, 1, 3), {{3, 0x0F00}}))});

    // 0x0200 folds to 0x80, while 0x00FF stays 0xFF. Register 0x0105 folds to 0x85, so the third
    // definition repeats the first with the same colour.
    TestBlock folded = solidBlock(4, 2, 3, 2, 0x0200);
    folded.pixels[1] = 0x00FF;
    folded.definitions = {{0x0105, 0x0ABC}, {0x80, 0xFFFF}, {0x85, 0x0ABC}};
    TestDigitizer overlap = oneBlockFile(folded);
    overlap.blocks.push_back(withDefinitions(solidBlock(5, 2, 2, 2, 0x21), {{0x21, 0x1234}}));
    seeds.push_back({"folded_overlap", overlap});

    seeds.push_back({"no_blocks", TestDigitizer{}});

    TestBlock leftover = solidBlock(0, 0, 2, 1, 7);
    // 35 - 32 leaves 3 bytes, less than one definition: the count is 0 and the reader takes these
    // bytes as pixels.
    leftover.pixelDataOffset = 35;
    leftover.bytesBeforePixels = std::string("\x00\x07\x00", 3);
    seeds.push_back({"leftover_bytes", oneBlockFile(leftover)});

    TestBlock negative = solidBlock(0, 0, 1, 1, 9);
    // Less 32 this is 0xFFFFFFDF, whose top bit is set, so the reader counts no definitions.
    negative.pixelDataOffset = 0xFFFFFFFF;
    seeds.push_back({"negative_count", oneBlockFile(negative)});

    // Columns 300 to 339: the last 20 pixels land at the start of row 11.
    seeds.push_back({"wraps_row", oneBlockFile(solidBlock(300, 10, 40, 1, 0x44))});
    seeds.push_back({"outside_canvas", oneBlockFile(solidBlock(318, 223, 4, 2, 0x45))});
    // Row 65535 lies outside; on row 0 the columns run on past 65535 to 0 and 1.
    seeds.push_back({"wraps_65536", oneBlockFile(solidBlock(65534, 65535, 4, 2, 0x46))});

    TestDigitizer truncated = oneBlockFile(solidBlock(0, 0, 2, 2, 1));
    truncated.blockCount = 2;
    seeds.push_back({"count_too_high", truncated});

    // 13 of the 16 pixel bytes remain: six whole values and an odd byte.
    seeds.push_back({"cut_in_pixels", oneBlockFile(solidBlock(0, 0, 4, 2, 7)), 3});
    // With no pixels behind them, the cut takes the second definition's colour and leaves its
    // register.
    seeds.push_back({"cut_in_definition",
                     oneBlockFile(withDefinitions(solidBlock(0, 0, 0, 0, 0), {{1, 0x0111}, {2, 0x0222}})), 2});
    TestDigitizer twoBlocks = oneBlockFile(solidBlock(0, 0, 1, 1, 1));
    twoBlocks.blocks.push_back(solidBlock(1, 0, 1, 1, 2));
    seeds.push_back({"cut_in_descriptor", twoBlocks, 20});

    TestDigitizer headerFirst;
    // The header is decoded as a descriptor too: blockCount is read as y, the signature as the
    // label.
    headerFirst.firstBlockOffset = 0;
    headerFirst.headerBytes = 32;
    headerFirst.blockCount = 1;
    seeds.push_back({"header_is_block", headerFirst});

    TestDigitizer shortHeader;
    // Offset 16 plus 16 signature bytes: the shortest header that still passes.
    shortHeader.headerBytes = 32;
    shortHeader.firstBlockOffset = 32;
    shortHeader.blocks.push_back(solidBlock(1, 1, 1, 1, 2));
    seeds.push_back({"short_header", shortHeader});

    TestDigitizer conflict = oneBlockFile(withDefinitions(solidBlock(0, 0, 1, 1, 5), {{5, 0x0123}}));
    conflict.blocks.push_back(withDefinitions(solidBlock(1, 0, 1, 1, 5), {{5, 0x1123}}));
    seeds.push_back({"colour_conflict", conflict});

    TestBlock labelled = solidBlock(0, 0, 1, 1, 6);
    // The literal is split because D is a hex digit and would join the \x1a escape.
    labelled.label = std::string("A\nB\rC\x1a" "D\0E", 8);
    labelled.aux1 = 0xFFFF;
    labelled.x = 0xFFFF;
    seeds.push_back({"odd_label", oneBlockFile(labelled)});

    TestDigitizer wrongSignature = oneBlockFile(solidBlock(0, 0, 1, 1, 1));
    // Only the last character differs, so a shorter comparison would accept it.
    wrongSignature.signature = "DIGITIZER 3 Ver1";
    seeds.push_back({"wrong_signature", wrongSignature});
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 2;
    }
    for (const Seed& seed : makeSeeds()) {
        std::string path = std::string(argv[1]) + "/" + seed.name + ".dig";
        std::string bytes = buildDigitizerFile(seed.file);
        bytes.resize(bytes.size() - seed.cutBytes);
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // fclose comes first so that the file is closed after a short write too; it also reports
        // bytes that fail on the final flush.
        if (std::fclose(out) != 0 || !written) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
