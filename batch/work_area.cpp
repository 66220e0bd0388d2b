// The batch's place in TARGET: the other batches there, its working directory
// .quorbex-batch-work.HOST.BOOT.PID.START with its mark and one slot directory
// per conversion, and the removal of working directories whose batch is gone.
//
// The working directory is private (mode 0700) and the batch's mark in it,
// batch.lock, is made first and locked (flock) for as long as the batch runs.
// Nothing else proves a leftover: a directory is removed only when it and its
// mark are private files of this user and the mark's lock is free, whatever
// its name says of host, boot or pid.
//
// A working directory is emptied through its own descriptor, and only of the
// names a batch puts there; then it is removed by name with AT_REMOVEDIR,
// which cannot remove a directory swapped in under that name that holds anything.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "conversion_outcome.h"
#include "file_steps.h"

namespace {

// The mark that only a batch makes in its working directory, and the lock it
// holds on it; made under the second name, locked, then renamed.
const char kMarkName[] = "batch.lock";
const char kNewMarkName[] = "batch.lock.new";

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "host";
    std::string host = name;
    for (char& c : host) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '/' || byte <= 0x20 || byte >= 0x7F) c = '_';
    }
    return host.empty() ? "host" : host.substr(0, 64);
}

// Twelve hex digits of this boot's id; a reboot ends every batch.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id, digits;
    std::getline(in, id);
    for (char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() < 12) digits += c;
    }
    return digits.empty() ? "0" : digits;
}

// The start time of a process in clock ticks since boot, "" when it is gone.
// With the pid it names one process, also after the pid was used again.
std::string startTimeOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return "";
    std::size_t end = line.rfind(')');
    if (end == std::string::npos) return "";
    std::size_t at = end + 2;
    for (int field = 3; field < 22 && at != std::string::npos; ++field) {
        at = line.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) return "";
    return line.substr(at, line.find(' ', at) - at);
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

enum class Owner { Unknown, Gone, Running };

// The user's own, mode 0700, as the batch's own working directory is (or, on
// a file system that keeps no modes, such as FAT, whatever it gives that one).
bool isPrivate(const struct stat& status, const struct stat& own) {
    return status.st_uid == own.st_uid && (status.st_mode & 07777) == (own.st_mode & 07777);
}

// Whose working directory the one open as work is. Only a batch of this user
// can have made its mark, a private file in a private directory, and a live
// batch holds the mark's lock, on whatever host it runs: a lock taken here
// proves its batch gone, and stays held (in mark) until its leftovers go.
// What TARGET's file system gives a batch's own working directory and mark.
struct OwnModes {
    struct stat work;
    struct stat mark;
};

Owner ownerOf(const OwnModes& own, int work, int& mark) {
    mark = -1;
    struct stat status;
    if (fstat(work, &status) != 0 || !S_ISDIR(status.st_mode) || !isPrivate(status, own.work)) {
        return Owner::Unknown;
    }
    // Open for writing: NFS locks only such a descriptor.
    int file = openat(work, kMarkName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return Owner::Unknown;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        !isPrivate(status, own.mark)) {
        close(file);
        return Owner::Unknown;
    }
    if (flock(file, LOCK_EX | LOCK_NB) == 0) {
        mark = file;
        return Owner::Gone;
    }
    int error = errno;
    close(file);
    return error == EWOULDBLOCK ? Owner::Running : Owner::Unknown;
}

// The pid in a working directory's name, for the message.
std::string pidInName(const std::string& name) {
    std::size_t last = name.rfind('.');
    std::size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
    std::string pid = before == std::string::npos ? "" : name.substr(before + 1, last - before - 1);
    return allDigits(pid) ? pid : "?";
}

// Removes what a batch puts in a slot, then the slot.
void emptySlot(int work, const char* slotName) {
    int slot = openDirectoryBelow(work, slotName);
    if (slot < 0) return;
    removeSlotFiles(slot);
    close(slot);
    unlinkat(work, slotName, AT_REMOVEDIR);
}

