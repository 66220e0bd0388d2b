// An index page as a model in memory, and its HTML: a pure function of the
// model, so that what a page says and how it says it are tested without a
// file. The model is made from what a directory holds and what the run found
// in the folder of SOURCE it mirrors (page_model.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct BlockLabels {
    bool counted = false;  // the count line was read
    std::size_t blockCount = 0;
    std::vector<std::string> labels;  // the first kShownLabels, as raw bytes
};

// A name X with a whole X.png or X.lbm beside it, or, salvaged, a whole
// X.salvaged.png; names are raw bytes.
struct Picture {
    std::string stem;
    bool png = false;
    bool lbm = false;
    bool blockList = false;  // X.dbl, or X.salvaged.dbl for a salvaged one
    BlockLabels blocks;
    std::string warning;  // a salvaged picture's Warning line, UTF-8 as its PNG holds it
};

// An entry of the folder in SOURCE that has no picture: a name and why.
struct ListedEntry {
    std::string name;    // raw bytes; a directory's ends in "/"
    std::string detail;  // the reason it failed or clashes; empty for one not converted
};

// A file of the folder that is no digitizer file, or a link, FIFO, device or socket.
struct OtherFile {
    std::string name;
    std::string what;     // "a symbolic link" and the like for what is no regular file, else ""
    bool isText = false;  // then text holds the file's bytes, shown as they read
    std::string text;
};

// What a page lists, counted; a folder's counts are those of all below it.
struct PageCounts {
    std::size_t pictures = 0;
    std::size_t salvaged = 0;
    std::size_t failed = 0;
    std::size_t notConverted = 0;
    std::size_t clashing = 0;
    std::size_t otherFiles = 0;
};

struct ShownFolder {
    std::string name;
    PageCounts below;  // in it and below it
    bool readWhole;    // else it is linked all the same, as what it holds is not known
};

// Each list in the order the page shows it (page_model.h sorts them).
struct PageModel {
    std::string title;              // TARGET's name, raw bytes
    std::vector<std::string> path;  // the directory's names from TARGET down; empty for TARGET itself
    std::vector<ShownFolder> folders;
    std::vector<Picture> pictures;
    std::vector<Picture> salvaged;
    std::vector<ListedEntry> failed;
    std::vector<ListedEntry> notConverted;  // digitizer files this run did not convert, with no picture
    std::vector<ListedEntry> clashing;
    std::vector<OtherFile> otherFiles;
};

// More labels than this make a page long without telling more; the block list has them all.
constexpr std::size_t kShownLabels = 64;

PageCounts countsOf(const PageModel& model);
void addCounts(PageCounts& total, const PageCounts& more);
// "48 pictures", "2 salvaged", "9 failed", "1 not converted", "2 clashing",
// "1 other file": every count but 0, in the order the page lists them,
// between middle dots; "" when all are 0.
std::string countsText(const PageCounts& counts);

// The whole page, beginning with kIndexPageMarker.
std::string pageHtml(const PageModel& model);
