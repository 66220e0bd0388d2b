// An index page as a model in memory, and its HTML: a pure function of the
// model, so that what a page says and how it says it are tested without a
// file. The model is made from what a directory holds (page_model.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct BlockLabels {
    bool counted = false;  // the count line was read
    std::size_t blockCount = 0;
    std::vector<std::string> labels;  // the first kShownLabels, as raw bytes
};

// A name X with a whole X.png or X.lbm beside it; names are raw bytes.
struct Picture {
    std::string stem;
    bool png = false;
    bool lbm = false;
    bool blockList = false;
    BlockLabels blocks;
};

struct ShownFolder {
    std::string name;
    std::size_t pictures;  // in it and below it
    bool readWhole;        // else it is linked all the same, as what it holds is not known
};

struct PageModel {
    std::string title;              // TARGET's name, raw bytes
    std::vector<std::string> path;  // the directory's names from TARGET down; empty for TARGET itself
    std::vector<ShownFolder> folders;
    std::vector<Picture> pictures;
};

// More labels than this make a page long without telling more; the block list has them all.
constexpr std::size_t kShownLabels = 64;

// The whole page, beginning with kIndexPageMarker.
std::string pageHtml(const PageModel& model);
