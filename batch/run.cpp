// The run: for each file of the plan, in order, a look at what its output
// names hold, then quorbex in a free slot, N at a time.
//
// quorbex gets the input as descriptor 3 and the name "/dev/fd/3", and writes
// its outputs as "p.lbm" and "p.dbl" in its slot, with its scratch file beside
// them; its standard error goes to a file in memory, so that a full TARGET
// cannot take the reason with it. With png among the formats, the slot's PNG
// maker then makes "p.png" beside them (png_output.cpp), and the slot stays
// taken until it is done. Each conversion and each maker is a process group
// of its own that dies with the batch (PR_SET_PDEATHSIG), and a stop kills
// the group, as does a conversion's deadline (--timeout), which counts from
// quorbex's start to its PNG's end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch.h"
#include "run.h"

namespace {

const char kInputName[] = "/dev/fd/3";
const char kOutputStem[] = "p";
// What a child writes to its standard error when it cannot exec quorbex.
const char kCannotStart[] = "quorbex-batch: cannot start quorbex: errno ";

enum class Taken { Started, Finished, Retry };

std::size_t runningCount(const Batch& batch) {
    std::size_t running = 0;
    for (const Slot& slot : batch.slots) running += slot.pid > 0 || slot.makingPng;
    return running;
}

void finishEntry(Outcome outcome, Entry& entry, const std::string& detail) {
    entry.outcome = outcome;
    entry.detail = detail;
}

// Async-signal-safe: the errno in decimal behind the marker, on descriptor 2.
[[noreturn]] void cannotStart(int error) {
    char text[sizeof kCannotStart + 12];
    std::size_t length = sizeof kCannotStart - 1;
    std::memcpy(text, kCannotStart, length);
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error > 0 && count < 11);
    while (count > 0) text[length++] = digits[--count];
    text[length++] = '\n';
    ssize_t ignored = write(2, text, length);  // nobody else to tell
    (void)ignored;
    _exit(127);
}

[[noreturn]] void execQuorbex(const Batch& batch, const Slot& slot, int input, pid_t parent) {
    restoreSignalsForChild();
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (input == 3) {
        fcntl(3, F_SETFD, 0);
    } else if (dup2(input, 3) < 0) {
        cannotStart(errno);
    }
    if (dup2(batch.nullFd, 0) < 0 || dup2(batch.nullFd, 1) < 0 || dup2(slot.errors, 2) < 0) cannotStart(errno);
    if (fchdir(slot.directory) != 0) cannotStart(errno);
    const char* arguments[6];
    int count = 0;
    arguments[count++] = batch.options.quorbex.c_str();
    arguments[count++] = "/y";
    if (batch.options.noBlockList) arguments[count++] = "/d";
    arguments[count++] = "--";
    arguments[count++] = kInputName;
    arguments[count++] = kOutputStem;
    const char* argv[7];
    for (int i = 0; i < count; ++i) argv[i] = arguments[i];
    argv[count] = nullptr;
    execv(argv[0], const_cast<char* const*>(argv));
    cannotStart(errno);
}

Taken startConversion(Batch& batch, Slot& slot, std::uint32_t index, int input, const struct stat& status) {
    Entry& entry = batch.source.entries[index];
    // The child's descriptor 2 shares this offset.
    if (ftruncate(slot.errors, 0) != 0 || lseek(slot.errors, 0, SEEK_SET) != 0) {
        failEntry(batch, entry, std::string("quorbex could not be started: ") + std::strerror(errno));
        return Taken::Finished;
    }
    slot.stamp[0] = status.st_atim;
    slot.stamp[1] = status.st_mtim;
    // A stop that comes after this last look waits until the child exists,
    // and then stops it like every other.
    holdStopSignals();
    if (stopSignal != 0) {
        releaseStopSignals();
        finishEntry(Outcome::NotConverted, entry, "stopped");
        return Taken::Finished;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) execQuorbex(batch, slot, input, parent);
    int error = errno;
    if (pid > 0) setpgid(pid, pid);
    releaseStopSignals();
    if (pid < 0) {
        if (error == EAGAIN && runningCount(batch) > 0) return Taken::Retry;
        failEntry(batch, entry, std::string("quorbex could not be started: ") + std::strerror(error));
        return Taken::Finished;
    }
    slot.pid = pid;
    slot.stopped = false;
    slot.timedOut = false;
    slot.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(batch.options.timeout);
    slot.entry = index;
    return Taken::Started;
}

