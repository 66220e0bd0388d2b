// The one walk of a tree by directory descriptors, for the batch's SOURCE and
// TARGET and for the index pages: never through a link, each directory
// entered only when it is the one whose name was listed, and any depth in a
// bounded number of descriptors. fts and nftw cannot check a directory's
// identity at each step; this walk does.
//
// At most three descriptors are open at a moment: the directory the walk is
// in, the one it enters or goes back to, and a copy of it while it is listed. The walk goes back up through "..", checked
// against the device and inode it saw on the way down, or, when ".." is no
// longer that directory, from the root again, every step checked; what it
// keeps per level is that level's name, identity and listing.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <sys/stat.h>

struct DescriptorWalk {
    // Looked at before each step; true ends the walk where it is.
    std::function<bool()> stopRequested;
    // True leaves a name alone before it is even looked at.
    std::function<bool(const std::string& name, const std::string& path)> skip;
    // A name of the directory open as directory (the deepest entered), with
    // what fstatat saw; for a directory, true enters it. path is the name's
    // path from the root ("a/b/name").
    std::function<bool(int directory, const std::string& name, const std::string& path, const struct stat& status)>
        visit;
    // A name that fstatat could not look at (one gone since the listing is no loss and not told).
    std::function<void(const std::string& name, const std::string& path, int error)> unseen;
    // A directory entered, open as directory, its name ("" for the root) and
    // identity as they were seen, at depth (the root at 0); listError is 0,
    // or the errno of a listing that failed part-way (what was read is walked
    // all the same).
    std::function<void(int directory, const std::string& name, const struct stat& status, std::size_t depth,
                       int listError)>
        entered;
    // A directory visit asked to enter that could not be: ESTALE when its
    // name now holds another one (a link or a file too), ELOOP when it is
    // one of those above it.
    std::function<void(const std::string& name, const std::string& path, const struct stat& status, int error)>
        notEntered;
    // Every name of the deepest directory done: directory is its descriptor,
    // or -1 when it could not be opened again after a directory below it,
    // errno telling why (namesLeft tells whether names of it were left
    // unwalked so).
    std::function<void(int directory, const std::string& path, std::size_t depth, bool namesLeft)> leaving;
};

// Walks the tree below root (a directory descriptor, not closed), depth
// first, each directory's names in byte order. Any callback may be empty.
// False when the root itself could not be opened or looked at, with errno.
bool walkDescriptors(int root, const DescriptorWalk& walk);
