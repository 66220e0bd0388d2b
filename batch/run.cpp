// The run: for each file of the plan, in order, a look at what its output
// names hold, then quorbex in a free slot, N at a time.
//
// quorbex gets the input as descriptor 3 and the name "/dev/fd/3", and writes
// its outputs as "p.lbm" and "p.dbl" in its slot, with its scratch file beside
// them; its standard error goes to a file in memory, so that a full TARGET
// cannot take the reason with it. With png among the formats, the slot's PNG
// maker then makes "p.png" beside them (png_output.cpp), and the slot stays
// taken until it is done. With --salvage, a file quorbex refuses for a cut, a
// failed read or a colour conflict is salvaged in the same slot by a child of
// the batch (salvage_output.cpp) and its salvaged outputs placed instead.
// Each conversion, salvage and maker is a process group of its own that dies
// with the batch (PR_SET_PDEATHSIG), and a stop kills the group, as does a
// conversion's deadline (--timeout), which counts from quorbex's start to its
// PNG's or its salvage's end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch.h"
#include "conversion_outcome.h"
#include "file_steps.h"

namespace {

const char kOutputStem[] = "p";
// What a child writes to its standard error when it cannot exec quorbex.
const char kCannotStart[] = "quorbex-batch: cannot start quorbex: errno ";

enum class Taken { Started, Finished, Retry };

std::size_t runningCount(const Run& run) {
    std::size_t running = 0;
    for (const RunSlot& slot : run.slots) running += slot.pid > 0 || slot.makingPng;
    return running;
}

std::size_t slotIndex(const Run& run, const RunSlot& slot) { return static_cast<std::size_t>(&slot - run.slots.data()); }

const SlotPlace& placeOf(const Run& run, const RunSlot& slot) { return run.work.slots[slotIndex(run, slot)]; }

void finishEntry(Run& run, std::uint32_t index, Outcome outcome, const std::string& detail) {
    Fate& fate = run.tally.fates[index];
    fate.outcome = outcome;
    fate.detail = detail;
}

// A failure of the entry; ENOSPC and EDQUOT also mark TARGET full.
void failEntry(Run& run, std::uint32_t index, const std::string& reason, int error = 0) {
    finishEntry(run, index, Outcome::Failed, reason);
    if (error == ENOSPC || error == EDQUOT) run.tally.targetFull = true;
}

void showRunProgress(Run& run, bool force = false) {
    showProgress(run.progress, run.workDone, run.plan.work.size(), run.failedSoFar, force);
}

std::string lastOutputPath(const Run& run, std::uint32_t index) {
    return outputPath(run.options, run.tree, run.tree.entries[index], *run.options.outputs.back());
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

// The child's life, from forkBatchChild on.
[[noreturn]] void execQuorbex(const Run& run, const SlotPlace& place, int input) {
    if (input == 3) {
        fcntl(3, F_SETFD, 0);
    } else if (dup2(input, 3) < 0) {
        cannotStart(errno);
    }
    if (dup2(run.roots.null, 0) < 0 || dup2(run.roots.null, 1) < 0 || dup2(place.errors, 2) < 0) cannotStart(errno);
    if (fchdir(place.directory) != 0) cannotStart(errno);
    const char* arguments[6];
    int count = 0;
    arguments[count++] = run.options.quorbex.c_str();
    arguments[count++] = "/y";
    if (run.options.noBlockList) arguments[count++] = "/d";
    arguments[count++] = "--";
    arguments[count++] = kSlotInputName;
    arguments[count++] = kOutputStem;
    const char* argv[7];
    for (int i = 0; i < count; ++i) argv[i] = arguments[i];
    argv[count] = nullptr;
    execv(argv[0], const_cast<char* const*>(argv));
    cannotStart(errno);
}

Taken startConversion(Run& run, RunSlot& slot, std::uint32_t index, int input, const struct stat& status) {
    const SlotPlace& place = placeOf(run, slot);
    // The child's descriptor 2 shares this offset.
    if (ftruncate(place.errors, 0) != 0 || lseek(place.errors, 0, SEEK_SET) != 0) {
        failEntry(run, index, std::string("quorbex could not be started: ") + std::strerror(errno));
        return Taken::Finished;
    }
    slot.stamp[0] = status.st_atim;
    slot.stamp[1] = status.st_mtim;
    const Forked forked = forkBatchChild(run.signals);
    if (forked.pid == 0) execQuorbex(run, place, input);
    if (forked.stopped) {
        finishEntry(run, index, Outcome::NotConverted, "stopped");
        return Taken::Finished;
    }
    if (forked.pid < 0) {
        if (forked.error == EAGAIN && runningCount(run) > 0) return Taken::Retry;
        failEntry(run, index, std::string("quorbex could not be started: ") + std::strerror(forked.error));
        return Taken::Finished;
    }
    slot.pid = forked.pid;
    slot.stopped = false;
    slot.timedOut = false;
    slot.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.options.timeout);
    slot.entry = index;
    return Taken::Started;
}

// Opens the input as the walk saw it, looks at its output names and, unless
// there is nothing to do, starts quorbex in the slot.
Taken takeNext(Run& run, OpenDirectories& kept, RunSlot* slot, std::uint32_t index) {
    const Entry& entry = run.tree.entries[index];
    struct stat status;
    std::string why;
    int input = openSeenEntry(run.roots.source, run.tree, entry, kept, status, why);
    if (input < 0) {
        failEntry(run, index, why);
        return Taken::Finished;
    }
    Inspection inspection = inspectOutputs(run.options, run.roots, run.tree, run.plan, entry, status);
    Taken taken = Taken::Finished;
    if (inspection.found == Found::UpToDate) {
        finishEntry(run, index, Outcome::UpToDate, lastOutputPath(run, index));
    } else if (inspection.found == Found::SalvagedUpToDate) {
        finishEntry(run, index, Outcome::SalvagedUpToDate, inspection.why);
    } else if (inspection.found == Found::Clash) {
        run.tally.fates[index].tellsClash = true;
        finishEntry(run, index, Outcome::Clash, inspection.why);
    } else if (inspection.found == Found::InTheWay) {
        failEntry(run, index, inspection.why, inspection.error);
    } else if (slot == nullptr) {
        finishEntry(run, index, Outcome::Convert, lastOutputPath(run, index));
    } else {
        taken = startConversion(run, *slot, index, input, status);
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

std::string tookTooLong(const Run& run) { return "took longer than " + std::to_string(run.options.timeout) + " s"; }

// The last line of a child's standard error that is not empty, behind the
// first skipped ones (quorbex begins every run with its two banner lines).
std::string lastMessage(const std::string& text, std::size_t skipped) {
    std::string message;
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number >= skipped && !line.empty()) message = line;
        at = end + 1;
    }
    return message;
}

// A message of a slot's child, with the user's names in place of the slot's.
std::string withUserNames(const Run& run, const Entry& entry, std::string message) {
    replaceQuoted(message, kSlotInputName, entryPath(run.tree, entry));
    for (const OutputKind& kind : kOutputKinds) {
        replaceQuoted(message, kind.slotName, outputPath(run.options, run.tree, entry, kind));
    }
    return message;
}

// The outputs placed, or the entry failed with the reason.
void place(Run& run, const RunSlot& slot) {
    Made placed = placeOutputs(run, placeOf(run, slot), slot, false);
    if (placed.made) {
        finishEntry(run, slot.entry, Outcome::Converted, lastOutputPath(run, slot.entry));
    } else {
        failEntry(run, slot.entry, placed.why, placed.error);
    }
}

// The PNG made here, and the outputs placed.
void makePngHere(Run& run, const RunSlot& slot) {
    const Entry& entry = run.tree.entries[slot.entry];
    Made made = makeSlotPng(placeOf(run, slot).directory, outputPath(run.options, run.tree, entry, kPngKind));
    if (made.made) {
        place(run, slot);
    } else {
        failEntry(run, slot.entry, made.why, made.error);
    }
}

// After quorbex: the PNG asked of the slot's maker (true), or, without one,
// made here and the outputs placed.
bool startPng(Run& run, RunSlot& slot) {
    if (stopSignal != 0) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
        return false;
    }
    slot.pid = -1;
    if (askForPng(run, slot)) return true;
    // A stop that came while a maker was being started.
    if (stopSignal != 0) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
        return false;
    }
    makePngHere(run, slot);
    return false;
}

