// Paths below SOURCE and TARGET, opened one directory at a time from the
// root's descriptor with O_NOFOLLOW, so that a link anywhere on the way, also
// one planted after the walk, is never followed.
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"

namespace {

// Few are kept open: the walk's order keeps neighbours together.
constexpr std::size_t kOpenSourceDirectories = 8;

// The directories from just below the root down to directory, deepest first.
std::vector<std::uint32_t> stepsTo(const Tree& tree, std::uint32_t directory) {
    std::vector<std::uint32_t> steps;
    // Index 0 is the root, so the climb ends there and the root itself is left out: if directory 5
    // lies in 2 and 2 lies in the root, the result is {5, 2}. For the root it is empty.
    for (std::uint32_t at = directory; at != 0; at = tree.directories[at].parent) steps.push_back(at);
    return steps;
}

}  // namespace

std::string directoryPath(const Tree& tree, std::uint32_t directory) {
    std::vector<std::uint32_t> steps = stepsTo(tree, directory);
    std::string path;
    // Read backwards, since stepsTo gives the deepest first. Each name brings its own slash, so a
    // file name can be appended as it is, also below the root, where the path is "".
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) path += tree.directories[*step].name + "/";
    return path;
}

std::string entryPath(const Tree& tree, const Entry& entry) {
    std::string path = directoryPath(tree, entry.directory) + entry.name;
    // The slash marks a directory in messages. Only an entry with an empty name directly below the
    // root has an empty path, and it becomes "./".
    if (entry.unreadableDirectory) path += path.empty() ? "./" : "/";
    return path;
}

OpenDirectories::~OpenDirectories() {
    // The root's descriptor is never in this list, so it stays open for its owner.
    for (const auto& directory : open) close(directory.second);
}

// The descriptor returned belongs to kept, or is root itself: the caller must not close it, and a
// later call with the same kept may. On failure the result is -1 with errno set.
int openTreeDirectory(int root, const Tree& tree, std::uint32_t directory, OpenDirectories& kept) {
    if (directory == 0) return root;
    auto& open = kept.open;
    std::uint32_t start = 0;
    int startFd = root;
    // The nearest directory on the way that is open already.
    std::vector<std::uint32_t> steps;
    for (std::uint32_t at = directory; at != 0; at = tree.directories[at].parent) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].first != at) continue;
            if (at == directory) {
                std::pair<std::uint32_t, int> found = open[i];
                // Moved to the back, so that the front is the one asked for longest ago, which is
                // the one closed when the list is full.
                open.erase(open.begin() + static_cast<long>(i));
                open.push_back(found);
                return found.second;
            }
            // Never 0 inside this loop, so a start other than 0 also tells the outer loop that an
            // open ancestor was found.
            start = at;
            startFd = open[i].second;
            break;
        }
        if (start != 0) break;
        steps.push_back(at);
    }
    int current = startFd;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const Directory& expected = tree.directories[*step];
        int next = openSeenDirectory(current, expected.name.c_str(), expected.device, expected.inode);
        // Saved because close may change errno. The descriptor started from is not closed here: it
        // belongs to kept or to the caller.
        int error = errno;
        if (current != startFd) close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    // Only now, after the descent: the front may be the very descriptor it started from.
    if (open.size() >= kOpenSourceDirectories) {
        close(open.front().second);
        open.erase(open.begin());
    }
    open.emplace_back(directory, current);
    return current;
}

int openSeenEntry(int source, const Tree& tree, const Entry& entry, OpenDirectories& kept, struct stat& status,
                  std::string& why) {
    int directory = openTreeDirectory(source, tree, entry.directory, kept);
    // When the directory could not be opened, errno is still the one openTreeDirectory left, so
    // the test below serves both failures.
    int input = directory < 0 ? -1 : openSeen(directory, entry.name.c_str(), entry.device, entry.inode, &status);
    if (input < 0 && !changedSinceSeen(errno)) {
        why = cannotBeRead(errno);
        return -1;
    }
    if (input < 0 || !S_ISREG(status.st_mode)) {
        if (input >= 0) close(input);
        why = "changed since the scan; not converted";
        return -1;
    }
    // This descriptor is the caller's to close, unlike that of its directory, which stays with
    // kept.
    return input;
}

int openTargetDirectory(int target, const Tree& tree, std::uint32_t directory, bool create, std::string& why,
                        int& error) {
    error = 0;
    if (target < 0) {
        error = ENOENT;
        return -1;
    }
    std::vector<std::uint32_t> steps = stepsTo(tree, directory);
    // A copy, so that the loop can close each level it leaves and the caller can close the result,
    // even when that is TARGET itself.
    int current = dup(target);
    if (current < 0) {
        error = errno;
        why = cannotBePlaced("", error);
        return -1;
    }
    std::string path;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const char* name = tree.directories[*step].name.c_str();
        path += name;
        int next = openDirectoryBelow(current, name);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is no failure: another batch may have made the directory since the look
            // above. The open that follows decides whether it can be used.
            if (mkdirat(current, name, 0777) != 0 && errno != EEXIST) {
                error = errno;
                why = cannotBePlaced(path, error);
                close(current);
                return -1;
            }
            next = openDirectoryBelow(current, name);
        }
        if (next < 0) {
            error = errno;
            struct stat status;
            // Something that is not a directory holds the name, so the message says what it is,
            // and error becomes EEXIST whatever the open reported.
            if (error != ENOENT && fstatat(current, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
                why = inTheWay(path, status.st_mode);
                error = EEXIST;
            } else {
                why = cannotBePlaced(path, error);
            }
            close(current);
            return -1;
        }
        close(current);
        current = next;
        path += "/";
    }
    return current;
}
