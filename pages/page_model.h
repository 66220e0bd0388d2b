// What a directory below TARGET holds, as the pages see it: its
// subdirectories and the files that make pictures, then the pictures
// themselves, each whole as the batch's up-to-date rule checks it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "page_html.h"

struct PictureFiles {
    bool png = false;  // a regular file; its header is looked at when the page is made
    bool lbm = false;
    bool blockList = false;
};

struct Listing {
    std::map<std::string, PictureFiles> byStem;  // sorted by bytes
};

// Takes one name of the directory open as directory, as fstatat saw it;
// true when it is a directory the pages go into. A page left behind
// half-written by a batch that died is removed: only a batch writes such
// names, and it does so under the lock the caller holds.
bool takeName(int directory, const std::string& name, const struct stat& status, Listing& listing);
// The pictures of the listing, by their stems' bytes.
std::vector<Picture> readPictures(int directory, const Listing& listing);
