// What a directory below TARGET holds, as the pages see it: its
// subdirectories and the files that make pictures, then the pictures
// themselves, each whole as the batch's up-to-date rule checks it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "page_html.h"

struct PictureFiles {
    bool png = false;  // a regular file; its header is looked at when the page is made
    bool lbm = false;
    bool blockList = false;
};

struct Subdirectory {
    std::string name;
    dev_t device;
    ino_t inode;
};

struct Listing {
    std::map<std::string, PictureFiles> byStem;  // sorted by bytes
    std::vector<Subdirectory> subdirectories;    // sorted by bytes
};

// Lists the directory open as directory; false, with the reason in error,
// when not every entry could be looked at. A page left behind half-written
// by a batch that died is removed: only a batch writes such names, and it
// does so under the lock the caller holds.
bool listPictureFiles(int directory, Listing& listing, std::string& error);
// The pictures of the listing, by their stems' bytes.
std::vector<Picture> readPictures(int directory, const Listing& listing);
