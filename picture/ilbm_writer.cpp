// Writes the IFF ILBM picture (its layout: ilbm_layout.h), and splits rows
// into bit planes and joins them again.
//
// The part behind the FORM header goes to a scratch file first; the picture
// file is created only once that is complete, so a failure on the way leaves
// an existing picture alone.
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "ilbm_layout.h"
#include "picture.h"
#include "scratch_lock.h"

namespace {

constexpr std::array<std::uint64_t, 256> spreadBitsByPlane() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        for (int plane = 0; plane < kPlaneCount; ++plane) {
            table[value] |= std::uint64_t{(value >> plane) & 1u} << (8 * plane);
        }
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> bitsByPlane = spreadBitsByPlane();

// The way back: bit 7 - k of a plane byte goes to the lowest bit of byte k.
constexpr std::array<std::uint64_t, 256> spreadBitsByPixel() {
    std::array<std::uint64_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        for (int pixel = 0; pixel < 8; ++pixel) {
            table[value] |= std::uint64_t{(value >> (7 - pixel)) & 1u} << (8 * pixel);
        }
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> bitsByPixel = spreadBitsByPixel();

void writeColorEntries(std::FILE* out) {
    for (const Rgb& entry : colorMap.entries) {
        std::fputc(entry.red, out);
        std::fputc(entry.green, out);
        std::fputc(entry.blue, out);
    }
}

void writePlanes(std::FILE* out) {
    std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes];
    for (int row = 0; row < kCanvasHeight; ++row) {
#if defined(__SSE2__)
        packPlanesSse2(canvas->pixels + row * kCanvasWidth, planeRows);
#else
        packPlanes(canvas->pixels + row * kCanvasWidth, planeRows);
#endif
        std::fwrite(planeRows, 1, sizeof planeRows, out);
    }
}

}  // namespace

// Plane p carries bit p of every pixel; the leftmost pixel of 8 goes to the
// top bit. bitsByPlane[v] holds bit p of v in its byte p, so shifting in eight
// pixels that way makes the eight planes' bytes for them at once. The steps
// are written out, as compilers unroll such short loops only at -O3.
void packPlanes(const std::uint8_t* canvasRow, std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes]) {
    const std::uint64_t* spread = bitsByPlane.data();
    for (int j = 0; j < kPlaneRowBytes; ++j) {
        const std::uint8_t* pixels = canvasRow + 8 * j;
        std::uint64_t planeBytes = spread[pixels[0]] << 7 | spread[pixels[1]] << 6 | spread[pixels[2]] << 5 |
                                   spread[pixels[3]] << 4 | spread[pixels[4]] << 3 | spread[pixels[5]] << 2 |
                                   spread[pixels[6]] << 1 | spread[pixels[7]];
        planeRows[0][j] = static_cast<std::uint8_t>(planeBytes);
        planeRows[1][j] = static_cast<std::uint8_t>(planeBytes >> 8);
        planeRows[2][j] = static_cast<std::uint8_t>(planeBytes >> 16);
        planeRows[3][j] = static_cast<std::uint8_t>(planeBytes >> 24);
        planeRows[4][j] = static_cast<std::uint8_t>(planeBytes >> 32);
        planeRows[5][j] = static_cast<std::uint8_t>(planeBytes >> 40);
        planeRows[6][j] = static_cast<std::uint8_t>(planeBytes >> 48);
        planeRows[7][j] = static_cast<std::uint8_t>(planeBytes >> 56);
    }
}

// The inverse: plane p's byte gives bit p of eight pixels at once, each in its own byte.
void unpackPlanes(const std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes], std::uint8_t* canvasRow) {
    const std::uint64_t* spread = bitsByPixel.data();
    for (int j = 0; j < kPlaneRowBytes; ++j) {
        std::uint64_t pixelBytes = 0;
        for (int plane = 0; plane < kPlaneCount; ++plane) pixelBytes |= spread[planeRows[plane][j]] << plane;
        for (int pixel = 0; pixel < 8; ++pixel) {
            canvasRow[8 * j + pixel] = static_cast<std::uint8_t>(pixelBytes >> (8 * pixel));
        }
    }
}

