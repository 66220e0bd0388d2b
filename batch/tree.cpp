// Paths below SOURCE and TARGET, opened one directory at a time from the
// root's descriptor with O_NOFOLLOW, so that a link anywhere on the way, also
// one planted after the walk, is never followed.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"

namespace {

// Few are kept open: the walk's order keeps neighbours together.
constexpr std::size_t kOpenSourceDirectories = 8;

// The directories from just below the root down to directory, deepest first.
std::vector<std::uint32_t> stepsTo(const Tree& tree, std::uint32_t directory, std::uint32_t stopAt) {
    std::vector<std::uint32_t> steps;
    for (std::uint32_t at = directory; at != 0 && at != stopAt; at = tree.directories[at].parent) steps.push_back(at);
    return steps;
}

}  // namespace

std::string directoryPath(const Tree& tree, std::uint32_t directory) {
    std::vector<std::uint32_t> steps = stepsTo(tree, directory, 0);
    std::string path;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) path += tree.directories[*step].name + "/";
    return path;
}

std::string entryPath(const Tree& tree, const Entry& entry) {
    std::string path = directoryPath(tree, entry.directory) + entry.name;
    if (entry.unreadableDirectory) path += path.empty() ? "./" : "/";
    return path;
}

const char* kindName(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file";
}

int openSourceDirectory(Batch& batch, std::uint32_t directory) {
    if (directory == 0) return batch.sourceFd;
    auto& open = batch.sourceDirectories;
    std::uint32_t start = 0;
    int startFd = batch.sourceFd;
    // The nearest directory on the way that is open already.
    std::vector<std::uint32_t> steps;
    for (std::uint32_t at = directory; at != 0; at = batch.source.directories[at].parent) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].first != at) continue;
            if (at == directory) {
                std::pair<std::uint32_t, int> found = open[i];
                open.erase(open.begin() + static_cast<long>(i));
                open.push_back(found);
                return found.second;
            }
            start = at;
            startFd = open[i].second;
            break;
        }
        if (start != 0) break;
        steps.push_back(at);
    }
    int current = startFd;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const Directory& expected = batch.source.directories[*step];
        int next = openDirectoryBelow(current, expected.name.c_str());
        int error = errno;
        if (current != startFd) close(current);
        if (next < 0) {
            errno = error;
            return -1;
        }
        struct stat status;
        if (fstat(next, &status) != 0 || status.st_dev != expected.device || status.st_ino != expected.inode) {
            close(next);
            errno = ESTALE;
            return -1;
        }
        current = next;
    }
    if (open.size() >= kOpenSourceDirectories) {
        close(open.front().second);
        open.erase(open.begin());
    }
    open.emplace_back(directory, current);
    return current;
}

void forgetSourceDirectories(Batch& batch) {
    for (const auto& directory : batch.sourceDirectories) close(directory.second);
    batch.sourceDirectories.clear();
}

int openTargetDirectory(Batch& batch, std::uint32_t directory, bool create, std::string& why, int& error) {
    error = 0;
    if (batch.targetFd < 0) {
        error = ENOENT;
        return -1;
    }
    std::vector<std::uint32_t> steps = stepsTo(batch.source, directory, 0);
    int current = dup(batch.targetFd);
    if (current < 0) {
        error = errno;
        why = std::string("cannot be placed in the target: ") + std::strerror(error);
        return -1;
    }
    std::string path;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const char* name = batch.source.directories[*step].name.c_str();
        path += name;
        int next = openDirectoryBelow(current, name);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(current, name, 0777) != 0 && errno != EEXIST) {
                error = errno;
                why = "cannot be placed in the target: " + path + ": " + std::strerror(error);
                close(current);
                return -1;
            }
            next = openDirectoryBelow(current, name);
        }
        if (next < 0) {
            error = errno;
            struct stat status;
            if (error != ENOENT && fstatat(current, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
                why = "in the way: " + path + " in the target is " + kindName(status.st_mode);
                error = EEXIST;
            } else {
                why = "cannot be placed in the target: " + path + ": " + std::strerror(error);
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
