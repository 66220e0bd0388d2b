// The walk: every entry below SOURCE, and the files below TARGET named like
// outputs, by the house's one descriptor walk (descriptor_walk.h): never
// through a link, each directory checked to be the one listed, at most three
// of its descriptors open at a moment.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "descriptor_walk.h"
#include "digitizer.h"
#include "file_steps.h"

namespace {

const char kChanged[] = "changed while it was scanned; not converted";

bool hasSignature(int file) {
    char header[kDigitizerSignatureOffset + kDigitizerSignatureBytes];
    // A file that ends before the signature does gives fewer bytes and so is no digitizer file.
    ssize_t got = preadFull(file, header, sizeof header, 0);
    return got == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header + kDigitizerSignatureOffset, kDigitizerSignature, kDigitizerSignatureBytes) == 0;
}

bool excluded(const Options& options, const std::string& name, const std::string& path) {
    for (const std::string& pattern : options.excludes) {
        // Without FNM_PATHNAME a "*" also matches slashes, so "old*" excludes the path "old/a/b"
        // as well as the name "older".
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0 || fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
    }
    return false;
}

// Directories the walk never enters: the batches' own, and the other tree's root.
bool entersDirectory(const std::string& name, const struct stat& status, const struct stat& otherRoot) {
    return !isWorkDirectoryName(name) && !sameFile(status, otherRoot);
}

// What the callbacks of walkSource share. The last index in directories is the directory whose
// names are being visited: entered adds one and leaving takes it off, so the two must stay paired.
struct SourceWalk {
    Tree& tree;
    std::vector<std::uint32_t> directories;  // the tree's index of each level entered
};

void addEntry(SourceWalk& walk, std::uint32_t directory, const std::string& name, Outcome outcome,
              const std::string& detail, const struct stat* status = nullptr) {
    Entry entry;
    entry.directory = directory;
    entry.name = name;
    entry.outcome = outcome;
    entry.detail = detail;
    // This identity is what openSeenEntry later holds the file against, so an entry that is to be
    // opened again needs a status.
    if (status != nullptr) {
        entry.device = status->st_dev;
        entry.inode = status->st_ino;
    }
    walk.tree.entries.push_back(std::move(entry));
}

// A directory that could not be listed, in the directory that holds it.
void addUnreadable(SourceWalk& walk, std::uint32_t directory, const std::string& name, const std::string& detail) {
    addEntry(walk, directory, name, Outcome::Failed, detail);
    // Makes entryPath end the path with a slash. It relies on addEntry having put the new entry
    // last.
    walk.tree.entries.back().unreadableDirectory = true;
}

// A regular file of SOURCE: a digitizer file or not, by its signature.
void takeSourceFile(SourceWalk& walk, int directory, const std::string& name, const struct stat& status) {
    std::uint32_t parent = walk.directories.back();
    struct stat opened;
    // Checked against the status from the listing, so that a file swapped in under the name
    // meanwhile is reported as changed and not taken for the one listed.
    int file = openSeen(directory, name.c_str(), status, &opened);
    if (file < 0 && !changedSinceSeen(errno)) {
        addEntry(walk, parent, name, Outcome::Failed, cannotBeRead(errno), &status);
        return;
    }
    if (file < 0 || !S_ISREG(opened.st_mode)) {
        addEntry(walk, parent, name, Outcome::Failed, kChanged, &status);
        // Nothing was opened, so there is nothing to close; a file that was opened but is not
        // regular goes on to the close at the end.
        if (file < 0) return;
    } else if (hasSignature(file)) {
        // The status comes from the same descriptor as the signature, so the identity recorded is
        // that of the file whose bytes were read.
        addEntry(walk, parent, name, Outcome::Pending, "", &opened);
        walk.tree.entries.back().digitizer = true;
    } else {
        addEntry(walk, parent, name, Outcome::NotDigitizer, "", &opened);
    }
    close(file);
}

}  // namespace

