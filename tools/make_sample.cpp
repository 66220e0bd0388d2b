// make_sample OUTPUT_FILE
//
// Writes a small digitizer block file holding a 320 x 224 test card, for
// trying the converter by eye.
//
// File layout (all numbers big-endian):
//
//   Header, 256 bytes
//     0   u16  0
//     2   u16  offset of the first block (256)
//     4   u16  0
//     6   u16  number of blocks
//     8   8    zeros
//     16  16   "DIGITIZER 3 Ver2" (no terminator)
//     32  224  zeros
//
//   Block (first at the header's offset, each next one directly behind)
//     0   u32  offset of the pixels from the block start = 32 + 4 * defs
//     4   u16  x (canvas column of the left edge)
//     6   u16  y (canvas row of the top edge)
//     8   u16  width
//     10  u16  height
//     12  u16  aux1
//     14  u16  aux2
//     16  16   label, space padded
//     32  4*n  colour definitions: u16 register, u16 colour
//                colour bits 0-3 red, 4-7 green, 8-11 blue
//     ... 2*w*h pixels: u16 register per pixel, rows top down
//
// A register touched in a group of 16 turns the group's undefined registers
// white, so every group used here is defined in full.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kCanvasWidth = 320;
constexpr int kCanvasHeight = 224;

std::uint16_t rgb(int r, int g, int b) {
    return static_cast<std::uint16_t>(r | (g << 4) | (b << 8));
}

struct Block {
    int x, y, width, height;
    std::string label;
    std::vector<std::pair<int, std::uint16_t>> defs;
    std::vector<std::uint16_t> pixels;

    Block(int x_, int y_, int w, int h, std::string text)
        : x(x_), y(y_), width(w), height(h), label(std::move(text)),
          pixels(static_cast<std::size_t>(w * h)) {}

    void define(int reg, std::uint16_t colour) { defs.emplace_back(reg, colour); }
    void set(int col, int row, int reg) {
        pixels[static_cast<std::size_t>(row * width + col)] = static_cast<std::uint16_t>(reg);
    }
};

