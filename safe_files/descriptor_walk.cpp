#include "descriptor_walk.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "file_steps.h"

namespace {

struct Level {
    std::string name;  // in the level above; "" for the root
    dev_t device;
    ino_t inode;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t pathLength;  // of the path before this level's own part
};

struct Walking {
    int root;
    const DescriptorWalk& walk;
    std::vector<Level> levels;
    std::string path;  // of the current directory, "" or ending in "/"
    int current = -1;
    int reopenError = 0;  // why current is -1
};

bool isAbove(const Walking& walking, const struct stat& status) {
    for (const Level& level : walking.levels) {
        if (level.device == status.st_dev && level.inode == status.st_ino) return true;
    }
    return false;
}

// Opens the deepest level anew from the root, every step checked.
int reopen(const Walking& walking) {
    int current = openat(walking.root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 1; i < walking.levels.size() && current >= 0; ++i) {
        const Level& expected = walking.levels[i];
        int next = openSeenDirectory(current, expected.name.c_str(), expected.device, expected.inode);
        close(current);
        current = next;
    }
    return current;
}

void enter(Walking& walking, int directory, const std::string& name, const struct stat& status) {
    Level level;
    level.name = name;
    level.device = status.st_dev;
    level.inode = status.st_ino;
    level.pathLength = walking.path.size();
    int listError = listDirectory(directory, level.names) ? 0 : errno;
    if (walking.current >= 0) close(walking.current);
    walking.current = directory;
    if (!name.empty()) walking.path += name + "/";
    walking.levels.push_back(std::move(level));
    if (walking.walk.entered) walking.walk.entered(directory, name, status, walking.levels.size() - 1, listError);
}

// Into the directory name of the current one, as it was seen.
void descend(Walking& walking, const std::string& name, const struct stat& status) {
    const std::string path = walking.path + name;
    int error = 0;
    int below = -1;
    if (isAbove(walking, status)) {
        error = ELOOP;
    } else {
        below = openSeenDirectory(walking.current, name.c_str(), status);
        // A name that holds no directory any more (a link, a file) holds another one.
        if (below < 0) error = errno == ELOOP || errno == ENOTDIR ? ESTALE : errno;
    }
    if (below < 0) {
        if (walking.walk.notEntered) walking.walk.notEntered(name, path, status, error);
        return;
    }
    enter(walking, below, name, status);
}

// Back to the parent of the current directory, through "..", or from the root
// when ".." is no longer the directory the walk came from.
void ascend(Walking& walking) {
    Level& level = walking.levels.back();
    if (walking.walk.leaving) {
        if (walking.current < 0) errno = walking.reopenError;
        walking.walk.leaving(walking.current, walking.path, walking.levels.size() - 1, level.next < level.names.size());
    }
    std::size_t pathLength = level.pathLength;
    walking.levels.pop_back();
    if (walking.levels.empty()) return;
    const Level& expected = walking.levels.back();
    int parent = walking.current >= 0 ? openat(walking.current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    struct stat status;
    if (parent >= 0 && (fstat(parent, &status) != 0 || status.st_dev != expected.device || status.st_ino != expected.inode)) {
        close(parent);
        parent = -1;
    }
    if (parent < 0) parent = reopen(walking);
    int error = errno;
    if (walking.current >= 0) close(walking.current);
    walking.current = parent;
    walking.reopenError = error;
    walking.path.resize(pathLength);
}

void step(Walking& walking) {
    Level& level = walking.levels.back();
    const std::string name = level.names[level.next++];
    const std::string path = walking.path + name;
    if (walking.walk.skip && walking.walk.skip(name, path)) return;
    struct stat status;
    if (fstatat(walking.current, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && walking.walk.unseen) walking.walk.unseen(name, path, errno);
        return;
    }
    bool wanted = walking.walk.visit && walking.walk.visit(walking.current, name, path, status);
    if (wanted && S_ISDIR(status.st_mode)) descend(walking, name, status);
}

}  // namespace

bool walkDescriptors(int root, const DescriptorWalk& walk) {
    Walking walking{root, walk, {}, "", -1, 0};
    int top = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (top < 0 || fstat(top, &status) != 0) {
        int error = errno;
        if (top >= 0) close(top);
        errno = error;
        return false;
    }
    enter(walking, top, "", status);
    while (!walking.levels.empty()) {
        if (walk.stopRequested && walk.stopRequested()) break;
        Level& level = walking.levels.back();
        // A directory that moved away while those below it were walked has no names left to walk.
        if (level.next == level.names.size() || walking.current < 0) {
            ascend(walking);
            continue;
        }
        step(walking);
    }
    if (walking.current >= 0) close(walking.current);
    return true;
}
