// What converting a digitizer file must give, worked out from its bytes alone
// and written apart from the converter, so that a replay can check every byte
// of a run's result and not just that the run ended well.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class Ending { Converted, NotDigitizer, Truncated, ColourConflict };

struct ExpectedConversion {
    Ending ending = Ending::Converted;
    std::string blockList;                   // the ".dbl" bytes on disk, CR LF line ends
    std::vector<std::uint8_t> canvas;        // 320 x 224 colour indices; only for Converted
    std::array<std::int32_t, 256> registers; // the colour defined for each register, or -1
};

ExpectedConversion modelConversion(const std::string& file);

// The colour map of a picture: a group of 16 registers with no colour defined
// keeps the default colours; in any other group an undefined register is white.
std::array<std::uint32_t, 256> modelColorMap(const std::array<std::int32_t, 256>& registers,
                                             const std::array<std::uint32_t, 256>& defaults);

// What salvaging a digitizer file must give. A file is salvaged when quorbex
// refuses it for a cut, a read error or a colour conflict, and some canvas
// pixel got a value; else it fails as quorbex's run does (refusal), or it is
// whole.
enum class SalvageRefusal { None, NotDigitizer, Truncated, Unreadable, ColourConflict };

struct SalvageConflict {
    std::uint8_t colorRegister;
    std::uint32_t block;  // from 1
};

struct ExpectedSalvage {
    SalvageRefusal refusal = SalvageRefusal::None;
    bool salvaged = false;
    bool cut = false;                  // the bytes end inside block endBlock
    bool readFailed = false;
    std::uint64_t endOffset = 0;       // where the bytes end, when cut or readFailed
    std::uint32_t endBlock = 0;
    std::uint32_t blockCount = 0;
    std::uint32_t paintedPixels = 0;
    std::vector<SalvageConflict> conflicts;  // once per register and block, in file order
    std::uint32_t conflictBlocks = 0;
    std::uint32_t entries = 0;         // blocks whose descriptor is whole
    std::string blockList;             // "#N" and their N entries
    std::vector<std::uint8_t> rgba;    // 320 x 224 x 4; only when salvaged or whole
};

// readableBytes: a read fails behind the file's first so many bytes, where the
// blocks still need bytes (a read-ahead that fails is not modelled). Where
// nothing is painted, the refusal names the first fault; a read error counts
// as met first, as it is when it strikes the reader's first read, so cases
// with a conflict ahead of a later read's error are not asked of the model.
ExpectedSalvage modelSalvage(const std::string& file, std::optional<std::uint64_t> readableBytes,
                             const std::array<std::uint32_t, 256>& defaults);
