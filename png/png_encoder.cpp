// Makes PNG files in memory. Each picture is tried in a few layouts (bit
// depths for an indexed one) and row filters, each compressed with
// libdeflate, and the smallest is compressed again, harder: the pixels and
// the palette are always the picture's own, only the encoding differs.
//
// Chunks written, in order: IHDR; PLTE (indexed: the entries up to the
// highest index used); tEXt or iTXt, one for each text; IDAT; IEND.
//
// tEXt   keyword (Latin-1, 1-79 bytes), 0, text in Latin-1
// iTXt   keyword, 0, compression flag 0, method 0, language tag "", 0,
//        translated keyword "", 0, text in UTF-8
#include "png_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <libdeflate.h>

#include "png_file.h"
#include "png_format.h"
#include "utf8.h"
#include "zlib_stream.h"

namespace {

// The ways to lay out and filter a picture are compared at a quick level;
// only the smallest is compressed again, harder: by our own cheapest parse
// where the quick stream is at least a fortieth of the data, else at
// libdeflate's level 9. Data that shrinks further is mostly long matches,
// which the lazy parse finds as well; the cheapest parse pays where
// matches are short and many. Levels 10 to 12 would cost ten to twenty
// times the time (docs/benchmarks.md).
constexpr int kTrialLevel = 6;
constexpr int kFinalLevel = 9;
constexpr std::size_t kCheapestParseUpToRatio = 40;
// Larger pictures than this are none the programs make, and their IDAT
// would need splitting.
constexpr std::size_t kLargestImageData = std::size_t{1} << 30;
constexpr std::size_t kLongestKeyword = 79;

enum RowFilter : std::uint8_t { kFilterNone = 0, kFilterSub = 1, kFilterUp = 2, kFilterAverage = 3, kFilterPaeth = 4 };

// Every row one filter, or each row the one whose bytes, taken as signed,
// sum smallest: the usual guess at what deflate likes best.
enum class FilterChoice { None, Sub, PerRow };

// The rows of the picture as the PNG stores them before filtering.
struct Scanlines {
    int bitDepth;
    PngColorType colorType;
    std::size_t rowBytes;
    std::size_t bytesPerPixel;  // the filters' distance, at least 1
    std::vector<std::uint8_t> rows;
};

// Made once for the process and kept: making them afresh for every
// picture cost more than compressing a typical one.
struct DeflateCompressors {
    libdeflate_compressor* trial = libdeflate_alloc_compressor(kTrialLevel);
    libdeflate_compressor* final = libdeflate_alloc_compressor(kFinalLevel);
    libdeflate_decompressor* check = libdeflate_alloc_decompressor();
};

const DeflateCompressors& compressors() {
    static const DeflateCompressors kept;
    return kept;
}

std::uint8_t paethPredictor(int left, int above, int aboveLeft) {
    int estimate = left + above - aboveLeft;
    int toLeft = std::abs(estimate - left);
    int toAbove = std::abs(estimate - above);
    int toAboveLeft = std::abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) return static_cast<std::uint8_t>(left);
    if (toAbove <= toAboveLeft) return static_cast<std::uint8_t>(above);
    return static_cast<std::uint8_t>(aboveLeft);
}

// One row filtered by type; prior is the row above, all zeros for the first.
void filterRow(RowFilter type, const std::uint8_t* row, const std::uint8_t* prior, std::size_t count,
               std::size_t bytesPerPixel, std::uint8_t* out) {
    const std::size_t first = std::min(bytesPerPixel, count);
    switch (type) {
    case kFilterNone:
        std::copy_n(row, count, out);
        break;
    case kFilterSub:
        std::copy_n(row, first, out);
        for (std::size_t i = first; i < count; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bytesPerPixel]);
        break;
    case kFilterUp:
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        break;
    case kFilterAverage:
        for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i] / 2);
        for (std::size_t i = first; i < count; ++i) {
            out[i] = static_cast<std::uint8_t>(row[i] - (row[i - bytesPerPixel] + prior[i]) / 2);
        }
        break;
    case kFilterPaeth:
        for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
        for (std::size_t i = first; i < count; ++i) {
            std::uint8_t predicted = paethPredictor(row[i - bytesPerPixel], prior[i], prior[i - bytesPerPixel]);
            out[i] = static_cast<std::uint8_t>(row[i] - predicted);
        }
        break;
    }
}