#if defined(__SSE2__)
namespace {

// Sixteen pixels' bytes of the plane whose bits are on top, then the next
// plane's bits brought up by doubling every byte.
void takeTopBits(__m128i& pixels, std::uint8_t* planeBytes) {
    int bits = _mm_movemask_epi8(pixels);
    planeBytes[0] = static_cast<std::uint8_t>(bits);
    planeBytes[1] = static_cast<std::uint8_t>(bits >> 8);
    pixels = _mm_add_epi8(pixels, pixels);
}

}  // namespace

// The same, sixteen pixels at a time: movemask gathers the top bit of every
// byte, byte i into bit i. Each eight pixels are put in reverse order first,
// so that the leftmost lands in the top bit. Written out like packPlanes.
void packPlanesSse2(const std::uint8_t* canvasRow, std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes]) {
    for (int j = 0; j < kPlaneRowBytes; j += 2) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(canvasRow + 8 * j));
        // The four 16-bit words of each half in reverse order, then the two bytes of each word.
        pixels = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0x1B), 0x1B);
        pixels = _mm_or_si128(_mm_slli_epi16(pixels, 8), _mm_srli_epi16(pixels, 8));
        takeTopBits(pixels, &planeRows[7][j]);
        takeTopBits(pixels, &planeRows[6][j]);
        takeTopBits(pixels, &planeRows[5][j]);
        takeTopBits(pixels, &planeRows[4][j]);
        takeTopBits(pixels, &planeRows[3][j]);
        takeTopBits(pixels, &planeRows[2][j]);
        takeTopBits(pixels, &planeRows[1][j]);
        takeTopBits(pixels, &planeRows[0][j]);
    }
}
#endif

void writeScratchForm() {
    // Left open for the copy; the run closes it and removes it at the end.
    runFiles.scratch = openScratchFile();
    if (runFiles.scratch == nullptr) stopRun("Can not open temporary file.\n");
    // A few large writes rather than eighteen of stdio's 4 KiB.
    static char scratchBuffer[32 * 1024];
    std::setvbuf(runFiles.scratch, scratchBuffer, _IOFBF, sizeof scratchBuffer);
    // The FORM header is wrapForm's.
    std::fwrite(kPictureHead.bytes.data() + kChunkHeaderLength, 1, kColorEntriesOffset - kChunkHeaderLength,
                runFiles.scratch);
    writeColorEntries(runFiles.scratch);
    std::fwrite(kBodyHeader.bytes.data(), 1, kChunkHeaderLength, runFiles.scratch);
    writePlanes(runFiles.scratch);
    // Buffered writes fail late, so one check after the flush covers all of them.
    if (std::fflush(runFiles.scratch) != 0 || std::ferror(runFiles.scratch) != 0) stopRun("Disk full.\n");
}

void wrapForm(const std::string& lbmName) {
    // Creating a picture named like the scratch file would empty it, and the
    // clean-up would then remove the picture.
    if (namesSameFile(lbmName, kScratchName)) stopRun("Can not open '%s'.\n", shownName(lbmName).c_str());
    // Left open: the run closes it and reports a last write that failed.
    runFiles.picture = openNamedFile(lbmName, "wb");
    if (runFiles.picture == nullptr) stopRun("Can not open '%s'.\n", shownName(lbmName).c_str());
    // Read back through the stream that wrote it: by name, it could be another file by now.
    if (std::fseek(runFiles.scratch, 0, SEEK_SET) != 0) stopRun("Can not read temporary file.\n");

    std::fwrite(kPictureHead.bytes.data(), 1, kChunkHeaderLength, runFiles.picture);
    if (std::ferror(runFiles.picture)) stopRun("Disk full.\n");

    // Where files cannot be locked, another run may empty or rewrite the
    // scratch file meanwhile: the copy must come back as long as it was written.
    std::size_t copied = 0;
    for (;;) {
        std::size_t count = std::fread(copyBuffer, 1, kCopyBufferBytes, runFiles.scratch);
        if (std::ferror(runFiles.scratch)) stopRun("Can not read temporary file.\n");
        copied += count;
        if (copied > kFormContentLength) stopRun("Can not read temporary file.\n");
        if (std::fwrite(copyBuffer, 1, count, runFiles.picture) < count) stopRun("Disk full.\n");
        if (count < kCopyBufferBytes) break;
    }
    if (copied != kFormContentLength) stopRun("Can not read temporary file.\n");
    if (std::fflush(runFiles.picture) != 0) stopRun("Disk full.\n");
}