// Opens the input as the walk saw it, looks at its output names and, unless
// there is nothing to do, starts quorbex in the slot.
Taken takeNext(Batch& batch, Slot* slot, std::uint32_t index) {
    Entry& entry = batch.source.entries[index];
    int directory = openSourceDirectory(batch, entry.directory);
    int input = directory < 0 ? -1 : openSeen(directory, entry.name.c_str(), entry.device, entry.inode);
    struct stat status;
    if (input < 0 && errno != ESTALE && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        failEntry(batch, entry, std::string("cannot be read: ") + std::strerror(errno));
        return Taken::Finished;
    }
    if (input < 0 || fstat(input, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (input >= 0) close(input);
        failEntry(batch, entry, "changed since the scan; not converted");
        return Taken::Finished;
    }
    std::string why;
    int error = 0;
    Found found = inspectOutputs(batch, entry, status, why, error);
    Taken taken = Taken::Finished;
    if (found == Found::UpToDate) {
        finishEntry(Outcome::UpToDate, entry, outputPath(batch, entry, *batch.options.outputs.back()));
    } else if (found == Found::Clash) {
        entry.tellsClash = true;
        finishEntry(Outcome::Clash, entry, why);
    } else if (found == Found::InTheWay) {
        failEntry(batch, entry, why, error);
    } else if (slot == nullptr) {
        finishEntry(Outcome::Convert, entry, outputPath(batch, entry, *batch.options.outputs.back()));
    } else {
        taken = startConversion(batch, *slot, index, input, status);
    }
    close(input);
    return taken;
}

std::string errorText(int file) {
    struct stat status;
    if (fstat(file, &status) != 0) return "";
    off_t start = status.st_size > 65536 ? status.st_size - 65536 : 0;
    std::string text(static_cast<std::size_t>(status.st_size - start), '\0');
    ssize_t got = preadFull(file, &text[0], text.size(), start);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

void replaceQuoted(std::string& text, const std::string& name, const std::string& by) {
    const std::string quoted = "'" + name + "'";
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + by.size() + 2)) {
        text.replace(at, quoted.size(), "'" + by + "'");
    }
}

std::string tookTooLong(const Batch& batch) { return "took longer than " + std::to_string(batch.options.timeout) + " s"; }

// quorbex's last message, with the user's names in place of the slot's.
std::string quorbexReason(const Batch& batch, const Entry& entry, const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        at = end + 1;
    }
    // Every run begins with the two banner lines.
    std::string reason;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (!lines[i].empty()) reason = lines[i];
    }
    replaceQuoted(reason, kInputName, entryPath(batch.source, entry));
    for (std::size_t i = 0; i < kOutputKindCount; ++i) {
        replaceQuoted(reason, kOutputKinds[i].slotName, outputPath(batch, entry, kOutputKinds[i]));
    }
    return reason;
}

// The PNG made here, and the outputs placed.
void makePngHere(Batch& batch, Slot& slot) {
    Entry& entry = batch.source.entries[slot.entry];
    std::string why;
    int error = 0;
    if (makeSlotPng(slot.directory, outputPath(batch, entry, kPngKind), why, error)) {
        placeOutputs(batch, slot);
    } else {
        failEntry(batch, entry, why, error);
    }
}

// After quorbex: the PNG asked of the slot's maker (true), or, without one,
// made here and the outputs placed.
bool startPng(Batch& batch, Slot& slot) {
    if (stopSignal != 0) {
        finishEntry(Outcome::NotConverted, batch.source.entries[slot.entry], "stopped");
        return false;
    }
    slot.pid = -1;
    if (askForPng(batch, slot)) return true;
    makePngHere(batch, slot);
    return false;
}

void clearSlot(Slot& slot) {
    for (std::size_t i = 0; i < kOutputKindCount; ++i) unlinkat(slot.directory, kOutputKinds[i].slotName, 0);
    unlinkat(slot.directory, kScratchName, 0);
    slot.pid = -1;
}

