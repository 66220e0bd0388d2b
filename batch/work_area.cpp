// The batch's place in TARGET: the other batches there, its working directory
// .quorbex-batch-work.HOST.BOOT.PID.START with one slot directory per
// conversion, and the removal of working directories whose batch is gone.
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "console.h"

namespace {

const char kWorkPrefix[] = ".quorbex-batch-work.";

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

bool allDigits(const std::string& text, bool hex = false) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return false;
    }
    return true;
}

enum class Owner { Unknown, Gone, Running };

// Whose working directory a name is: a batch of this host that runs or is
// gone; a batch of another host (or a name of no batch) cannot be checked.
Owner ownerOf(const std::string& name, const std::string& host, const std::string& boot, std::string& pid) {
    std::string rest = name.substr(sizeof kWorkPrefix - 1);
    std::string fields[3];  // start, pid, boot: the host may hold dots itself
    for (std::string& field : fields) {
        std::size_t dot = rest.rfind('.');
        if (dot == std::string::npos) return Owner::Unknown;
        field = rest.substr(dot + 1);
        rest.erase(dot);
    }
    if (rest != host || !allDigits(fields[0]) || !allDigits(fields[1]) || !allDigits(fields[2], true)) return Owner::Unknown;
    pid = fields[1];
    return fields[2] != boot || startTimeOf(fields[1]) != fields[0] ? Owner::Gone : Owner::Running;
}

// Removes what a batch puts in a slot, then the slot.
void emptySlot(int work, const char* slotName) {
    int slot = openDirectoryBelow(work, slotName);
    if (slot < 0) return;
    for (std::size_t i = 0; i < kOutputKindCount; ++i) unlinkat(slot, kOutputKinds[i].slotName, 0);
    unlinkat(slot, kScratchName, 0);
    close(slot);
    unlinkat(work, slotName, AT_REMOVEDIR);
}

// Empties the working directory open as work, then removes name from TARGET;
// false, with errno, when anything stays.
bool removeWorkDirectory(int target, int work, const std::string& name) {
    std::vector<std::string> names;
    listDirectory(work, names);
    for (const std::string& slot : names) {
        if (allDigits(slot)) emptySlot(work, slot.c_str());
    }
    return unlinkat(target, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the working directories of gone batches of this host; returns the
// pid of a batch of this host that runs over TARGET, or "".
std::string lookAtOtherBatches(Batch& batch, const std::string& host, const std::string& boot) {
    std::vector<std::string> names;
    listDirectory(batch.targetFd, names);
    std::string running;
    for (const std::string& name : names) {
        if (!isWorkDirectoryName(name.c_str())) continue;
        std::string pid;
        Owner owner = ownerOf(name, host, boot, pid);
        if (owner == Owner::Running) running = pid;
        if (owner != Owner::Gone) continue;
        int work = openDirectoryBelow(batch.targetFd, name.c_str());
        if (work < 0) continue;
        struct stat status;
        if (fstat(work, &status) == 0 && status.st_uid == geteuid() &&
            removeWorkDirectory(batch.targetFd, work, name)) {
            ++batch.leftoversRemoved;
        }
        close(work);
    }
    if (batch.leftoversRemoved > 0) {
        say("quorbex-batch: removed %s working %s left in '%s' by batches that no longer run\n",
            grouped(batch.leftoversRemoved).c_str(), batch.leftoversRemoved == 1 ? "directory" : "directories",
            shownName(batch.options.target).c_str());
    }
    return running;
}

}  // namespace

bool isWorkDirectoryName(const char* name) { return std::strncmp(name, kWorkPrefix, sizeof kWorkPrefix - 1) == 0; }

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

bool prepareWorkArea(Batch& batch) {
    std::string host = hostName();
    std::string boot = bootId();
    // Shards share TARGET; two batches without them would convert the same
    // files twice over, so the second one refuses.
    std::string running = lookAtOtherBatches(batch, host, boot);
    if (!running.empty() && batch.options.shards == 1) {
        say("quorbex-batch: another batch (process %s) is converting into '%s'; wait for it to end, "
            "or give each batch its own --shard\n",
            running.c_str(), shownName(batch.options.target).c_str());
        return false;
    }
    batch.workName = kWorkPrefix + host + "." + boot + "." + std::to_string(getpid()) + "." +
                     startTimeOf(std::to_string(getpid()));
    auto fail = [&](const char* what) {
        say("quorbex-batch: cannot make %s in '%s': %s\n", what, shownName(batch.options.target).c_str(),
            std::strerror(errno));
        return false;
    };
    if (mkdirat(batch.targetFd, batch.workName.c_str(), 0700) != 0) return fail("a working directory");
    batch.workFd = openDirectoryBelow(batch.targetFd, batch.workName.c_str());
    if (batch.workFd < 0) return fail("a working directory");
    batch.slots.resize(static_cast<std::size_t>(batch.options.jobs));
    for (std::size_t i = 0; i < batch.slots.size(); ++i) {
        std::string name = std::to_string(i);
        Slot& slot = batch.slots[i];
        if (mkdirat(batch.workFd, name.c_str(), 0700) != 0) return fail("a working directory");
        slot.directory = openDirectoryBelow(batch.workFd, name.c_str());
        // In memory: a full TARGET must not take quorbex's message with it.
        slot.errors = memfd_create("quorbex-errors", MFD_CLOEXEC);
        if (slot.directory < 0 || slot.errors < 0) return fail("a working directory");
    }
    batch.targetFoldsCase = foldsCase(batch.targetFd, batch.workName.c_str());
    return true;
}

void removeWorkArea(Batch& batch) {
    if (batch.workFd < 0) return;
    for (Slot& slot : batch.slots) {
        if (slot.directory >= 0) close(slot.directory);
        if (slot.errors >= 0) close(slot.errors);
        slot.directory = slot.errors = -1;
    }
    if (!removeWorkDirectory(batch.targetFd, batch.workFd, batch.workName)) {
        say("quorbex-batch: cannot remove the working directory '%s/%s': %s\n", shownName(batch.options.target).c_str(),
            shownName(batch.workName).c_str(), std::strerror(errno));
    }
    close(batch.workFd);
    batch.workFd = -1;
}