void clearSlot(const Run& run, RunSlot& slot) {
    removeSlotFiles(placeOf(run, slot).directory);
    slot.pid = -1;
}

// After quorbex refused the file: its salvage started in the slot (true), or
// the entry finished.
bool startSalvage(Run& run, RunSlot& slot, const std::string& refusal) {
    const SlotPlace& place = placeOf(run, slot);
    slot.pid = -1;
    if (ftruncate(place.errors, 0) != 0 || lseek(place.errors, 0, SEEK_SET) != 0) {
        failEntry(run, slot.entry, refusal + "; it cannot be salvaged: " + std::strerror(errno));
        return false;
    }
    const Forked forked = forkBatchChild(run.signals);
    if (forked.pid == 0) salvageInSlot(run, slot);
    if (forked.stopped) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
        return false;
    }
    if (forked.pid < 0) {
        failEntry(run, slot.entry, refusal + "; it cannot be salvaged: " + std::strerror(forked.error));
        return false;
    }
    slot.pid = forked.pid;
    slot.salvaging = true;
    slot.refusal = refusal;
    return true;
}

// The salvage's end: its outputs placed, or the entry failed.
void finishSalvage(Run& run, RunSlot& slot, int status) {
    const Entry& entry = run.tree.entries[slot.entry];
    slot.salvaging = false;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string text = errorText(placeOf(run, slot).errors);
    if (slot.stopped) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
    } else if (slot.timedOut) {
        failEntry(run, slot.entry, tookTooLong(run));
    } else if (code == kExitSuccess) {
        Made placed = placeOutputs(run, placeOf(run, slot), slot, true);
        if (placed.made) {
            finishEntry(run, slot.entry, Outcome::Salvaged, lastMessage(text, 0));
        } else {
            failEntry(run, slot.entry, placed.why, placed.error);
        }
    } else if (code == kSalvageFoundNoFault) {
        // Read whole this time, as a bad sector sometimes is: quorbex's refusal stands.
        failEntry(run, slot.entry, slot.refusal);
    } else if (code == kSalvageStepFailed) {
        std::size_t space = text.find(' ');
        failEntry(run, slot.entry, lastMessage(text.substr(space + 1), 0), std::atoi(text.c_str()));
    } else if (code == kExitFailure) {
        // Nothing to salvage fails as quorbex did; anything else with the reader's own message.
        std::string reason = withUserNames(run, entry, lastMessage(text, 0));
        failEntry(run, slot.entry, reason, reason == "Disk full." ? ENOSPC : 0);
    } else if (WIFSIGNALED(status)) {
        failEntry(run, slot.entry, "its salvage was ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
        failEntry(run, slot.entry, "its salvage ended with status " + std::to_string(code));
    }
    slot.refusal.clear();
}

