// The model of a directory's page, read from what it holds and what the run
// found in the folder it mirrors. A picture is a name X with X.png (a whole
// PNG of 320 x 224) or X.lbm (a whole ILBM picture) beside it; X.dbl, its
// block list, gives the labels. A salvaged picture is a name X with a whole
// X.salvaged.png, whose Warning text says what was lost, and X.salvaged.dbl.
#include "page_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digitizer.h"
#include "file_steps.h"
#include "name_order.h"
#include "output_kinds.h"
#include "png_file.h"
#include "picture.h"
#include "whole_outputs.h"

namespace {

// "@65535:65535(65535:65535)65535:65535" and its CR LF.
constexpr std::size_t kLongestEntryLine = 38;
constexpr std::size_t kBlockListPrefix = 16 + kShownLabels * (kLongestEntryLine + 2 * kLabelBytes + 2);

// Only a whole output is a picture, by the batch's own check, never a name
// alone; and only a PNG of the picture's size, which the page claims. A
// salvaged PNG's Warning text goes to warning.
bool isWholeOutput(int directory, const std::string& name, const OutputKind& kind, std::string* warning = nullptr) {
    int file = openRegularFile(directory, name.c_str());
    struct stat status;
    bool whole = file >= 0 && fstat(file, &status) == 0 &&
                 (warning != nullptr ? readWholeSalvagedPng(file, *warning) : kind.isWhole(file, status));
    if (whole && (&kind == &kPngKind || &kind == &kSalvagedPngKind)) {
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
    return isWorkDirectoryName(name) || isIndexPageTemporaryName(name);
}

}  // namespace

bool takeName(int directory, const std::string& name, const struct stat& status, Listing& listing) {
    if (isBatchWorkName(name)) {
        if (isIndexPageTemporaryName(name) && S_ISREG(status.st_mode)) unlinkat(directory, name.c_str(), 0);
        return false;
    }
    if (S_ISDIR(status.st_mode)) return true;
    if (!S_ISREG(status.st_mode)) return false;
    // By the longest suffix: x.salvaged.png is x's salvaged picture.
    const OutputKind* kind = kindOfName(name);
    if (kind == nullptr) return false;
    PictureFiles& files = listing.byStem[stemOf(name, *kind)];
    if (kind == &kPngKind) files.png = true;
    if (kind == &kIlbmKind) files.lbm = true;
    if (kind == &kBlockListKind) files.blockList = true;
    if (kind == &kSalvagedPngKind) files.salvagedPng = true;
    if (kind == &kSalvagedBlockListKind) files.salvagedBlockList = true;
    return false;
}

void readPictures(int directory, const Listing& listing, PageModel& model) {
    for (const auto& [stem, files] : listing.byStem) {
        Picture picture;
        picture.stem = stem;
        picture.png = files.png && isWholeOutput(directory, stem + kPngKind.suffix, kPngKind);
        picture.lbm = files.lbm && isWholeOutput(directory, stem + kIlbmKind.suffix, kIlbmKind);
        if (picture.png || picture.lbm) {
            picture.blockList = files.blockList;
            if (files.blockList) picture.blocks = readBlockLabels(directory, stem + kBlockListKind.suffix);
            model.pictures.push_back(picture);
        }
        Picture salvaged;
        salvaged.stem = stem;
        salvaged.png = files.salvagedPng &&
                       isWholeOutput(directory, stem + kSalvagedPngKind.suffix, kSalvagedPngKind, &salvaged.warning);
        if (!salvaged.png) continue;
        salvaged.blockList = files.salvagedBlockList;
        if (files.salvagedBlockList) salvaged.blocks = readBlockLabels(directory, stem + kSalvagedBlockListKind.suffix);
        model.salvaged.push_back(salvaged);
    }
}

bool isShownText(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > kLongestShownText) return false;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        unsigned char byte = static_cast<unsigned char>(bytes[at]);
        bool layout = byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
        bool endOfFile = byte == 0x1A && at + 1 == bytes.size();
        if ((byte < 0x20 && !layout && !endOfFile) || byte == 0x7F) return false;
    }
    return true;
}

void addRunEntries(const std::vector<RunEntry>& entries, const RunListing& run, PageModel& model) {
    std::unordered_set<std::string> pictured;
    for (const std::vector<Picture>* pictures : {&model.pictures, &model.salvaged}) {
        for (const Picture& picture : *pictures) pictured.insert(picture.stem);
    }
    for (const RunEntry& entry : entries) {
        switch (entry.fate) {
        case RunFate::Failed: model.failed.push_back({entry.name, entry.detail}); break;
        case RunFate::Clashing: model.clashing.push_back({entry.name, entry.detail}); break;
        case RunFate::NotConverted:
            if (pictured.count(entry.stem) == 0) model.notConverted.push_back({entry.name, ""});
            break;
        case RunFate::Skipped: model.otherFiles.push_back({entry.name, entry.detail, false, ""}); break;
        case RunFate::OtherFile: {
            OtherFile file{entry.name, "", false, ""};
            // One byte past the bound tells a file that is too long.
            if (run.readFile && run.readFile(entry.file, kLongestShownText + 1, file.text)) {
                file.isText = isShownText(file.text);
            }
            if (!file.isText) file.text.clear();
            model.otherFiles.push_back(std::move(file));
            break;
        }
        }
    }
}

void sortModel(PageModel& model) {
    const auto byName = [](const auto& a, const auto& b) { return comesBefore(a.name, b.name); };
    const auto byStem = [](const Picture& a, const Picture& b) { return comesBefore(a.stem, b.stem); };
    std::sort(model.folders.begin(), model.folders.end(), byName);
    std::sort(model.pictures.begin(), model.pictures.end(), byStem);
    std::sort(model.salvaged.begin(), model.salvaged.end(), byStem);
    for (std::vector<ListedEntry>* entries : {&model.failed, &model.notConverted, &model.clashing}) {
        std::sort(entries->begin(), entries->end(), byName);
    }
    std::sort(model.otherFiles.begin(), model.otherFiles.end(), byName);
}
