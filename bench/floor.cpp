// floor DIGFILE LBMFILE DBLFILE DBLBYTES
//
// The file work of one conversion and nothing else, as the lowest time a
// conversion could take: read the digitizer file whole, write a 72,496-byte
// scratch file, copy it behind an 8-byte header into the picture file, write
// DBLBYTES bytes of block list and remove the scratch file. No pixel is
// decoded; the bytes written are filler.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "digitizer.h"
#include "ilbm_layout.h"
#include "run_state.h"

namespace {

constexpr char kFloorScratchName[] = "floor.$$$";
// What the scratch file holds: the picture without its FORM header.
constexpr std::size_t kFormBytes = kFormContentLength;

// In pieces of the converter's own sizes, so that the floor reads and copies as it does.
unsigned char inputBytes[kInputBufferBytes];
unsigned char form[kFormBytes];
unsigned char copyBytes[kCopyBufferBytes];

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "floor: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::FILE* openFile(const char* name, const char* mode) {
    std::FILE* file = std::fopen(name, mode);
    if (file == nullptr) fail(name);
    return file;
}

void closeFile(std::FILE* file, const char* name) {
    if (std::fclose(file) != 0) fail(name);
}

void readWhole(const char* name) {
    std::FILE* in = openFile(name, "rb");
    while (std::fread(inputBytes, 1, sizeof inputBytes, in) == sizeof inputBytes) {
    }
    if (std::ferror(in)) fail(name);
    closeFile(in, name);
}

void writeScratch() {
    std::FILE* out = openFile(kFloorScratchName, "wb");
    if (std::fwrite(form, 1, sizeof form, out) != sizeof form) fail(kFloorScratchName);
    closeFile(out, kFloorScratchName);
}

void wrapScratch(const char* lbmName) {
    std::FILE* out = openFile(lbmName, "wb");
    std::FILE* in = openFile(kFloorScratchName, "rb");
    const unsigned char header[8] = {'F', 'O', 'R', 'M',
                                     static_cast<unsigned char>(kFormBytes >> 24), static_cast<unsigned char>(kFormBytes >> 16),
                                     static_cast<unsigned char>(kFormBytes >> 8), static_cast<unsigned char>(kFormBytes)};
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) fail(lbmName);
    std::size_t count;
    do {
        count = std::fread(copyBytes, 1, sizeof copyBytes, in);
        if (std::fwrite(copyBytes, 1, count, out) != count) fail(lbmName);
    } while (count == sizeof copyBytes);
    if (std::ferror(in)) fail(kFloorScratchName);
    closeFile(in, kFloorScratchName);
    closeFile(out, lbmName);
}

void writeBlockList(const char* dblName, unsigned long length) {
    std::FILE* out = openFile(dblName, "wb");
    for (unsigned long i = 0; i < length; ++i) {
        if (std::fputc('.', out) == EOF) fail(dblName);
    }
    closeFile(out, dblName);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: floor DIGFILE LBMFILE DBLFILE DBLBYTES\n");
        return 1;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long dblBytes = std::strtoul(argv[4], &end, 10);
    if (errno != 0 || end == argv[4] || *end != '\0' || argv[4][0] == '-') {
        std::fprintf(stderr, "floor: DBLBYTES must be a whole number\n");
        return 1;
    }

    readWhole(argv[1]);
    writeScratch();
    wrapScratch(argv[2]);
    writeBlockList(argv[3], dblBytes);
    if (std::remove(kFloorScratchName) != 0) fail(kFloorScratchName);
    return 0;
}
