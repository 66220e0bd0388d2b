// Temporary files beside the output, by the directory's descriptor. Where
// the file system has O_TMPFILE the file has no name until it is complete,
// so that nothing can be left of it; elsewhere it has one from the start,
// which the stop signals remove.
#include "temporary_file.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kNameTries = 100;
constexpr int kRandomLetters = 12;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The one temporary file that has a name, as the stop signals' handler may
// read it: a directory of -1 is none.
volatile std::sig_atomic_t namedDirectory = -1;
char namedFile[kLongestTemporaryPrefix + kRandomLetters + 1];

// Names only need to differ from those that are there; O_EXCL does the rest.
std::string randomName(const char* prefix) {
    static std::uint64_t counter = 0;
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seed = (std::uint64_t{static_cast<std::uint32_t>(getpid())} << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
               ++counter;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = prefix;
    for (int i = 0; i < kRandomLetters; ++i) {
        name += kLetters[seed % 36];
        seed /= 36;
    }
    return name;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Held while a name is made, changed or removed together with its record, so
// that no handler sees the one without the other.
sigset_t holdStopSignals() {
    sigset_t stop;
    sigset_t before;
    sigemptyset(&stop);
    for (int signal : kStopSignals) sigaddset(&stop, signal);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    return before;
}

void releaseStopSignals(const sigset_t& before) { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

void recordName(int directory, const std::string& name) {
    std::memcpy(namedFile, name.c_str(), name.size() + 1);
    namedDirectory = directory;
}

void removeNamedFileAndStop(int signal) {
    int directory = namedDirectory;
    if (directory >= 0) unlinkat(directory, namedFile, 0);
    // SA_RESETHAND has put the default action back; it ends the process once this returns.
    raise(signal);
}

#ifdef O_TMPFILE
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// linkat needs /proc to give a file without a name its first one, unless the
// process may link any open file.
bool canBeLinked(int fd) {
    struct stat status;
    return fstatat(AT_FDCWD, procPath(fd).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Linux cannot link over a name, so the file is linked beside it first.
bool linkBesideAndRename(const std::string& source, int directory, const std::string& finalName,
                         const char* prefix) {
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = randomName(prefix);
        if (linkat(AT_FDCWD, source.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (renameat(directory, name.c_str(), directory, finalName.c_str()) == 0) return true;
        int error = errno;
        unlinkat(directory, name.c_str(), 0);
        errno = error;
        return false;
    }
    return false;
}

bool linkIntoPlace(TemporaryFile& file, const std::string& finalName, std::string& failure, Placing placing) {
    // A write that fails late (NFS, FUSE) is told by a close; this file must
    // stay open to be linked, so a duplicate is closed.
    int duplicate = dup(file.fd);
    bool flushed = duplicate >= 0 && close(duplicate) == 0;
    std::string source = procPath(file.fd);
    // Blocked until the name beside is gone again; only SIGKILL comes through.
    sigset_t before = holdStopSignals();
    bool placed = flushed && (linkat(AT_FDCWD, source.c_str(), file.directory, finalName.c_str(),
                                     AT_SYMLINK_FOLLOW) == 0 ||
                              (errno == EEXIST && placing == Placing::Replace &&
                               linkBesideAndRename(source, file.directory, finalName, file.prefix.c_str())));
    int error = errno;
    releaseStopSignals(before);
    if (!placed) {
        failure = std::strerror(error);
        discardTemporaryFile(file);
        return false;
    }
    // Its data went out with the duplicate's close; this close has nothing left to tell.
    close(file.fd);
    file.fd = -1;
    return true;
}
#endif

}  // namespace

bool createTemporaryFile(int directory, TemporaryFile& file, std::string& failure, const char* prefix,
                         mode_t mode) {
    file.directory = directory;
    file.prefix = prefix;
    if (file.prefix.size() > kLongestTemporaryPrefix || file.prefix.find('/') != std::string::npos) {
        failure = std::strerror(EINVAL);
        return false;
    }
#ifdef O_TMPFILE
    int unnamed = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (unnamed >= 0 && canBeLinked(unnamed)) {
        file.fd = unnamed;
        return true;
    }
    if (unnamed >= 0) close(unnamed);
#endif
    sigset_t before = holdStopSignals();
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = randomName(prefix);
        int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            file.fd = fd;
            file.name = name;
            recordName(directory, name);
            releaseStopSignals(before);
            return true;
        }
        if (errno != EEXIST) break;
    }
    failure = std::strerror(errno);
    releaseStopSignals(before);
    return false;
}

// Some file systems know no RENAME_NOREPLACE; there the look and the rename are two steps.
static int renameKeeping(int directory, const char* from, const char* to) {
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL) return -1;
    struct stat status;
    if (fstatat(directory, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(directory, from, directory, to);
}

bool placeTemporaryFile(TemporaryFile& file, const std::string& finalName, std::string& failure, Placing placing) {
    if (!isPlainName(finalName)) {
        failure = "not a file name";
        discardTemporaryFile(file);
        return false;
    }
#ifdef O_TMPFILE
    if (file.name.empty()) return linkIntoPlace(file, finalName, failure, placing);
#endif
    // A write that fails late (NFS, a quota) is told only by close.
    int closed = close(file.fd);
    file.fd = -1;
    sigset_t before = holdStopSignals();
    int renamed = -1;
    if (closed == 0) {
        renamed = placing == Placing::Replace
                      ? renameat(file.directory, file.name.c_str(), file.directory, finalName.c_str())
                      : renameKeeping(file.directory, file.name.c_str(), finalName.c_str());
    }
    if (renamed != 0) {
        failure = std::strerror(errno);
        releaseStopSignals(before);
        discardTemporaryFile(file);
        return false;
    }
    namedDirectory = -1;
    releaseStopSignals(before);
    file.name.clear();
    return true;
}

void discardTemporaryFile(TemporaryFile& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    if (file.name.empty()) return;
    sigset_t before = holdStopSignals();
    // Unchecked: the caller reports the failure that brought it here, not this one.
    unlinkat(file.directory, file.name.c_str(), 0);
    namedDirectory = -1;
    releaseStopSignals(before);
    file.name.clear();
}

void removeTemporaryFileOnStop() {
    for (int signal : kStopSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = removeNamedFileAndStop;
        sigemptyset(&action.sa_mask);
        for (int other : kStopSignals) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
}
