// What one conversion of quorbex-batch can leave in TARGET, as a table of
// output kinds, and the names the batch keeps there for itself. The batch and
// its index pages tell outputs by this one table.
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

struct OutputKind {
    const char* suffix;    // behind the stem in TARGET
    const char* slotName;  // as quorbex, or the batch for a PNG, writes it in its slot
    const char* what;      // in messages
    const char* writer;    // what writes it in the slot, in messages
    const char* format;    // as --format names it; null for the block list
    bool (*isWhole)(int file, const struct stat& status);
};
// The block list, the ILBM picture, the PNG; a salvage's block list and picture.
extern const OutputKind kOutputKinds[5];
extern const OutputKind& kBlockListKind;
extern const OutputKind& kIlbmKind;
extern const OutputKind& kPngKind;
extern const OutputKind& kSalvagedBlockListKind;
extern const OutputKind& kSalvagedPngKind;
// The kind --format calls format, or nullptr.
const OutputKind* kindOfFormat(const std::string& format);
// The kind an output's name ends in (a suffix alone is no output), or nullptr.
const OutputKind* kindOfName(const std::string& name);
// The name without the kind's suffix.
std::string stemOf(const std::string& name, const OutputKind& kind);

// Every batch's working directory in TARGET starts so; so does the pages'
// lock. The walk never enters such a name, the pages never show one.
constexpr char kWorkPrefix[] = ".quorbex-batch-work.";
bool isWorkDirectoryName(const std::string& name);

// The name of every index page in its directory, and the prefix of a page
// being written.
constexpr char kIndexPageName[] = "index.html";
constexpr char kIndexPageTemporaryPrefix[] = ".quorbex-index-page.";
bool isIndexPageTemporaryName(const std::string& name);

// 1234567 as "1,234,567", as the console and the pages show figures.
std::string grouped(std::size_t number);
