// Writes the index pages of one TARGET as quorbex-batch does after a run, for
// the tests that look at them from outside: index_pages_driver TARGET [TITLE].
// Prints what was left alone or failed, one line each, then the counts; exits
// 1 when something failed.
//
// index_pages_driver --salvaged DIRECTORY NAME WARNING places a salvaged
// picture there as a salvage leaves it: an RGBA PNG whose upper part is
// painted and the rest transparent, with its Warning line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "index_pages.h"
#include "png_file.h"

namespace {

int placeSalvaged(const char* directoryName, const char* name, const char* warning) {
    const std::uint32_t width = 320;
    const std::uint32_t height = 224;
    std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 0);
    for (std::uint32_t row = 0; row < height * 2 / 5; ++row) {
        for (std::uint32_t column = 0; column < width; ++column) {
            std::uint8_t* pixel = &rgba[(std::size_t{row} * width + column) * 4];
            pixel[0] = static_cast<std::uint8_t>(column < width / 2 ? 0xF0 : 0x20);
            pixel[1] = static_cast<std::uint8_t>(row * 2);
            pixel[2] = static_cast<std::uint8_t>(column % 256);
            pixel[3] = 0xFF;
        }
    }
    int directory = open(directoryName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string failure;
    bool placed = directory >= 0 && placeRgbaPng(directory, name, rgba.data(), width, height, {{"Warning", warning}}, failure);
    if (directory >= 0) close(directory);
    if (!placed) std::fprintf(stderr, "%s/%s: %s\n", directoryName, name, failure.c_str());
    return placed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--salvaged") return placeSalvaged(argv[2], argv[3], argv[4]);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: index_pages_driver TARGET [TITLE]\n"
                             "       index_pages_driver --salvaged DIRECTORY NAME WARNING\n");
        return 2;
    }
    int target = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target < 0) {
        std::perror(argv[1]);
        return 2;
    }
    int lock = -1;
    std::string why;
    PagesLock got;
    while ((got = tryLockIndexPages(target, lock, why)) == PagesLock::Busy) usleep(20000);
    if (got == PagesLock::Failed) {
        std::fprintf(stderr, "%s: cannot be locked: %s\n", argv[1], why.c_str());
        return 2;
    }
    IndexPagesResult result = writeIndexPages(target, argc == 3 ? argv[2] : "", RunListing{}, nullptr);
    unlockIndexPages(target, lock);
    close(target);
    for (const IndexPagesNote& note : result.leftAlone) {
        std::printf("left alone: %s: %s\n", note.path.c_str(), note.message.c_str());
    }
    for (const IndexPagesNote& note : result.failures) {
        std::printf("failed: %s: %s\n", note.path.c_str(), note.message.c_str());
    }
    std::printf("written %zu, removed %zu, pictures %zu\n", result.pagesWritten, result.pagesRemoved, result.pictures);
    return result.failures.empty() ? 0 : 1;
}
