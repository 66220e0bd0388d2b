// Area averaging in whole numbers: along each axis, a source pixel is
// `scaled` units long and a pixel of the result `source` units, so every
// overlap is a whole number and each result pixel's weights add up exactly.
#include "thumbnail.h"

#include <algorithm>

#include "run_state.h"

namespace {

// The source pixels a result pixel covers along one axis, and how much of the first and last.
struct Span {
    std::uint32_t first;
    std::uint32_t last;
};

Span coveredPixels(std::uint32_t index, std::uint32_t sourceLength, std::uint32_t scaledLength) {
    std::uint64_t start = std::uint64_t{index} * sourceLength;
    std::uint64_t end = start + sourceLength;
    return Span{static_cast<std::uint32_t>(start / scaledLength), static_cast<std::uint32_t>((end - 1) / scaledLength)};
}

// How much of source pixel `pixel` lies under result pixel `index`, in units of 1/scaledLength of a pixel.
std::uint64_t overlap(std::uint32_t index, std::uint32_t pixel, std::uint32_t sourceLength,
                      std::uint32_t scaledLength) {
    std::uint64_t start = std::max(std::uint64_t{index} * sourceLength, std::uint64_t{pixel} * scaledLength);
    std::uint64_t end =
        std::min(std::uint64_t{index + 1} * sourceLength, std::uint64_t{pixel + 1} * scaledLength);
    return end - start;
}

}  // namespace

ThumbnailSize fitThumbnail(std::uint32_t box) {
    std::uint32_t width = std::clamp<std::uint32_t>(box, 1, kCanvasWidth);
    std::uint32_t height = (width * kCanvasHeight + kCanvasWidth / 2) / kCanvasWidth;
    return ThumbnailSize{width, std::max<std::uint32_t>(height, 1)};
}

void scaleByAreaAverage(const std::uint8_t* source, std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                        std::uint8_t* scaled, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t area = std::uint64_t{sourceWidth} * sourceHeight;
    for (std::uint32_t y = 0; y < height; ++y) {
        Span rows = coveredPixels(y, sourceHeight, height);
        for (std::uint32_t x = 0; x < width; ++x) {
            Span columns = coveredPixels(x, sourceWidth, width);
            std::uint64_t coverage = 0;  // sum(w a)
            std::uint64_t colors[3] = {0, 0, 0};
            for (std::uint32_t sy = rows.first; sy <= rows.last; ++sy) {
                std::uint64_t rowWeight = overlap(y, sy, sourceHeight, height);
                const std::uint8_t* row = source + 4 * std::uint64_t{sy} * sourceWidth;
                for (std::uint32_t sx = columns.first; sx <= columns.last; ++sx) {
                    const std::uint8_t* pixel = row + 4 * sx;
                    std::uint64_t weight = rowWeight * overlap(x, sx, sourceWidth, width) * pixel[3];
                    coverage += weight;
                    for (int channel = 0; channel < 3; ++channel) colors[channel] += weight * pixel[channel];
                }
            }
            std::uint8_t* result = scaled + 4 * (std::uint64_t{y} * width + x);
            // The weights of one result pixel add up to the source's area.
            result[3] = static_cast<std::uint8_t>((coverage + area / 2) / area);
            for (int channel = 0; channel < 3; ++channel) {
                result[channel] =
                    result[3] == 0 ? 0 : static_cast<std::uint8_t>((colors[channel] + coverage / 2) / coverage);
            }
        }
    }
}