// False when the slot stays taken, for the PNG.
bool finishQuorbex(Batch& batch, Slot& slot, int status) {
    Entry& entry = batch.source.entries[slot.entry];
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string text = errorText(slot.errors);
    if (slot.stopped) {
        finishEntry(Outcome::NotConverted, entry, "stopped");
    } else if (slot.timedOut) {
        failEntry(batch, entry, tookTooLong(batch));
    } else if (code == kExitSuccess || code == kExitScratchNotRemoved) {
        // 255: the outputs are whole; only the scratch file stayed, in the slot.
        if (!asksFor(batch.options, "png")) {
            placeOutputs(batch, slot);
        } else if (startPng(batch, slot)) {
            return false;
        }
    } else if (code == 127 && text.rfind(kCannotStart, 0) == 0) {
        int error = std::atoi(text.c_str() + sizeof kCannotStart - 1);
        failEntry(batch, entry, std::string("quorbex could not be started: ") + std::strerror(error));
    } else if (WIFSIGNALED(status)) {
        failEntry(batch, entry, "quorbex was ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
        std::string reason = quorbexReason(batch, entry, text);
        if (reason.empty()) reason = "quorbex ended with status " + std::to_string(code);
        failEntry(batch, entry, reason, reason == "Disk full." ? ENOSPC : 0);
    }
    return true;
}

void freeSlotOf(Batch& batch, Slot& slot) {
    if (batch.source.entries[slot.entry].outcome == Outcome::Failed) ++batch.failedSoFar;
    ++batch.workDone;
    clearSlot(slot);
}

// The PNGs the makers made are placed, unless a stop came meanwhile.
void finishPngs(Batch& batch) {
    for (const PngResult& result : takePngResults(batch)) {
        Slot& slot = batch.slots[result.slot];
        Entry& entry = batch.source.entries[slot.entry];
        slot.makingPng = false;
        if (slot.stopped) {
            finishEntry(Outcome::NotConverted, entry, "stopped");
        } else if (result.made) {
            placeOutputs(batch, slot);
        } else {
            failEntry(batch, entry, result.why, result.error);
        }
        freeSlotOf(batch, slot);
        showProgress(batch);
    }
}

// A maker ended: by the batch's stop, or killed by something else, which
// is said once and leaves its PNGs to be made here.
void pngMakerEnded(Batch& batch, Slot& slot, pid_t pid, int status) {
    forgetPngMaker(slot);
    slot.noPngMaker = true;
    if (stopSignal == 0 && !batch.pngMakerLossTold) {
        endProgress();
        std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                              : "ended with status " + std::to_string(WEXITSTATUS(status));
        say("quorbex-batch: a PNG maker (process %ld) %s; the batch makes those PNGs itself\n", static_cast<long>(pid),
            how.c_str());
        batch.pngMakerLossTold = true;
    }
    if (!slot.makingPng) return;
    slot.makingPng = false;
    if (slot.stopped) {
        finishEntry(Outcome::NotConverted, batch.source.entries[slot.entry], "stopped");
    } else {
        unlinkat(slot.directory, kPngKind.slotName, 0);
        makePngHere(batch, slot);
    }
    freeSlotOf(batch, slot);
}

void reapChildren(Batch& batch) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (Slot& slot : batch.slots) {
            if (slot.pid == pid) {
                if (finishQuorbex(batch, slot, status)) freeSlotOf(batch, slot);
                showProgress(batch);
                break;
            }
            if (isPngMaker(slot, pid)) {
                pngMakerEnded(batch, slot, pid, status);
                break;
            }
        }
    }
}

void stopChildren(Batch& batch) {
    for (Slot& slot : batch.slots) {
        if ((slot.pid > 0 || slot.makingPng) && !slot.stopped) {
            if (slot.pid > 0) kill(-slot.pid, SIGKILL);
            slot.stopped = true;
        }
    }
    stopPngMakers(batch);
}

// A conversion past its deadline has its processes killed and fails; a PNG
// maker killed so is forgotten at once, so that its end is no loss to tell,
// and the slot's next PNG gets a maker of its own.
void endLateConversions(Batch& batch) {
    if (batch.options.timeout == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (Slot& slot : batch.slots) {
        if ((slot.pid < 0 && !slot.makingPng) || slot.stopped || slot.timedOut || now < slot.deadline) continue;
        slot.timedOut = true;
        if (slot.pid > 0) {
            kill(-slot.pid, SIGKILL);  // reaped as any conversion, and failed then
            continue;
        }
        kill(-slot.pngMaker, SIGKILL);
        forgetPngMaker(slot);
        slot.makingPng = false;
        failEntry(batch, batch.source.entries[slot.entry], tookTooLong(batch));
        freeSlotOf(batch, slot);
    }
}

Slot* freeSlot(Batch& batch) {
    for (Slot& slot : batch.slots) {
        if (slot.pid < 0 && !slot.makingPng) return &slot;
    }
    return nullptr;
}

}  // namespace

void failEntry(Batch& batch, Entry& entry, const std::string& reason, int error) {
    entry.outcome = Outcome::Failed;
    entry.detail = reason;
    if (error == ENOSPC || error == EDQUOT) batch.targetFull = true;
}

void runConversions(Batch& batch) {
    std::size_t next = 0;
    for (;;) {
        // Nothing new after a stop or once TARGET is full; the look at the
        // flag comes before every file, also those up to date.
        while (stopSignal == 0 && !batch.targetFull && next < batch.work.size()) {
            Slot* slot = batch.options.dryRun ? nullptr : freeSlot(batch);
            if (slot == nullptr && !batch.options.dryRun) break;
            Taken taken = takeNext(batch, slot, batch.work[next++]);
            if (taken == Taken::Retry) {
                --next;
                break;
            }
            if (taken == Taken::Finished) {
                ++batch.workDone;
                if (batch.source.entries[batch.work[next - 1]].outcome == Outcome::Failed) ++batch.failedSoFar;
                showProgress(batch);
            }
        }
        if (stopSignal != 0) stopChildren(batch);
        if (runningCount(batch) == 0) break;
        struct pollfd wake[2] = {{wakeDescriptor(), POLLIN, 0}, {batch.pngResults[0], POLLIN, 0}};
        poll(wake, 2, 100);
        drainWake();
        // Answers first: a maker that answered and then ended is no loss.
        finishPngs(batch);
        reapChildren(batch);
        endLateConversions(batch);
        showProgress(batch);
    }
    endPngMakers(batch);
    for (; next < batch.work.size(); ++next) {
        Entry& entry = batch.source.entries[batch.work[next]];
        if (entry.outcome == Outcome::Pending) entry.outcome = Outcome::NotConverted;
        entry.detail = stopSignal != 0 ? "stopped" : "the target is full";
    }
}
