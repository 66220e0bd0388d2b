// A page's model from what a directory below TARGET holds, as the pages see
// it (its subdirectories and the files that make pictures, then the pictures
// themselves, each whole as the batch's up-to-date rule checks it), and from
// what the run found in the folder of SOURCE the directory mirrors.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "index_pages.h"
#include "page_html.h"

struct PictureFiles {
    bool png = false;  // a regular file; its header is looked at when the page is made
    bool lbm = false;
    bool blockList = false;
    bool salvagedPng = false;  // X.salvaged.png
    bool salvagedBlockList = false;
};

struct Listing {
    std::map<std::string, PictureFiles> byStem;
};

// The longest file shown as a text; a longer one is listed by its name.
constexpr std::size_t kLongestShownText = 4096;
// At most kLongestShownText bytes, none of them NUL or a control byte but
// TAB, LF, FF and CR, and the DOS end-of-file mark 0x1A only as the last.
bool isShownText(const std::string& bytes);

// Takes one name of the directory open as directory, as fstatat saw it;
// true when it is a directory the pages go into. A page left behind
// half-written by a batch that died is removed: only a batch writes such
// names, and it does so under the lock the caller holds.
bool takeName(int directory, const std::string& name, const struct stat& status, Listing& listing);
// The pictures and the salvaged pictures of the listing into the model.
void readPictures(int directory, const Listing& listing, PageModel& model);
// The run's entries of the folder into the model's lists: a file not
// converted only where the model has no picture of its stem, a short text as
// it reads.
void addRunEntries(const std::vector<RunEntry>& entries, const RunListing& run, PageModel& model);
// Every list of the model in the order the page shows it (name_order.h).
void sortModel(PageModel& model);