std::size_t signedSum(const std::uint8_t* bytes, std::size_t count) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

// The filtered image data: each row its filter type byte, then its bytes.
std::vector<std::uint8_t> filterRows(const Scanlines& lines, std::uint32_t height, FilterChoice choice) {
    const std::size_t count = lines.rowBytes;
    std::vector<std::uint8_t> data((count + 1) * height);
    std::vector<std::uint8_t> zeros(count, 0);
    std::vector<std::uint8_t> trial(count);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = lines.rows.data() + y * count;
        const std::uint8_t* prior = y == 0 ? zeros.data() : row - count;
        std::uint8_t* out = data.data() + y * (count + 1);
        RowFilter type = kFilterNone;
        switch (choice) {
        case FilterChoice::None: type = kFilterNone; break;
        case FilterChoice::Sub: type = kFilterSub; break;
        case FilterChoice::PerRow: {
            std::size_t best = SIZE_MAX;
            for (RowFilter candidate : {kFilterNone, kFilterSub, kFilterUp, kFilterAverage, kFilterPaeth}) {
                filterRow(candidate, row, prior, count, lines.bytesPerPixel, trial.data());
                std::size_t sum = signedSum(trial.data(), count);
                if (sum < best) {
                    best = sum;
                    type = candidate;
                }
            }
            break;
        }
        }
        out[0] = type;
        filterRow(type, row, prior, count, lines.bytesPerPixel, out + 1);
    }
    return data;
}

// The indices packed bitDepth bits each, the leftmost pixel in the highest bits.
Scanlines packIndices(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int bitDepth) {
    Scanlines lines{bitDepth, PngColorType::Indexed, (std::size_t{width} * bitDepth + 7) / 8, 1, {}};
    if (bitDepth == 8) {
        lines.rows.assign(pixels, pixels + std::size_t{width} * height);
        return lines;
    }
    lines.rows.assign(lines.rowBytes * height, 0);
    const int perByte = 8 / bitDepth;
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = lines.rows.data() + y * lines.rowBytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            int shift = 8 - bitDepth * (static_cast<int>(x % perByte) + 1);
            row[x / perByte] = static_cast<std::uint8_t>(row[x / perByte] | pixels[std::size_t{y} * width + x] << shift);
        }
    }
    return lines;
}

// RGBA where some pixel shows through, else RGB: the alpha then says nothing.
Scanlines colorLines(const PngImage& image) {
    std::size_t pixelCount = std::size_t{image.width} * image.height;
    bool opaque = true;
    if (image.kind == PngPixels::Rgba) {
        for (std::size_t i = 0; i < pixelCount && opaque; ++i) opaque = image.pixels[4 * i + 3] == 0xFF;
    }
    if (image.kind == PngPixels::Rgba && !opaque) {
        return Scanlines{8, PngColorType::Rgba, 4 * std::size_t{image.width}, 4,
                         std::vector<std::uint8_t>(image.pixels, image.pixels + 4 * pixelCount)};
    }
    Scanlines lines{8, PngColorType::Rgb, 3 * std::size_t{image.width}, 3, {}};
    if (image.kind == PngPixels::Rgb) {
        lines.rows.assign(image.pixels, image.pixels + 3 * pixelCount);
        return lines;
    }
    lines.rows.resize(3 * pixelCount);
    for (std::size_t i = 0; i < pixelCount; ++i) std::copy_n(image.pixels + 4 * i, 3, lines.rows.data() + 3 * i);
    return lines;
}

