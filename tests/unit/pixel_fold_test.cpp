// The pixel loop's group folds held to foldColorIndex, the rule value by value:
// every 16-bit value in every place of a group, beside changing neighbours.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "digitizer.h"

namespace {

using GroupFold = void (*)(const std::uint8_t* values, std::uint8_t* indices);

struct GroupFoldCase {
    const char* why;
    GroupFold fold;
    int groupValues;
};

const GroupFoldCase kGroupFolds[] = {
    {"four at a time in a 64-bit word, plain C++", foldFourValues, 4},
#if defined(__SSE2__)
    {"sixteen at a time with SSE2", foldSixteenValues, 16},
#endif
};

// Odd, so that place p of group v, holding v + p * kStep, meets every value
// once over the 65,536 groups; its neighbours differ in both bytes.
constexpr unsigned kStep = 0x01F3;

TEST(PixelFold, GroupsFoldEveryValueInEveryPlaceLikeTheRule) {
    for (const GroupFoldCase& c : kGroupFolds) {
        SCOPED_TRACE(c.why);
        const auto count = static_cast<std::size_t>(c.groupValues);
        // Exactly as large as a group, so that the sanitizers see any byte read or written beyond it.
        std::vector<std::uint8_t> bytes(2 * count);
        std::vector<std::uint8_t> indices(count);
        int wrong = 0;
        for (unsigned first = 0; first < 0x10000; ++first) {
            for (std::size_t place = 0; place < count; ++place) {
                auto value = static_cast<std::uint16_t>(first + place * kStep);
                bytes[2 * place] = static_cast<std::uint8_t>(value >> 8);  // big-endian, as in the file
                bytes[2 * place + 1] = static_cast<std::uint8_t>(value);
            }
            c.fold(bytes.data(), indices.data());
            for (std::size_t place = 0; place < count; ++place) {
                auto value = static_cast<std::uint16_t>(first + place * kStep);
                if (indices[place] == foldColorIndex(value)) continue;
                // The first few say what went wrong; the count says how often.
                if (++wrong <= 3) {
                    ADD_FAILURE() << "value 0x" << std::hex << value << " in place " << std::dec << place
                                  << " folds to " << int{indices[place]} << ", not " << int{foldColorIndex(value)};
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace
