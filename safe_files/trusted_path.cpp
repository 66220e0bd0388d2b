// Paths opened one step at a time from "/" or ".", each step with O_PATH and
// O_NOFOLLOW, so that a link is seen as the link it is: its owner is read from
// that very link and its target read through the same descriptor, and no one
// can swap another in between the look and the use.
#include "trusted_path.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// As the kernel counts links on one path.
constexpr int kMostLinks = 40;

// The parts of path in reverse order, the next one last.
void pushParts(const std::string& path, std::vector<std::string>& parts) {
    std::vector<std::string> inOrder;
    // Empty parts are dropped: "a//b/" adds "b", then "a". The last turn sets start past the size,
    // which ends the loop.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) inOrder.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto part = inOrder.rbegin(); part != inOrder.rend(); ++part) parts.push_back(*part);
}

int closeAndFail(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

int openStart(bool absolute) { return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

// A link passes when the user or root owns it, or when its directory belongs to one of them and
// neither group nor others may write there. Another user's link thus passes in root's 0755
// directory but not in a 1777 one, as the sticky bit is not considered.
bool linkIsTrusted(const struct stat& link, const struct stat& directory, uid_t user) {
    if (link.st_uid == user || link.st_uid == 0) return true;
    bool ownerTrusted = directory.st_uid == user || directory.st_uid == 0;
    return ownerTrusted && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openTrustedDirectory(const std::string& path, bool create, int flags, std::string& refusedLink) {
    refusedLink.clear();
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<std::string> parts;
    pushParts(path, parts);
    int current = openStart(path[0] == '/');
    std::string spelled = path[0] == '/' ? "/" : "";
    int links = 0;
    while (current >= 0 && !parts.empty()) {
        const std::string part = parts.back();
        parts.pop_back();
        if (part == ".") continue;
        int next = openat(current, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing part is made, and never "..". EEXIST means someone else made it first;
        // the new open below then examines whatever is there.
        if (next < 0 && errno == ENOENT && create && part != "..") {
            if (mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) return closeAndFail(current, errno);
            next = openat(current, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        struct stat status;
        if (next < 0 || fstat(next, &status) != 0) return closeAndFail(current, errno);
        if (S_ISDIR(status.st_mode)) {
            // The step down is finished: next takes over as current, and the old one is closed so
            // that descriptors do not pile up with depth.
            close(current);
            current = next;
            spelled += part + "/";
            continue;
        }
        if (!S_ISLNK(status.st_mode)) {
            close(next);
            return closeAndFail(current, ENOTDIR);
        }
        struct stat holder;
        if (fstat(current, &holder) != 0) {
            close(next);
            return closeAndFail(current, errno);
        }
        // Checked before the target is read, against the directory that holds the link;
        // refusedLink is set only on this refusal.
        if (!linkIsTrusted(status, holder, geteuid())) {
            close(next);
            refusedLink = spelled + part;
            return closeAndFail(current, EPERM);
        }
        char target[PATH_MAX];
        // The empty name makes readlinkat read the link that next itself refers to, so the name is
        // not looked up again.
        ssize_t length = readlinkat(next, "", target, sizeof target);
        close(next);
        if (length < 0) return closeAndFail(current, errno);
        // A target that fills the whole buffer may have been cut short, so it is refused rather
        // than followed.
        if (length == 0 || static_cast<std::size_t>(length) >= sizeof target) return closeAndFail(current, ENOENT);
        // The count runs over the whole path, nested links included: the 40th link is followed,
        // the 41st gives ELOOP.
        if (++links > kMostLinks) return closeAndFail(current, ELOOP);
        std::string to(target, static_cast<std::size_t>(length));
        // The target's parts go on top of those still waiting. With "y" left and a target of
        // "p/q", the walk takes p, q, then y.
        pushParts(to, parts);
        // A relative target goes on from the directory holding the link, which is still current;
        // an absolute one starts again from the root.
        if (to[0] == '/') {
            close(current);
            current = openStart(true);
            spelled = "/";
        }
    }
    if (current < 0 || (flags & O_PATH) != 0) return current;
    // An O_PATH descriptor cannot be read or listed, so the directory is opened again through "."
    // with the caller's flags, without walking the path a second time.
    int opened = openat(current, ".", flags | O_DIRECTORY | O_CLOEXEC);
    int error = errno;
    close(current);
    errno = error;
    return opened;
}

int openTrustedParent(const std::string& path, int flags, std::string& name, std::string& refusedLink) {
    refusedLink.clear();
    std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A trailing slash leaves an empty name, so "a/" is refused with EISDIR.
    if (name.empty() || name == "." || name == "..") {
        errno = path.empty() ? ENOENT : EISDIR;
        return -1;
    }
    // "c" gives ".", "/c" gives "/", and "a/b/c" gives "a/b". The name itself is not opened here,
    // so it may be missing or a link.
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return openTrustedDirectory(directory, false, flags, refusedLink);
}
