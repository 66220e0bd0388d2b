// What makes each of the batch's outputs whole (whole_outputs.h).
#include "whole_outputs.h"

#include <cstring>
#include <string>

#include <unistd.h>

#include "digitizer.h"
#include "file_steps.h"
#include "ilbm_layout.h"
#include "output_kinds.h"
#include "png_file.h"
#include "salvage.h"

namespace {

// 65,535 entries of the longest kind, with room to spare.
constexpr off_t kLongestBlockList = 8 << 20;
// A salvage's Warning line is far shorter; a longer text is none.
constexpr std::size_t kLongestWarningText = 4096;
static_assert(kLongestWarning <= kLongestWarningText, "every Warning line a salvage writes is read back");

bool readWhole(int file, off_t size, std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(size));
    // A short count, as when the file shrank after its fstat, fails the read instead of passing on
    // a padded buffer.
    return preadFull(file, &bytes[0], bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

bool pictureIsWhole(int file, const struct stat& status) {
    char form[4];
    // The length is compared first, so a file of another size is refused without being read.
    return status.st_size == kPictureLength && preadFull(file, form, sizeof form, 0) == 4 &&
           std::memcmp(form, "FORM", 4) == 0;
}

bool blockListIsWhole(int file, const struct stat& status) {
    std::string bytes;
    // The size limits come before the read, so the buffer never exceeds 8,388,608 bytes.
    if (status.st_size < 4 || status.st_size > kLongestBlockList || !readWhole(file, status.st_size, bytes)) return false;
    return readBlockListText(bytes, 0).whole;
}

// Rewinds first, because an earlier reader of the same descriptor may have moved its offset.
bool pngIsWhole(int file, const struct stat&) { return lseek(file, 0, SEEK_SET) == 0 && isWholePng(file); }

bool salvagedPngIsWhole(int file, const struct stat&) {
    std::string warning;
    return readWholeSalvagedPng(file, warning);
}

bool readWholeSalvagedPng(int file, std::string& warning) {
    warning.clear();
    // The text is tested apart from the PNG's wholeness: an empty warning would not say what was
    // lost, so it counts as failure.
    if (lseek(file, 0, SEEK_SET) == 0 && isWholePngWithText(file, kWarningKeyword, kLongestWarningText, warning) &&
        !warning.empty()) {
        return true;
    }
    // The check may have filled warning before failing; clearing it means false always comes with
    // an empty text.
    warning.clear();
    return false;
}

