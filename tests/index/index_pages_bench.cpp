// How long the index pages take and what a page weighs, over a TARGET of
// PICTURES pictures in one directory, each with a block list of six blocks:
//
//   index_pages_bench [PICTURES [ROUNDS]]     (10,000 and 5)
//
// Prints the page's size and the median time of a whole rewrite. Run by hand;
// the tests run it once, small, only to see that it works.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "index_pages.h"
#include "png_file.h"

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A whole grey PNG of the picture's size, and a whole ILBM: the pages read both to the end.
std::string wholePng() {
    std::vector<std::uint8_t> rgb(320 * 224 * 3, 0x80);
    int file = memfd_create("png", MFD_CLOEXEC);
    std::string failure;
    if (file < 0 || !writeRgbPng(file, rgb.data(), 320, 224, failure)) return "";
    std::string bytes(static_cast<std::size_t>(lseek(file, 0, SEEK_CUR)), '\0');
    if (pread(file, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) bytes.clear();
    close(file);
    return bytes;
}
const std::string kIlbm = "FORM" + std::string(72500, '\0');

std::string typicalBlockList() {
    std::string bytes = "#6\r\n";
    for (int block = 0; block < 6; ++block) {
        bytes += "@0:" + std::to_string(block * 37) + "(320:37)0:0\r\n";
        bytes += "CAMERA " + std::to_string(block) + " TAKE 12\r\n";
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const long pictures = argc > 1 ? std::atol(argv[1]) : 10000;
    const long rounds = argc > 2 ? std::atol(argv[2]) : 5;
    if (pictures < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: index_pages_bench [PICTURES [ROUNDS]]\n");
        return 2;
    }
    const char* base = std::getenv("TMPDIR");
    std::string top = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorbex-index-bench-XXXXXX";
    if (mkdtemp(top.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string blockList = typicalBlockList();
    const std::string png = wholePng();
    for (long i = 0; i < pictures; ++i) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "/PIC%05ld", i);
        writeFile(top + stem + ".png", png);
        writeFile(top + stem + ".lbm", kIlbm);
        writeFile(top + stem + ".dbl", blockList);
    }
    int target = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<double> seconds;
    bool whole = true;
    for (long round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        IndexPagesResult result = writeIndexPages(target, "Bench", RunListing{}, nullptr);
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        whole = whole && result.failures.empty() && result.pictures == static_cast<std::size_t>(pictures);
    }
    close(target);
    std::sort(seconds.begin(), seconds.end());
    const auto pageBytes = std::filesystem::file_size(top + "/index.html");
    std::printf("%ld pictures: the page is %.1f KiB (%.0f bytes a picture); a rewrite takes %.1f ms (median of %ld)\n",
                pictures, static_cast<double>(pageBytes) / 1024, static_cast<double>(pageBytes) / pictures,
                seconds[seconds.size() / 2] * 1000, rounds);
    std::filesystem::remove_all(top);
    if (!whole) std::fprintf(stderr, "index_pages_bench: the pages did not show every picture\n");
    return whole ? 0 : 1;
}