// False when the slot stays taken, for the PNG.
bool finishQuorbex(Run& run, RunSlot& slot, int status) {
    const Entry& entry = run.tree.entries[slot.entry];
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::string text = errorText(placeOf(run, slot).errors);
    if (slot.stopped) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
    } else if (slot.timedOut) {
        failEntry(run, slot.entry, tookTooLong(run));
    } else if (code == kExitSuccess || code == kExitScratchNotRemoved) {
        // 255: the outputs are whole; only the scratch file stayed, in the slot.
        if (!asksFor(run.options, "png")) {
            place(run, slot);
        } else if (startPng(run, slot)) {
            return false;
        }
    } else if (code == 127 && text.rfind(kCannotStart, 0) == 0) {
        int error = std::atoi(text.c_str() + sizeof kCannotStart - 1);
        failEntry(run, slot.entry, std::string("quorbex could not be started: ") + std::strerror(error));
    } else if (WIFSIGNALED(status)) {
        failEntry(run, slot.entry, "quorbex was ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
        const std::string message = lastMessage(text, 2);
        std::string reason = withUserNames(run, entry, message);
        if (reason.empty()) reason = "quorbex ended with status " + std::to_string(code);
        if (run.options.salvage && isSalvageable(message)) return !startSalvage(run, slot, reason);
        failEntry(run, slot.entry, reason, reason == "Disk full." ? ENOSPC : 0);
    }
    return true;
}

void freeSlotOf(Run& run, RunSlot& slot) {
    if (run.tally.fates[slot.entry].outcome == Outcome::Failed) ++run.failedSoFar;
    ++run.workDone;
    clearSlot(run, slot);
}

// The PNGs the makers made are placed, unless a stop came meanwhile.
void finishPngs(Run& run) {
    for (const PngResult& result : takePngResults(run)) {
        RunSlot& slot = run.slots[result.slot];
        slot.makingPng = false;
        if (slot.stopped) {
            finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
        } else if (result.made.made) {
            place(run, slot);
        } else {
            failEntry(run, slot.entry, result.made.why, result.made.error);
        }
        freeSlotOf(run, slot);
        showRunProgress(run);
    }
}

// A maker ended: by the batch's stop, or killed by something else, which
// is said once and leaves its PNGs to be made here.
void pngMakerEnded(Run& run, RunSlot& slot, pid_t pid, int status) {
    forgetPngMaker(slot);
    slot.noPngMaker = true;
    if (stopSignal == 0 && !run.pngMakerLossTold) {
        endProgress(run.progress);
        std::string how = WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                              : "ended with status " + std::to_string(WEXITSTATUS(status));
        say("quorbex-batch: a PNG maker (process %ld) %s; the batch makes those PNGs itself\n", static_cast<long>(pid),
            how.c_str());
        run.pngMakerLossTold = true;
    }
    if (!slot.makingPng) return;
    slot.makingPng = false;
    if (slot.stopped) {
        finishEntry(run, slot.entry, Outcome::NotConverted, "stopped");
    } else {
        unlinkat(placeOf(run, slot).directory, kPngKind.slotName, 0);
        makePngHere(run, slot);
    }
    freeSlotOf(run, slot);
}

