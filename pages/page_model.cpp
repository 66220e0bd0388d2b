// The model of a directory's page, read from what it holds. A picture is a
// name X with X.png (a whole PNG of 320 x 224) or X.lbm (a whole ILBM
// picture) beside it; X.dbl, its block list, gives the labels.
#include "page_model.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digitizer.h"
#include "file_steps.h"
#include "output_kinds.h"
#include "png_file.h"
#include "picture.h"

namespace {

// "@65535:65535(65535:65535)65535:65535" and its CR LF.
constexpr std::size_t kLongestEntryLine = 38;
constexpr std::size_t kBlockListPrefix = 16 + kShownLabels * (kLongestEntryLine + 2 * kLabelBytes + 2);

// Only a whole output is a picture, by the batch's own check, never a name
// alone; and only a PNG of the picture's size, which the page claims.
bool isWholeOutput(int directory, const std::string& name, const OutputKind& kind) {
    int file = openRegularFile(directory, name.c_str());
    struct stat status;
    bool whole = file >= 0 && fstat(file, &status) == 0 && kind.isWhole(file, status);
    if (whole && &kind == &kPngKind) {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        whole = readPngSize(readStart(file, kPngSizeBytes), width, height) && width == kCanvasWidth &&
                height == kCanvasHeight;
    }
    if (file >= 0) close(file);
    return whole;
}

BlockLabels readBlockLabels(int directory, const std::string& name) {
    int file = openRegularFile(directory, name.c_str());
    if (file < 0) return BlockLabels{};
    std::string bytes = readStart(file, kBlockListPrefix);
    close(file);
    // A list cut by the prefix still gives the labels ahead of the cut.
    BlockListText list = readBlockListText(bytes, kShownLabels);
    return BlockLabels{list.counted, list.blockCount, list.labels};
}

// Names beginning so are the batches' own working places and pages being written.
bool isBatchWorkName(const std::string& name) {
    return isWorkDirectoryName(name) || name.rfind(kIndexPageTemporaryPrefix, 0) == 0;
}

}  // namespace

bool takeName(int directory, const std::string& name, const struct stat& status, Listing& listing) {
    if (isBatchWorkName(name)) {
        if (name.rfind(kIndexPageTemporaryPrefix, 0) == 0 && S_ISREG(status.st_mode)) unlinkat(directory, name.c_str(), 0);
        return false;
    }
    if (S_ISDIR(status.st_mode)) return true;
    const OutputKind* kind = S_ISREG(status.st_mode) ? kindOfName(name) : nullptr;
    if (kind == nullptr) return false;
    PictureFiles& files = listing.byStem[stemOf(name, *kind)];
    if (kind == &kPngKind) files.png = true;
    if (kind == &kIlbmKind) files.lbm = true;
    if (kind == &kBlockListKind) files.blockList = true;
    return false;
}

std::vector<Picture> readPictures(int directory, const Listing& listing) {
    std::vector<Picture> pictures;
    for (const auto& [stem, files] : listing.byStem) {
        Picture picture;
        picture.stem = stem;
        picture.png = files.png && isWholeOutput(directory, stem + kPngKind.suffix, kPngKind);
        picture.lbm = files.lbm && isWholeOutput(directory, stem + kIlbmKind.suffix, kIlbmKind);
        if (!picture.png && !picture.lbm) continue;
        picture.blockList = files.blockList;
        if (files.blockList) picture.blocks = readBlockLabels(directory, stem + kBlockListKind.suffix);
        pictures.push_back(picture);
    }
    return pictures;
}