// A code point from UTF-8 at text[at], at moved past it; false for bytes
// that are not UTF-8, surrogates too.
bool nextCodePoint(const std::string& text, std::size_t& at, std::uint32_t& codePoint) {
    Utf8Character character = decodeUtf8(text, at);
    if (character.length == 0 || isSurrogate(character.codePoint)) return false;
    codePoint = character.codePoint;
    at += character.length;
    return true;
}

// The Latin-1 characters that PNG's text chunks allow: the printable ones, and LF in a text.
bool isPngLatin1(std::uint32_t codePoint) {
    return (codePoint >= 0x20 && codePoint <= 0x7E) || (codePoint >= 0xA0 && codePoint <= 0xFF);
}

// text from UTF-8 into Latin-1; false when it holds a character that has no place there.
bool toLatin1(const std::string& text, bool allowLineFeed, std::string& latin1) {
    latin1.clear();
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t codePoint = 0;
        if (!nextCodePoint(text, at, codePoint)) return false;
        if (!isPngLatin1(codePoint) && !(allowLineFeed && codePoint == '\n')) return false;
        latin1 += static_cast<char>(codePoint);
    }
    return true;
}

bool isUtf8WithoutNul(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        std::uint32_t codePoint = 0;
        if (!nextCodePoint(text, at, codePoint) || codePoint == 0) return false;
    }
    return true;
}

// A keyword: 1 to 79 Latin-1 characters, no space at either end nor two in a row.
bool keywordBytes(const std::string& keyword, std::string& latin1) {
    if (!toLatin1(keyword, false, latin1) || latin1.empty() || latin1.size() > kLongestKeyword) return false;
    if (latin1.front() == ' ' || latin1.back() == ' ' || latin1.find("  ") != std::string::npos) return false;
    return latin1.find('\xA0') == std::string::npos;  // a space that does not look like one
}

// tEXt where the text is Latin-1, else iTXt in UTF-8.
bool writeText(std::vector<unsigned char>& file, const PngText& text, std::string& failure) {
    std::string keyword;
    if (!keywordBytes(text.keyword, keyword)) {
        failure = "a text's keyword is no PNG keyword";
        return false;
    }
    if (!isUtf8WithoutNul(text.text)) {
        failure = "a text is not UTF-8 without NUL";
        return false;
    }
    std::string latin1;
    std::string data = keyword + '\0';
    const char* type = "tEXt";
    if (toLatin1(text.text, true, latin1)) {
        data += latin1;
    } else {
        type = "iTXt";
        data += std::string("\0\0\0\0", 4) + text.text;  // flag, method, language tag, translated keyword
    }
    writeChunk(file, type, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return true;
}

void writePlte(std::vector<unsigned char>& file, const ColorMap& colors, int entries) {
    std::vector<unsigned char> data;
    for (int i = 0; i < entries; ++i) {
        data.push_back(colors.entries[i].red);
        data.push_back(colors.entries[i].green);
        data.push_back(colors.entries[i].blue);
    }
    writeChunk(file, "PLTE", data.data(), data.size());
}

// The zlib stream of the filtered rows; empty when libdeflate fails.
std::vector<unsigned char> compress(libdeflate_compressor* compressor, const std::vector<std::uint8_t>& data) {
    std::vector<unsigned char> stream(libdeflate_zlib_compress_bound(compressor, data.size()));
    stream.resize(libdeflate_zlib_compress(compressor, data.data(), data.size(), stream.data(), stream.size()));
    return stream;
}

// The cheapest parse's stream if it holds exactly data, else empty: our
// own DEFLATE writer is read back by libdeflate's reader before a picture
// relies on it.
std::vector<unsigned char> cheapestParseChecked(libdeflate_decompressor* check, const std::vector<std::uint8_t>& data) {
    std::vector<unsigned char> stream = zlibCheapestParse(data);
    std::vector<std::uint8_t> back(data.size());
    std::size_t length = 0;
    bool same = libdeflate_zlib_decompress(check, stream.data(), stream.size(), back.data(), back.size(), &length) ==
                    LIBDEFLATE_SUCCESS &&
                length == data.size() && back == data;
    if (!same) stream.clear();
    return stream;
}

struct Candidate {
    const Scanlines* lines = nullptr;
    std::vector<std::uint8_t> filtered;
    std::vector<unsigned char> stream;
};

// An index is no brightness: predicting it from its neighbours above pays
// next to never, from the left one (runs of an index) often. Colours get
// the per-row guess too.
std::vector<FilterChoice> filterChoices(PngColorType colorType) {
    if (colorType == PngColorType::Indexed) return {FilterChoice::None, FilterChoice::Sub};
    return {FilterChoice::None, FilterChoice::Sub, FilterChoice::PerRow};
}

// The smallest stream of these layouts under each filter choice.
bool compressSmallest(const std::vector<Scanlines>& layouts, std::uint32_t height, Candidate& best) {
    const DeflateCompressors& deflate = compressors();
    if (deflate.trial == nullptr || deflate.final == nullptr || deflate.check == nullptr) return false;
    for (const Scanlines& lines : layouts) {
        for (FilterChoice choice : filterChoices(lines.colorType)) {
            std::vector<std::uint8_t> filtered = filterRows(lines, height, choice);
            std::vector<unsigned char> stream = compress(deflate.trial, filtered);
            if (stream.empty()) return false;
            if (best.stream.empty() || stream.size() < best.stream.size()) {
                best = Candidate{&lines, std::move(filtered), std::move(stream)};
            }
        }
    }
    std::vector<unsigned char> harder;
    if (best.stream.size() * kCheapestParseUpToRatio >= best.filtered.size()) {
        harder = cheapestParseChecked(deflate.check, best.filtered);
    }
    if (harder.empty()) harder = compress(deflate.final, best.filtered);
    if (!harder.empty() && harder.size() < best.stream.size()) best.stream = std::move(harder);
    return true;
}

}  // namespace