void reapChildren(Run& run) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (RunSlot& slot : run.slots) {
            if (slot.pid == pid && slot.salvaging) {
                finishSalvage(run, slot, status);
                freeSlotOf(run, slot);
                showRunProgress(run);
                break;
            }
            if (slot.pid == pid) {
                if (finishQuorbex(run, slot, status)) freeSlotOf(run, slot);
                showRunProgress(run);
                break;
            }
            if (isPngMaker(slot, pid)) {
                pngMakerEnded(run, slot, pid, status);
                break;
            }
        }
    }
}

void stopChildren(Run& run) {
    for (RunSlot& slot : run.slots) {
        if ((slot.pid > 0 || slot.makingPng) && !slot.stopped) {
            if (slot.pid > 0) kill(-slot.pid, SIGKILL);
            slot.stopped = true;
        }
    }
    stopPngMakers(run);
}

// A conversion past its deadline has its processes killed and fails; a PNG
// maker killed so is forgotten at once, so that its end is no loss to tell,
// and the slot's next PNG gets a maker of its own.
void endLateConversions(Run& run) {
    if (run.options.timeout == 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (RunSlot& slot : run.slots) {
        if ((slot.pid < 0 && !slot.makingPng) || slot.stopped || slot.timedOut || now < slot.deadline) continue;
        slot.timedOut = true;
        if (slot.pid > 0) {
            kill(-slot.pid, SIGKILL);  // reaped as any conversion, and failed then
            continue;
        }
        kill(-slot.pngMaker, SIGKILL);
        forgetPngMaker(slot);
        slot.makingPng = false;
        failEntry(run, slot.entry, tookTooLong(run));
        freeSlotOf(run, slot);
    }
}

RunSlot* freeSlot(Run& run) {
    for (RunSlot& slot : run.slots) {
        if (slot.pid < 0 && !slot.makingPng) return &slot;
    }
    return nullptr;
}

// Where the run begins: every entry's fate as the plan left it, the outputs
// among SOURCE's files as the orphans phase found them.
Tally firstTally(const Plan& plan, const Orphans& orphans) {
    Tally tally;
    tally.fates = plan.fates;
    for (std::uint32_t index : orphans.outputs) tally.fates[index].outcome = Outcome::Output;
    return tally;
}

}  // namespace

Tally runConversions(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan,
                     const Orphans& orphans, const WorkArea& work, const StopSignals& signals, Progress& progress) {
    Run run{options, roots, tree, plan, work, signals, progress, firstTally(plan, orphans), {}, 0, 0, {-1, -1}, {}, false};
    run.slots.resize(work.slots.size());
    OpenDirectories kept;
    std::size_t next = 0;
    for (;;) {
        // Nothing new after a stop or once TARGET is full; the look at the
        // flag comes before every file, also those up to date.
        while (stopSignal == 0 && !run.tally.targetFull && next < plan.work.size()) {
            RunSlot* slot = options.dryRun ? nullptr : freeSlot(run);
            if (slot == nullptr && !options.dryRun) break;
            Taken taken = takeNext(run, kept, slot, plan.work[next++]);
            if (taken == Taken::Retry) {
                --next;
                break;
            }
            if (taken == Taken::Finished) {
                ++run.workDone;
                if (run.tally.fates[plan.work[next - 1]].outcome == Outcome::Failed) ++run.failedSoFar;
                showRunProgress(run);
            }
        }
        if (stopSignal != 0) stopChildren(run);
        if (runningCount(run) == 0) break;
        struct pollfd wake[2] = {{signals.wake, POLLIN, 0}, {run.pngResults[0], POLLIN, 0}};
        poll(wake, 2, 100);
        drainWake(signals);
        // Answers first: a maker that answered and then ended is no loss.
        finishPngs(run);
        reapChildren(run);
        endLateConversions(run);
        showRunProgress(run);
    }
    endPngMakers(run);
    for (; next < plan.work.size(); ++next) {
        Fate& fate = run.tally.fates[plan.work[next]];
        if (fate.outcome == Outcome::Pending) fate.outcome = Outcome::NotConverted;
        fate.detail = stopSignal != 0 ? "stopped" : "the target is full";
    }
    return std::move(run.tally);
}
