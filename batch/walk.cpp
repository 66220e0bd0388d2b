// The walk: every entry below SOURCE, and the files below TARGET named like
// outputs. One directory is open at a time; the walk goes back up through
// "..", checked against the device and inode it saw on the way down, so a tree
// thousands of levels deep needs no descriptor per level, and what it keeps
// per level is that level's name and its listing.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"
#include "digitizer.h"

namespace {

enum class WalkOf { Source, Target };

struct Level {
    std::uint32_t directory;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t pathLength;  // of the path before this level's own part
};

struct Walk {
    const Options& options;
    Tree& tree;
    WalkOf of;
    int root;
    struct stat skip;  // the other tree's root, when it lies in this one
    Progress* progress;  // the source's walk shows how far it got
    const std::function<void(const TargetFile&)>* takeTarget;
    std::vector<DirectoryHashes> hashes;  // of TARGET's directories, for its files' names
    std::vector<Level> levels;
    std::string path;  // of the current directory, "" or ending in "/"
    int current = -1;
};

bool hasSignature(int file) {
    char header[kDigitizerSignatureOffset + kDigitizerSignatureBytes];
    ssize_t got = preadFull(file, header, sizeof header, 0);
    return got == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header + kDigitizerSignatureOffset, kDigitizerSignature, kDigitizerSignatureBytes) == 0;
}

bool excluded(const Options& options, const std::string& name, const std::string& path) {
    for (const std::string& pattern : options.excludes) {
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0 || fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
    }
    return false;
}


void addEntry(Walk& walk, std::uint32_t directory, const std::string& name, Outcome outcome,
              const std::string& detail, const struct stat* status = nullptr) {
    Entry entry;
    entry.directory = directory;
    entry.name = name;
    entry.outcome = outcome;
    entry.detail = detail;
    if (status != nullptr) {
        entry.device = status->st_dev;
        entry.inode = status->st_ino;
    }
    walk.tree.entries.push_back(std::move(entry));
}

// A directory of the current one that could not be listed.
void addUnreadable(Walk& walk, const std::string& name, int error) {
    addEntry(walk, walk.levels.back().directory, name, Outcome::Failed,
             error == ESTALE ? "changed while it was scanned; not converted"
                             : std::string("cannot be read: ") + std::strerror(error));
    walk.tree.entries.back().unreadableDirectory = true;
}

// A regular file of SOURCE: a digitizer file or not, by its signature.
void takeSourceFile(Walk& walk, const std::string& name, const struct stat& status) {
    std::uint32_t directory = walk.levels.back().directory;
    int file = openSeen(walk.current, name.c_str(), status);
    if (file < 0 && errno != ESTALE) {
        addEntry(walk, directory, name, Outcome::Failed, std::string("cannot be read: ") + std::strerror(errno), &status);
        return;
    }
    struct stat opened;
    if (file < 0 || fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        addEntry(walk, directory, name, Outcome::Failed, "changed while it was scanned; not converted", &status);
        if (file < 0) return;
    } else if (hasSignature(file)) {
        addEntry(walk, directory, name, Outcome::Pending, "", &opened);
        walk.tree.entries.back().digitizer = true;
    } else {
        addEntry(walk, directory, name, Outcome::NotDigitizer, "", &opened);
    }
    close(file);
}

