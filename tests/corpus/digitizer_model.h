// What converting a digitizer file must give, worked out from its bytes alone
// and written apart from the converter, so that a replay can check every byte
// of a run's result and not just that the run ended well.
#pragma once

#include <array>
#include <cstdint>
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