Tree walkSource(const Options& options, const Roots& roots, Progress& progress) {
    Tree tree;
    SourceWalk source{tree, {}};
    // TARGET inside SOURCE is not walked, unless the two are one.
    struct stat otherRoot = {};
    if (!roots.inPlace && roots.target >= 0) otherRoot = roots.targetRoot;
    DescriptorWalk walk;
    walk.stopRequested = [] { return stopSignal != 0; };
    walk.skip = [&](const std::string& name, const std::string& path) { return excluded(options, name, path); };
    walk.visit = [&](int directory, const std::string& name, const std::string&, const struct stat& status) {
        bool enter = false;
        if (S_ISDIR(status.st_mode)) {
            // A directory gets no entry here. It is recorded in tree.directories once it is
            // entered, or as unreadable when that fails.
            enter = entersDirectory(name, status, otherRoot);
        } else if (S_ISREG(status.st_mode)) {
            takeSourceFile(source, directory, name, status);
        } else {
            // Neither a directory nor a regular file: listed as skipped, with its kind as the
            // detail, and never opened.
            addEntry(source, source.directories.back(), name, Outcome::Skipped, kindName(status.st_mode), &status);
        }
        showScan(progress, tree.entries.size());
        return enter;
    };
    walk.unseen = [&](const std::string& name, const std::string&, int error) {
        addEntry(source, source.directories.back(), name, Outcome::Failed, cannotBeRead(error));
        showScan(progress, tree.entries.size());
    };
    walk.entered = [&](int, const std::string& name, const struct stat& status, std::size_t, int listError) {
        // The first call is for SOURCE itself, which so gets index 0 with parent 0. The climbs in
        // stepsTo and openTreeDirectory end at that 0. A directory "a" below it gets parent 0 and
        // the next free index.
        std::uint32_t parent = source.directories.empty() ? 0 : source.directories.back();
        std::uint32_t index = static_cast<std::uint32_t>(tree.directories.size());
        tree.directories.push_back({parent, name, status.st_dev, status.st_ino});
        source.directories.push_back(index);
        // The level was added all the same, since leaving will take one off. The entry goes under
        // the parent, not under the directory's own new index.
        if (listError != 0) addUnreadable(source, parent, name, cannotBeRead(listError));
    };
    walk.notEntered = [&](const std::string& name, const std::string&, const struct stat&, int error) {
        // The directory was never added to the stack, so its last index is still the parent's.
        // ELOOP is tested first, to give a loop its own message whatever changedSinceSeen makes of
        // that error.
        addUnreadable(source, source.directories.back(), name,
                      error == ELOOP           ? "leads back to a directory above it; not entered"
                      : changedSinceSeen(error) ? kChanged
                                                : cannotBeRead(error));
        showScan(progress, tree.entries.size());
    };
    walk.leaving = [&](int directory, const std::string&, std::size_t depth, bool namesLeft) {
        // The directory moved away while its subdirectories were walked.
        if (directory < 0 && namesLeft && depth > 0) {
            const Directory& moved = tree.directories[source.directories.back()];
            addUnreadable(source, moved.parent, moved.name, kChanged);
        }
        // Last, because the lines above still need this level's index to find the directory's name
        // and parent.
        source.directories.pop_back();
    };
    walkDescriptors(roots.source, walk);
    return tree;
}

void walkTargetOutputs(const Options& options, const Roots& roots, const std::function<void(const TargetFile&)>& take) {
    if (roots.target < 0) return;
    // One hash state for each level entered, the deepest last. For a file in "a/b", that of "a" is
    // made from the root's and that of "b" from that of "a", so no path is hashed again from its
    // start.
    std::vector<DirectoryHashes> hashes;
    DescriptorWalk walk;
    walk.stopRequested = [] { return stopSignal != 0; };
    walk.skip = [&](const std::string& name, const std::string& path) { return excluded(options, name, path); };
    walk.visit = [&](int directory, const std::string& name, const std::string& path, const struct stat& status) {
        if (S_ISDIR(status.st_mode)) return entersDirectory(name, status, roots.sourceRoot);
        // The name is tested before anything is opened, so files that are not named like outputs
        // cost no open.
        if (!S_ISREG(status.st_mode) || kindOfName(name) == nullptr) return false;
        struct stat opened;
        int file = openSeen(directory, name.c_str(), status, &opened);
        // A file that changed or cannot be opened is passed over without a report; take sees only
        // files that are open and checked.
        if (file < 0) return false;
        take(TargetFile{path, hashes.back(), name, file, opened});
        // The descriptor is good only during the call, so take must finish with it before it
        // returns.
        close(file);
        return false;
    };
    walk.entered = [&](int, const std::string& name, const struct stat&, std::size_t, int) {
        // The root starts from an empty state and its name is not hashed. A level is added even
        // when its listing failed, so that the pop in leaving has its match.
        hashes.push_back(hashes.empty() ? DirectoryHashes{} : hashDirectory(hashes.back(), name));
    };
    walk.leaving = [&](int, const std::string&, std::size_t, bool) { hashes.pop_back(); };
    walkDescriptors(roots.target, walk);
}
