// The thumbnail's size rule and its area-averaging filter, called directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "thumbnail.h"

namespace {

// Holds fitThumbnail and scaleByAreaAverage to tables of cases worked out by hand, then uses both
// together on a striped picture of the full 320 by 224. The size table gives the box and the width
// and height due. The filter table gives small RGBA pictures with their exact results, most of the
// opaque ones built by grey. The striped picture is too large for a table, so it is held to
// properties instead: no source shade left, full opacity, and the mean of each colour channel
// kept.
struct FitCase {
    std::uint32_t box;
    std::uint32_t width;
    std::uint32_t height;
    const char* why;
};

// The height due is the box x 224 / 320, rounded with halves up, until the width reaches 320: a
// box of 5 gives 3.5 and so 4, while 321 gives the same size as 320.
const FitCase kFitCases[] = {
    {1, 1, 1, "the smallest box: the height 0.7 rounds up to 1"},
    {2, 2, 1, "1.4 rounds down"},
    {5, 5, 4, "3.5: a half rounds up"},
    {128, 128, 90, "89.6 rounds up"},
    {160, 160, 112, "exactly half the Canvas"},
    {256, 256, 179, "179.2 rounds down"},
    {319, 319, 223, "one short of the Canvas"},
    {320, 320, 224, "the Canvas itself"},
    {321, 320, 224, "never larger than the Canvas"},
    {1000000, 320, 224, "however large the box"},
};

TEST(FitThumbnail, TheWidthFillsTheBoxAndTheHeightKeepsTheShape) {
    for (const FitCase& c : kFitCases) {
        SCOPED_TRACE(std::string(c.why) + ", box " + std::to_string(c.box));
        ThumbnailSize size = fitThumbnail(c.box);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
    }
}

// Opaque grey pixels, RGBA, for small cases.
std::vector<std::uint8_t> grey(const std::vector<std::uint8_t>& levels) {
    std::vector<std::uint8_t> rgba;
    // With one alpha throughout, the alpha weights cancel out and the result due is the plain mean
    // by area.
    for (std::uint8_t level : levels) rgba.insert(rgba.end(), {level, level, level, 255});
    return rgba;
}

// The filter gets bare pointers and no lengths, so source must hold exactly 4 x sourceWidth x
// sourceHeight bytes; a new case with too few would be read past its end.
struct ScaleCase {
    std::uint32_t sourceWidth;
    std::uint32_t sourceHeight;
    std::vector<std::uint8_t> source;  // RGBA
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> scaled;
    const char* why;
};

// Worked by area: for 0, 90, 180 into two, the first result is (2 x 0 + 90) / 3 = 30 and the
// second (90 + 2 x 180) / 3 = 150. For four into three, the last result covers a third of a black
// pixel and all of the 255, so 255 x 3/4 = 191.25 gives 191.
const ScaleCase kScaleCases[] = {
    {2, 2, grey({10, 20, 30, 42}), 1, 1, grey({26}), "four into one: their mean, 25.5, a half rounding up"},
    {2, 2, grey({10, 20, 30, 41}), 1, 1, grey({25}), "four into one: their mean, 25.25, rounding down"},
    {3, 1, grey({0, 90, 180}), 2, 1, grey({30, 150}), "three into two: the middle pixel counts a third to each side"},
    {1, 3, grey({0, 90, 180}), 1, 2, grey({30, 150}), "the same down the rows"},
    {4, 1, grey({0, 0, 0, 255}), 3, 1, grey({0, 0, 191}), "the last pixel reaches the last of the result"},
    {3, 2, grey({1, 2, 3, 4, 5, 6}), 3, 2, grey({1, 2, 3, 4, 5, 6}), "the same size: the same pixels"},
    {2, 1, {250, 0, 10, 255, 0, 0, 0, 0}, 1, 1, {250, 0, 10, 128},
     "beside a transparent pixel: alpha 127.5 rounds up, the colour is the opaque one's, not darkened"},
    {2, 1, {200, 0, 0, 255, 0, 0, 100, 85}, 1, 1, {150, 0, 25, 170},
     "each colour weighted by its alpha: red 200 x 255/340, blue 100 x 85/340"},
    {3, 1, {90, 90, 90, 255, 0, 0, 0, 0, 180, 180, 180, 255}, 2, 1, {90, 90, 90, 170, 180, 180, 180, 170},
     "three into two, the middle one transparent: a third of each side's cover lost, no colour of it"},
    {2, 1, {255, 255, 255, 1, 0, 0, 0, 0}, 1, 1, {255, 255, 255, 1}, "alpha 0.5 rounds up to 1, and keeps its colour"},
    {4, 1, {255, 255, 255, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1, {0, 0, 0, 0},
     "alpha 0.25 rounds to 0: no colour either"},
    {2, 1, {10, 11, 12, 3, 11, 12, 13, 1}, 1, 1, {10, 11, 12, 2}, "the colours 10.25, 11.25, 12.25 round down"},
    {2, 1, {10, 11, 12, 1, 11, 12, 13, 1}, 1, 1, {11, 12, 13, 1}, "the colours 10.5, 11.5, 12.5 round up"},
};

TEST(ScaleByAreaAverage, EachPixelIsTheMeanOfWhatItCoversEachColourWeightedByItsAlpha) {
    for (const ScaleCase& c : kScaleCases) {
        SCOPED_TRACE(c.why);
        // No result in the table contains 0x77, so a byte the filter leaves unwritten shows as a
        // difference.
        std::vector<std::uint8_t> scaled(4 * c.width * c.height, 0x77);
        scaleByAreaAverage(c.source.data(), c.sourceWidth, c.sourceHeight, scaled.data(), c.width, c.height);
        EXPECT_EQ(scaled, c.scaled);
    }
}

// Columns one pixel wide, black and light grey in turn, with a colour of
// their own in each channel: a filter that picks pixels instead of averaging
// them shows only the two shades, and any filter that loses light moves the mean.
TEST(ScaleByAreaAverage, StripesBecomeTheirMeanAndTheWholeKeepsItsMean) {
    const std::uint32_t sourceWidth = 320;
    const std::uint32_t sourceHeight = 224;
    std::vector<std::uint8_t> source(4 * sourceWidth * sourceHeight);
    for (std::uint32_t i = 0; i < sourceWidth * sourceHeight; ++i) {
        // The width is even, so the parity of i is that of the column on every row and the stripes
        // run straight down.
        bool light = i % 2 == 1;
        source[4 * i] = light ? 240 : 0;
        source[4 * i + 1] = light ? 160 : 0;
        // The cast keeps the low eight bits, so this channel runs through many levels and changes
        // along the rows as well as down them.
        source[4 * i + 2] = static_cast<std::uint8_t>(i * 37 / 11);
        source[4 * i + 3] = 255;
    }
    // A result pixel covers 2.5, 2 or 1.25 columns, always more than one, so it must mix both
    // shades. Even at 256 the first one is 1 part black to 0.25 light, 240 x 0.25 / 1.25 = 48.
    for (std::uint32_t box : {128u, 160u, 256u}) {
        SCOPED_TRACE("box " + std::to_string(box));
        ThumbnailSize size = fitThumbnail(box);
        std::vector<std::uint8_t> scaled(4 * size.width * size.height);
        scaleByAreaAverage(source.data(), sourceWidth, sourceHeight, scaled.data(), size.width, size.height);
        int shadesOfTheSource = 0;
        for (std::size_t i = 0; i < scaled.size(); i += 4) {
            // Red alone is enough here, as it holds nothing but 0 and 240 in the source.
            if (scaled[i] == 0 || scaled[i] == 240) ++shadesOfTheSource;
            if (scaled[i + 3] != 255) ADD_FAILURE() << "an opaque picture's thumbnail shows through at " << i / 4;
        }
        EXPECT_EQ(shadesOfTheSource, 0) << "pixels picked, not averaged";
        // Only this box pairs whole columns, which makes the result exact: (0 + 240) / 2.
        if (box == 160) {
            EXPECT_EQ(scaled[0], 120) << "two columns into one: exactly their mean";
        }
        for (int channel = 0; channel < 3; ++channel) {
            double sourceSum = 0;
            double scaledSum = 0;
            for (std::size_t i = channel; i < source.size(); i += 4) sourceSum += source[i];
            for (std::size_t i = channel; i < scaled.size(); i += 4) scaledSum += scaled[i];
            double sourceMean = sourceSum / (sourceWidth * sourceHeight);
            double scaledMean = scaledSum / (size.width * size.height);
            // All result pixels cover equal areas, so before rounding the two means are the same,
            // and rounding moves a pixel by a half at most. That is where the 0.5 comes from.
            EXPECT_NEAR(scaledMean, sourceMean, 0.5) << "channel " << channel;
        }
    }
}

}  // namespace