// Empties the working directory open as work, its mark open as mark last,
// then removes name from TARGET; false, with errno, when anything stays. The
// mark is closed before it is removed: FUSE keeps a removed file that is
// still open under a name of its own.
bool removeWorkDirectory(int target, int work, int& mark, const std::string& name) {
    std::vector<std::string> names;
    listDirectory(work, names);
    for (const std::string& slot : names) {
        if (allDigits(slot)) emptySlot(work, slot.c_str());
    }
    if (mark >= 0) close(mark);
    mark = -1;
    unlinkat(work, kMarkName, 0);
    unlinkat(work, kNewMarkName, 0);
    return unlinkat(target, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the working directories of this user's batches that are gone;
// returns the pid of one that runs over TARGET, or "".
std::string lookAtOtherBatches(const Options& options, const Roots& roots, const WorkArea& area, const OwnModes& own) {
    std::vector<std::string> names;
    listDirectory(roots.target, names);
    std::string running;
    std::size_t removed = 0;
    for (const std::string& name : names) {
        if (!isWorkDirectoryName(name) || name == area.name) continue;
        int work = openDirectoryBelow(roots.target, name.c_str());
        if (work < 0) continue;
        int mark = -1;
        Owner owner = ownerOf(own, work, mark);
        if (owner == Owner::Running) running = pidInName(name);
        if (owner == Owner::Gone && removeWorkDirectory(roots.target, work, mark, name)) ++removed;
        if (mark >= 0) close(mark);
        close(work);
    }
    if (removed > 0) {
        say("quorbex-batch: removed %s working %s left in '%s' by batches that no longer run\n",
            grouped(removed).c_str(), removed == 1 ? "directory" : "directories", shownName(options.target).c_str());
    }
    return running;
}

// The mark, locked before it has its name, so that no batch ever sees it unlocked while this one runs.
bool makeMark(WorkArea& area) {
    area.lock = openat(area.fd, kNewMarkName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (area.lock < 0) return false;
    if (flock(area.lock, LOCK_EX | LOCK_NB) != 0) return false;
    return renameat(area.fd, kNewMarkName, area.fd, kMarkName) == 0;
}

// The name with its letters' case turned round is found, though the
// directory holds no such name: the file system folds case. (Inode numbers
// cannot tell: FUSE gives each name looked up a number of its own.)
bool foldsCase(int directory, const char* existingName) {
    std::string flipped = existingName;
    for (char& c : flipped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    struct stat status;
    if (flipped == existingName || fstatat(directory, flipped.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    std::vector<std::string> names;
    listDirectory(directory, names);
    return !std::binary_search(names.begin(), names.end(), flipped);
}

// Without a working directory of its own, a dry run asks TARGET's file system
// about a name that is there already.
bool letterCaseOfDryRun(int target) {
    std::vector<std::string> names;
    if (target < 0 || !listDirectory(target, names)) return false;
    for (const std::string& name : names) {
        if (foldLetterCase(name) != name || name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
            return foldsCase(target, name.c_str());
        }
    }
    return false;
}

}  // namespace

void removeSlotFiles(int slotDirectory) {
    for (const OutputKind& kind : kOutputKinds) unlinkat(slotDirectory, kind.slotName, 0);
    unlinkat(slotDirectory, kScratchName, 0);
}

WorkArea prepareWorkArea(const Options& options, const Roots& roots) {
    WorkArea area;
    if (options.dryRun) {
        area.targetFoldsCase = letterCaseOfDryRun(roots.target);
        area.ready = true;
        return area;
    }
    // Host, boot, pid and start time only keep the names of batches apart; the mark tells which run.
    area.name = kWorkPrefix + hostName() + "." + bootId() + "." + std::to_string(getpid()) + "." +
                startTimeOf(std::to_string(getpid()));
    auto fail = [&](const char* what) {
        say("quorbex-batch: cannot make %s in '%s': %s\n", what, shownName(options.target).c_str(),
            std::strerror(errno));
        return area;
    };
    if (mkdirat(roots.target, area.name.c_str(), 0700) != 0) {
        area.name.clear();
        return fail("a working directory");
    }
    area.fd = openDirectoryBelow(roots.target, area.name.c_str());
    OwnModes own;
    if (area.fd < 0 || !makeMark(area) || fstat(area.fd, &own.work) != 0 || fstat(area.lock, &own.mark) != 0) {
        return fail("a working directory");
    }
    // Made first, so that others are judged by what this file system gives a batch's own.
    // Shards share TARGET; two batches without them would convert the same
    // files twice over, so the second one refuses.
    std::string running = lookAtOtherBatches(options, roots, area, own);
    if (!running.empty() && options.shards == 1) {
        say("quorbex-batch: another batch (process %s) is converting into '%s'; wait for it to end, "
            "or give each batch its own --shard\n",
            running.c_str(), shownName(options.target).c_str());
        return area;
    }
    area.slots.resize(static_cast<std::size_t>(options.jobs));
    for (std::size_t i = 0; i < area.slots.size(); ++i) {
        std::string name = std::to_string(i);
        SlotPlace& slot = area.slots[i];
        if (mkdirat(area.fd, name.c_str(), 0700) != 0) return fail("a working directory");
        slot.directory = openDirectoryBelow(area.fd, name.c_str());
        // In memory: a full TARGET must not take quorbex's message with it.
        slot.errors = memfd_create("quorbex-errors", MFD_CLOEXEC);
        if (slot.directory < 0 || slot.errors < 0) return fail("a working directory");
    }
    area.targetFoldsCase = foldsCase(roots.target, area.name.c_str());
    area.ready = true;
    return area;
}

void removeWorkArea(const Options& options, const Roots& roots, WorkArea& work) {
    if (work.fd < 0) return;
    for (SlotPlace& slot : work.slots) {
        if (slot.directory >= 0) close(slot.directory);
        if (slot.errors >= 0) close(slot.errors);
        slot.directory = slot.errors = -1;
    }
    // A batch that looks at TARGET meanwhile may find the mark free and remove the rest itself.
    if (!removeWorkDirectory(roots.target, work.fd, work.lock, work.name) && errno != ENOENT) {
        say("quorbex-batch: cannot remove the working directory '%s/%s': %s\n", shownName(options.target).c_str(),
            shownName(work.name).c_str(), std::strerror(errno));
    }
    close(work.fd);
    work.fd = -1;
}
