// make_sample OUTPUT_FILE
// make_sample --captures DIRECTORY COUNT
//
// Writes a small digitizer block file holding a 320 x 224 test card, for
// trying the converter by eye; or, for the benchmark, COUNT files of the
// kinds an archive of captures holds (capture_0001.dig and on), the same
// for the same number every time.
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
#include <cstdlib>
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

// The captures' own random numbers (xorshift32), so that every run makes the same files.
struct Random {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// A smooth field over the canvas from 0 to 1: a slope and a few soft blobs,
// as the light of a scene falls.
struct Scene {
    double slopeX, slopeY;
    double blobX[3], blobY[3], blobSize[3], blobWeight[3];

    explicit Scene(Random& random) {
        slopeX = random.below(100) / 100.0 - 0.5;
        slopeY = random.below(100) / 100.0 - 0.5;
        for (int i = 0; i < 3; ++i) {
            blobX[i] = random.below(kCanvasWidth);
            blobY[i] = random.below(kCanvasHeight);
            blobSize[i] = 20 + random.below(80);
            blobWeight[i] = random.below(100) / 100.0 - 0.3;
        }
    }
    double at(int col, int row) const {
        double v = 0.5 + slopeX * (col - kCanvasWidth / 2) / kCanvasWidth + slopeY * (row - kCanvasHeight / 2) / kCanvasHeight;
        for (int i = 0; i < 3; ++i) {
            double dx = col - blobX[i], dy = row - blobY[i];
            v += blobWeight[i] * std::exp(-(dx * dx + dy * dy) / (2 * blobSize[i] * blobSize[i]));
        }
        return v < 0 ? 0 : v > 1 ? 1 : v;
    }
};

// The field in levels steps; with noise one pixel in 64 a step off, as a
// digitizer's noise leaves it.
int level(const Scene& scene, Random& random, int col, int row, int levels, bool noisy) {
    int l = static_cast<int>(scene.at(col, row) * (levels - 1) + 0.5);
    if (noisy && random.below(64) == 0) l += random.below(2) == 0 ? -1 : 1;
    return l < 0 ? 0 : l >= levels ? levels - 1 : l;
}

// The test card with its registers moved by whole groups.
std::vector<Block> testCard(Random& random) {
    std::vector<Block> blocks = {colourBars(), reverseBars(), greyRamp(), checkerboard(), gradient(), target()};
    int shift = 16 * random.below(10);
    for (Block& b : blocks) {
        for (auto& d : b.defs) d.first += shift;
        for (std::uint16_t& p : b.pixels) p = static_cast<std::uint16_t>(p + shift);
    }
    return blocks;
}

// A grey scene in the 16 registers of one group, over the canvas or a part of it.
std::vector<Block> greyCapture(Random& random, bool part, bool noisy) {
    int width = part ? 160 : kCanvasWidth, height = part ? 112 : kCanvasHeight;
    Block b(part ? 16 * random.below(10) : 0, part ? random.below(112) : 0, width, height, "CAMERA");
    int base = 16 * random.below(16);
    for (int i = 0; i < 16; ++i) b.define(base + i, rgb(i, i, i));
    Scene scene(random);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) b.set(col, row, base + level(scene, random, col, row, 16, noisy));
    return {b};
}

// A colour scene: levels^3 colours from register 0 on, each component its own field.
std::vector<Block> colourCapture(Random& random, int levels, bool noisy) {
    Block b(0, 0, kCanvasWidth, kCanvasHeight, "CAMERA");
    for (int i = 0; i < levels * levels * levels; ++i) {
        int r = i % levels, g = i / levels % levels, bl = i / levels / levels;
        b.define(i, rgb(r * 15 / (levels - 1), g * 15 / (levels - 1), bl * 15 / (levels - 1)));
    }
    Scene red(random), green(random), blue(random);
    for (int row = 0; row < kCanvasHeight; ++row) {
        for (int col = 0; col < kCanvasWidth; ++col) {
            int r = level(red, random, col, row, levels, noisy), g = level(green, random, col, row, levels, noisy);
            b.set(col, row, r + levels * (g + levels * level(blue, random, col, row, levels, noisy)));
        }
    }
    return {b};
}

// A title: a few colours from register 0, boxes and a line of letter-sized bars.
std::vector<Block> title(Random& random) {
    Block b(0, 0, kCanvasWidth, kCanvasHeight, "TITLE");
    int colours = 2 + random.below(3);
    for (int i = 0; i < colours; ++i) b.define(i, hue(random.below(14), 14));
    for (int box = 0; box < 4; ++box) {
        int x = random.below(280), y = random.below(190), w = 10 + random.below(100), h = 10 + random.below(60);
        int reg = random.below(colours);
        for (int row = y; row < y + h && row < kCanvasHeight; ++row)
            for (int col = x; col < x + w && col < kCanvasWidth; ++col) b.set(col, row, reg);
    }
    int y = 90 + random.below(40);
    for (int letter = 0; letter < 24; ++letter) {
        int shape = random.below(8);
        for (int row = 0; row < 16; ++row)
            for (int col = 0; col < 10; ++col)
                if ((shape >> (row / 6)) & 1 || col < 2) b.set(40 + 10 * letter + col, y + row, colours - 1);
    }
    return {b};
}

std::vector<Block> capture(int number) {
    Random random{static_cast<std::uint32_t>(number) * 2654435761u | 1u};
    for (int i = 0; i < 4; ++i) random.next();
    // Mostly cards, titles and clean scenes; one in sixteen with noise.
    switch (number % 16) {
    case 0: case 1: case 2: case 3: return testCard(random);
    case 4: case 5: return title(random);
    case 6: case 7: return greyCapture(random, false, false);
    case 8: case 9: return colourCapture(random, 4, false);
    case 10: case 11: return greyCapture(random, true, false);
    case 12: case 13: return colourCapture(random, 6, false);
    case 14: return colourCapture(random, 4, true);
    default: return title(random);
    }
}

bool writeFile(const char* name, const std::vector<Block>& blocks) {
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

    std::FILE* f = std::fopen(name, "wb");
    if (!f) {
        std::perror(name);
        return false;
    }
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) std::fprintf(stderr, "%s: write failed\n", name);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--captures") {
        int count = std::atoi(argv[3]);
        for (int number = 1; number <= count; ++number) {
            char name[64];
            std::snprintf(name, sizeof name, "/capture_%04d.dig", number);
            if (!writeFile((std::string(argv[2]) + name).c_str(), capture(number))) return 1;
        }
        return count > 0 ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FILE\n       %s --captures DIRECTORY COUNT\n", argv[0], argv[0]);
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

    return writeFile(argv[1], blocks) ? 0 : 1;
}