void put16(std::vector<unsigned char>& out, unsigned v) {
    out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    out.push_back(static_cast<unsigned char>(v & 0xFF));
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Fully saturated hue, i out of n steps round the wheel, 4 bits per component.
std::uint16_t hue(int i, int n) {
    double h = 6.0 * i / n;
    int sector = static_cast<int>(h);
    int rise = static_cast<int>(std::lround((h - sector) * 15));
    int fall = 15 - rise;
    switch (sector) {
    case 0: return rgb(15, rise, 0);
    case 1: return rgb(fall, 15, 0);
    case 2: return rgb(0, 15, rise);
    case 3: return rgb(0, fall, 15);
    case 4: return rgb(rise, 0, 15);
    default: return rgb(15, 0, fall);
    }
}

const std::uint16_t kBars[8] = {
    rgb(15, 15, 15), rgb(15, 15, 0), rgb(0, 15, 15), rgb(0, 15, 0),
    rgb(15, 0, 15),  rgb(15, 0, 0),  rgb(0, 0, 15),  rgb(0, 0, 0),
};

// Registers 16-23.
Block colourBars() {
    Block b(0, 0, kCanvasWidth, 80, "COLOR BARS");
    for (int i = 0; i < 8; ++i) b.define(16 + i, kBars[i]);
    for (int row = 0; row < b.height; ++row)
        for (int col = 0; col < b.width; ++col) b.set(col, row, 16 + col / 40);
    return b;
}

// Registers 24-31: the rest of the bars' group, defined from a second block.
// Half bright and in reverse order, so a misplaced strip stands out.
Block reverseBars() {
    Block b(0, 80, kCanvasWidth, 16, "REVERSE BARS");
    for (int i = 0; i < 8; ++i) {
        std::uint16_t c = kBars[7 - i];
        b.define(24 + i, rgb((c & 0xF) / 2, ((c >> 4) & 0xF) / 2, ((c >> 8) & 0xF) / 2));
    }
    for (int row = 0; row < b.height; ++row)
        for (int col = 0; col < b.width; ++col) b.set(col, row, 24 + col / 40);
    return b;
}

// Registers 32-47, black to white.
Block greyRamp() {
    Block b(0, 96, kCanvasWidth, 32, "GREY RAMP");
    for (int i = 0; i < 16; ++i) b.define(32 + i, rgb(i, i, i));
    for (int row = 0; row < b.height; ++row)
        for (int col = 0; col < b.width; ++col) b.set(col, row, 32 + col / 20);
    return b;
}

// Borrows black (32) and white (47) from the ramp, defined again identically.
Block checkerboard() {
    Block b(0, 128, 96, 96, "CHECKERBOARD");
    b.define(32, rgb(0, 0, 0));
    b.define(47, rgb(15, 15, 15));
    for (int row = 0; row < b.height; ++row)
        for (int col = 0; col < b.width; ++col)
            b.set(col, row, ((col / 12 + row / 12) % 2) ? 47 : 32);
    return b;
}

// Registers 48-95: red, green and blue ramps, one band each.
Block gradient() {
    Block b(96, 128, 128, 96, "COLOR GRADIENT");
    for (int i = 0; i < 16; ++i) {
        b.define(48 + i, rgb(i, 0, 0));
        b.define(64 + i, rgb(0, i, 0));
        b.define(80 + i, rgb(0, 0, i));
    }
    for (int row = 0; row < b.height; ++row)
        for (int col = 0; col < b.width; ++col) b.set(col, row, 48 + 16 * (row / 32) + col / 8);
    return b;
}

// Registers 96-111: rainbow bullseye with a white crosshair on black.
Block target() {
    Block b(224, 128, 96, 96, "TARGET");
    b.define(96, rgb(0, 0, 0));
    for (int i = 0; i < 14; ++i) b.define(97 + i, hue(i, 14));
    b.define(111, rgb(15, 15, 15));
    const double centre = (b.width - 1) / 2.0;
    for (int row = 0; row < b.height; ++row) {
        for (int col = 0; col < b.width; ++col) {
            double dx = col - centre, dy = row - centre;
            int ring = static_cast<int>(std::sqrt(dx * dx + dy * dy) / 3.2);
            int reg = ring < 14 ? 97 + ring : 96;
            if (std::fabs(dx) < 1 || std::fabs(dy) < 1) reg = 111;
            b.set(col, row, reg);
        }
    }
    return b;
}

void appendBlock(std::vector<unsigned char>& out, const Block& b) {
    put32(out, static_cast<std::uint32_t>(32 + 4 * b.defs.size()));
    put16(out, static_cast<unsigned>(b.x));
    put16(out, static_cast<unsigned>(b.y));
    put16(out, static_cast<unsigned>(b.width));
    put16(out, static_cast<unsigned>(b.height));
    put16(out, 1);
    put16(out, 0);
    std::string label = b.label;
    label.resize(16, ' ');
    out.insert(out.end(), label.begin(), label.end());
    for (const auto& d : b.defs) {
        put16(out, static_cast<unsigned>(d.first));
        put16(out, d.second);
    }
    for (std::uint16_t p : b.pixels) put16(out, p);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
        return 1;
    }

    const std::vector<Block> blocks = {colourBars(), reverseBars(), greyRamp(),
                                       checkerboard(), gradient(), target()};

    // Layout slips would only show as a smudge in the picture; catch them here.
    std::vector<int> cover(kCanvasWidth * kCanvasHeight, 0);
    bool tiled = true;
    for (const Block& b : blocks) {
        if (b.x + b.width > kCanvasWidth || b.y + b.height > kCanvasHeight) tiled = false;
        for (int row = b.y; row < b.y + b.height && row < kCanvasHeight; ++row)
            for (int col = b.x; col < b.x + b.width && col < kCanvasWidth; ++col)
                ++cover[static_cast<std::size_t>(row * kCanvasWidth + col)];
    }
    for (int n : cover) tiled = tiled && n == 1;
    if (!tiled) {
        std::fprintf(stderr, "blocks do not tile the canvas\n");
        return 1;
    }

    std::vector<unsigned char> out;
    put16(out, 0);
    put16(out, 256);
    put16(out, 0);
    put16(out, static_cast<unsigned>(blocks.size()));
    out.resize(16, 0);
    const char signature[] = "DIGITIZER 3 Ver2";
    out.insert(out.end(), signature, signature + 16);
    out.resize(256, 0);
    for (const Block& b : blocks) appendBlock(out, b);

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
