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

namespace {

constexpr char kScratchName[] = "floor.$$$";
constexpr std::size_t kFormBytes = 72496;
constexpr std::size_t kInputBufferBytes = 64 * 1024;  // as the converter reads
constexpr std::size_t kCopyBufferBytes = 4096;        // as the converter copies

unsigned char inputBuffer[kInputBufferBytes];
unsigned char form[kFormBytes];
unsigned char copyBuffer[kCopyBufferBytes];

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
    while (std::fread(inputBuffer, 1, sizeof inputBuffer, in) == sizeof inputBuffer) {
    }
    if (std::ferror(in)) fail(name);
    closeFile(in, name);
}

void writeScratch() {
    std::FILE* out = openFile(kScratchName, "wb");
    if (std::fwrite(form, 1, sizeof form, out) != sizeof form) fail(kScratchName);
    closeFile(out, kScratchName);
}

void wrapScratch(const char* lbmName) {
    std::FILE* out = openFile(lbmName, "wb");
    std::FILE* in = openFile(kScratchName, "rb");
    const unsigned char header[8] = {'F', 'O', 'R', 'M',
                                     static_cast<unsigned char>(kFormBytes >> 24), static_cast<unsigned char>(kFormBytes >> 16),
                                     static_cast<unsigned char>(kFormBytes >> 8), static_cast<unsigned char>(kFormBytes)};
    if (std::fwrite(header, 1, sizeof header, out) != sizeof header) fail(lbmName);
    std::size_t count;
    do {
        count = std::fread(copyBuffer, 1, sizeof copyBuffer, in);
        if (std::fwrite(copyBuffer, 1, count, out) != count) fail(lbmName);
    } while (count == sizeof copyBuffer);
    if (std::ferror(in)) fail(kScratchName);
    closeFile(in, kScratchName);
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
    if (std::remove(kScratchName) != 0) fail(kScratchName);
    return 0;
}
