// make_large OUTPUT_FILE [MEGABYTES]
//
// Writes a big digitizer block file for throughput runs: full-canvas
// 320 x 224 blocks until about MEGABYTES MiB (default 100) of pixel data,
// rounded up to whole blocks. Every block repeats the same colour
// definitions, so the file is valid however many blocks it has.
//
// Layout (big-endian): a 256-byte header (u16 0, u16 first block offset,
// u16 0, u16 block count, 8 zeros, "DIGITIZER 3 Ver2", zeros), then per
// block a 32-byte descriptor (u32 pixel offset, u16 x, y, width, height,
// aux1, aux2, 16-byte label), 4-byte colour definitions (u16 register,
// u16 colour: bits 0-3 red, 4-7 green, 8-11 blue) and u16 pixels.
//
// Only one block is held in memory at a time.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned kWidth = 320;
constexpr unsigned kHeight = 224;
constexpr unsigned kDefs = 16;
constexpr unsigned long long kPixelBytes = 2ULL * kWidth * kHeight;
constexpr unsigned long kMaxBlocks = 0xFFFF; // the header's count is 16 bits

void put16(unsigned char*& p, unsigned v) {
    *p++ = static_cast<unsigned char>((v >> 8) & 0xFF);
    *p++ = static_cast<unsigned char>(v & 0xFF);
}

void put32(unsigned char*& p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p, v & 0xFFFF);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE [MEGABYTES]\n", argv[0]);
        return 1;
    }

    unsigned long megabytes = 100;
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        megabytes = std::strtoul(argv[2], &end, 10);
        if (errno != 0 || end == argv[2] || *end != '\0' || megabytes == 0 || argv[2][0] == '-') {
            std::fprintf(stderr, "%s: MEGABYTES must be a positive whole number\n", argv[0]);
            return 1;
        }
    }
    const unsigned long long wanted = static_cast<unsigned long long>(megabytes) << 20;
    const unsigned long long blocks = (wanted + kPixelBytes - 1) / kPixelBytes;
    if (megabytes > (kMaxBlocks * kPixelBytes) >> 20 || blocks > kMaxBlocks) {
        std::fprintf(stderr, "%s: at most %llu MiB fit in %lu blocks\n", argv[0],
                     (kMaxBlocks * kPixelBytes) >> 20, kMaxBlocks);
        return 1;
    }

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }

    unsigned char header[256] = {};
    unsigned char* p = header;
    put16(p, 0);
    put16(p, sizeof header);
    put16(p, 0);
    put16(p, static_cast<unsigned>(blocks));
    std::memcpy(header + 16, "DIGITIZER 3 Ver2", 16);
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;

    const std::size_t blockBytes = 32 + 4 * kDefs + kPixelBytes;
    std::vector<unsigned char> buf(blockBytes);
    for (unsigned long long n = 0; ok && n < blocks; ++n) {
        p = buf.data();
        put32(p, 32 + 4 * kDefs);
        put16(p, 0);
        put16(p, 0);
        put16(p, kWidth);
        put16(p, kHeight);
        put16(p, 1);
        put16(p, 0);
        std::memcpy(p, "BENCHMARK       ", 16);
        p += 16;
        // Grey ramp in registers 0-15; higher registers fall back to the
        // converter's defaults.
        for (unsigned r = 0; r < kDefs; ++r) {
            put16(p, r);
            put16(p, r | (r << 4) | (r << 8));
        }
        // Diagonal bands of 8 pixels, shifted per block: runs for a
        // run-length packer to find, and neighbouring blocks differ.
        for (unsigned y = 0; y < kHeight; ++y)
            for (unsigned x = 0; x < kWidth; ++x)
                put16(p, static_cast<unsigned>((x / 8 + y / 8 + n) & 0xFF));
        ok = std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
    }

    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