bool encodePng(const PngImage& image, std::vector<unsigned char>& file, std::string& failure) {
    file.clear();
    std::size_t pixelBytes = image.kind == PngPixels::Indexed ? 1 : image.kind == PngPixels::Rgb ? 3 : 4;
    if (image.width == 0 || image.height == 0 || image.width > kLargestChunkLength ||
        image.height > kLargestChunkLength) {
        failure = "a picture of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                  " pixels cannot be a PNG";
        return false;
    }
    if (std::size_t{image.width} * pixelBytes + 1 > kLargestImageData / image.height) {
        failure = "the picture is too large";
        return false;
    }
    // The texts first, so that a text refused costs no compression.
    std::vector<unsigned char> textChunks;
    if (image.texts != nullptr) {
        for (const PngText& text : *image.texts) {
            if (!writeText(textChunks, text, failure)) return false;
        }
    }
    std::vector<Scanlines> layouts;
    int paletteEntries = 0;
    if (image.kind == PngPixels::Indexed) {
        std::size_t pixelCount = std::size_t{image.width} * image.height;
        int highest = *std::max_element(image.pixels, image.pixels + pixelCount);
        paletteEntries = highest + 1;
        for (int bitDepth : {1, 2, 4, 8}) {
            if (highest < (1 << bitDepth)) layouts.push_back(packIndices(image.pixels, image.width, image.height, bitDepth));
        }
    } else {
        layouts.push_back(colorLines(image));
    }
    Candidate best;
    if (!compressSmallest(layouts, image.height, best)) {
        failure = "not enough memory to compress it";
        return false;
    }

    writeSignature(file);
    writeIhdr(file, image.width, image.height, best.lines->bitDepth, best.lines->colorType);
    if (image.kind == PngPixels::Indexed) writePlte(file, *image.palette, paletteEntries);
    file.insert(file.end(), textChunks.begin(), textChunks.end());
    writeChunk(file, "IDAT", best.stream.data(), best.stream.size());
    writeIend(file);
    return true;
}