// A file of TARGET named like an output, for the caller to judge.
void takeTargetFile(Walk& walk, const std::string& name) {
    int file = openat(walk.current, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (file < 0) return;
    if (fstat(file, &status) == 0) {
        (*walk.takeTarget)(TargetFile{walk.path + name, walk.hashes[walk.levels.back().directory], name, file, status});
    }
    close(file);
}

// Into the directory name of the current one, as the walk saw it.
void descend(Walk& walk, const std::string& name, const struct stat& status) {
    int below = openSeenDirectory(walk.current, name.c_str(), status);
    struct stat opened;
    if (below >= 0 && fstat(below, &opened) != 0) {
        close(below);
        below = -1;
    }
    if (below < 0) {
        if (walk.of == WalkOf::Source) addUnreadable(walk, name, errno);
        return;
    }
    Level level;
    level.directory = static_cast<std::uint32_t>(walk.tree.directories.size());
    level.pathLength = walk.path.size();
    Directory directory{walk.levels.back().directory, name, opened.st_dev, opened.st_ino};
    if (walk.of == WalkOf::Target) walk.hashes.push_back(hashDirectory(walk.hashes[directory.parent], name));
    walk.tree.directories.push_back(std::move(directory));
    if (!listDirectory(below, level.names) && walk.of == WalkOf::Source) addUnreadable(walk, name, errno);
    close(walk.current);
    walk.current = below;
    walk.path += name + "/";
    walk.levels.push_back(std::move(level));
}

// Opens the directory anew from the root, every step checked.
int reopen(Walk& walk, std::uint32_t directory) {
    std::vector<std::uint32_t> steps;
    for (std::uint32_t at = directory; at != 0; at = walk.tree.directories[at].parent) steps.push_back(at);
    int current = openat(walk.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto step = steps.rbegin(); step != steps.rend() && current >= 0; ++step) {
        const Directory& expected = walk.tree.directories[*step];
        int next = openDirectoryBelow(current, expected.name.c_str());
        close(current);
        struct stat status;
        if (next >= 0 && (fstat(next, &status) != 0 || status.st_dev != expected.device || status.st_ino != expected.inode)) {
            close(next);
            next = -1;
        }
        current = next;
    }
    return current;
}

// Back to the parent of the current directory, through "..", or from the root
// when ".." is no longer the directory the walk came from.
void ascend(Walk& walk) {
    std::size_t pathLength = walk.levels.back().pathLength;
    walk.levels.pop_back();
    if (walk.levels.empty()) return;
    const Directory& expected = walk.tree.directories[walk.levels.back().directory];
    int parent = walk.current >= 0 ? openat(walk.current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat status;
    if (parent >= 0 && (fstat(parent, &status) != 0 || status.st_dev != expected.device || status.st_ino != expected.inode)) {
        close(parent);
        parent = -1;
    }
    if (parent < 0) parent = reopen(walk, walk.levels.back().directory);
    if (walk.current >= 0) close(walk.current);
    walk.current = parent;
    walk.path.resize(pathLength);
}

void step(Walk& walk) {
    Level& level = walk.levels.back();
    if (walk.current < 0) {
        // The directory moved away while its subdirectories were walked.
        if (walk.of == WalkOf::Source && level.directory != 0) {
            const Directory& moved = walk.tree.directories[level.directory];
            addEntry(walk, moved.parent, moved.name, Outcome::Failed, "changed while it was scanned; not converted");
            walk.tree.entries.back().unreadableDirectory = true;
        }
        level.next = level.names.size();
        return;
    }
    const std::string name = level.names[level.next++];
    if (excluded(walk.options, name, walk.path + name)) return;
    struct stat status;
    if (fstatat(walk.current, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (walk.of == WalkOf::Source && errno != ENOENT) {
            addEntry(walk, level.directory, name, Outcome::Failed, std::string("cannot be read: ") + std::strerror(errno));
        }
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        bool otherRoot = status.st_dev == walk.skip.st_dev && status.st_ino == walk.skip.st_ino;
        if (!isWorkDirectoryName(name) && !otherRoot) descend(walk, name, status);
    } else if (walk.of == WalkOf::Target) {
        if (S_ISREG(status.st_mode) && kindOfName(name) != nullptr) takeTargetFile(walk, name);
    } else if (S_ISREG(status.st_mode)) {
        takeSourceFile(walk, name, status);
    } else {
        addEntry(walk, level.directory, name, Outcome::Skipped, kindName(status.st_mode), &status);
    }
}

void walkTree(Walk& walk) {
    walk.current = openat(walk.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (walk.current < 0 || fstat(walk.current, &status) != 0) return;
    walk.tree.directories.push_back({0, "", status.st_dev, status.st_ino});
    walk.hashes.push_back(DirectoryHashes{});
    Level top;
    top.directory = 0;
    top.pathLength = 0;
    bool listed = listDirectory(walk.current, top.names);
    int error = errno;
    walk.levels.push_back(std::move(top));
    if (!listed && walk.of == WalkOf::Source) {
        addEntry(walk, 0, "", Outcome::Failed, std::string("cannot be read: ") + std::strerror(error));
        walk.tree.entries.back().unreadableDirectory = true;
    }
    while (!walk.levels.empty() && stopSignal == 0) {
        if (walk.levels.back().next == walk.levels.back().names.size()) {
            ascend(walk);
            continue;
        }
        step(walk);
        if (walk.progress != nullptr) showScan(*walk.progress, walk.tree.entries.size());
    }
    if (walk.current >= 0) close(walk.current);
}

}  // namespace

Tree walkSource(const Options& options, const Roots& roots, Progress& progress) {
    Tree tree;
    Walk walk{options, tree, WalkOf::Source, roots.source, roots.targetRoot, &progress, nullptr, {}, {}, "", -1};
    if (roots.inPlace || roots.target < 0) walk.skip = {};
    walkTree(walk);
    return tree;
}

void walkTargetOutputs(const Options& options, const Roots& roots, const std::function<void(const TargetFile&)>& take) {
    if (roots.target < 0) return;
    Tree outputs;
    Walk walk{options, outputs, WalkOf::Target, roots.target, roots.sourceRoot, nullptr, &take, {}, {}, "", -1};
    walkTree(walk);
}
