// Temporary files beside the output, by the directory's descriptor.
#include "temporary_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kNameTries = 100;
constexpr int kRandomLetters = 12;

// Names only need to differ from those that are there; O_EXCL does the rest.
std::string randomName() {
    static std::atomic<std::uint64_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed = (std::uint64_t{static_cast<std::uint32_t>(getpid())} << 32) ^
                         static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                         (++counter * 0x9E3779B97F4A7C15u);
    // splitmix64's finaliser spreads every bit of the seed over the name.
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9u;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBu;
    seed ^= seed >> 31;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = kTemporaryFilePrefix;
    for (int i = 0; i < kRandomLetters; ++i) {
        name += kLetters[seed % 36];
        seed /= 36;
    }
    return name;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool createTemporaryFile(int directory, TemporaryFile& file, std::string& failure) {
    file.directory = directory;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        std::string name = randomName();
        int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.fd = fd;
            file.name = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    failure = std::strerror(errno);
    return false;
}

bool placeTemporaryFile(TemporaryFile& file, const std::string& finalName, std::string& failure) {
    if (!isPlainName(finalName)) {
        failure = "not a file name";
        discardTemporaryFile(file);
        return false;
    }
    // A write that fails late (NFS, a quota) is told only by close.
    int closed = close(file.fd);
    file.fd = -1;
    if (closed != 0 || renameat(file.directory, file.name.c_str(), file.directory, finalName.c_str()) != 0) {
        failure = std::strerror(errno);
        discardTemporaryFile(file);
        return false;
    }
    file.name.clear();
    return true;
}

void discardTemporaryFile(TemporaryFile& file) {
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    // Unchecked: the caller reports the failure that brought it here, not this one.
    if (!file.name.empty()) unlinkat(file.directory, file.name.c_str(), 0);
    file.name.clear();
}
