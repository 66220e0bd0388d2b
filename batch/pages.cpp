// The index pages, after the run: written again from what TARGET holds
// (pages/), also when nothing was converted, never in a dry run or after a
// stop. Batches of one user that end at once take turns (index_pages.h), so
// the last one's pages show every shard's pictures. Each page also lists
// what the run found in the folder of SOURCE that its directory mirrors:
// every entry of the walk but the pictures themselves, so the directory of
// such a folder is made in TARGET where it is missing.
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"

namespace {

// TARGET's own name, at the top of its page: of the directory open, never
// of what its path names by now.
std::string targetTitle(int target) {
    char resolved[PATH_MAX];
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(target)).c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved) return "";
    std::string path(resolved, static_cast<std::size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

// Waits for the pages' lock, saying so once when another batch of the user
// holds it for more than a second; false after a stop or when it cannot be had.
bool waitForPagesLock(const Options& options, const Roots& roots, Progress& progress, int& lock,
                      PagesOutcome& outcome) {
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        std::string why;
        PagesLock got = tryLockIndexPages(roots.target, lock, why);
        if (got == PagesLock::Taken) return true;
        if (got == PagesLock::Failed) {
            outcome.pages.failures.push_back({"", "cannot be locked: " + why});
            outcome.written = true;
            return false;
        }
        if (stopSignal != 0) return false;
        if (!told && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
            endProgress(progress);
            say("quorbex-batch: waiting for another batch of yours to finish the index pages of '%s'\n",
                shownName(options.target).c_str());
            told = true;
        }
        // A stop signal ends the sleep at once.
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// What a page says of the entry, or false for one its picture shows, and
// for the run's own outputs in place.
bool runEntryOf(const Options& options, const Tree& tree, const Tally& tally, std::uint32_t index, RunEntry& shown) {
    const Entry& entry = tree.entries[index];
    const Fate& fate = tally.fates[index];
    shown = RunEntry{entry.name, RunFate::OtherFile, fate.detail, "", index};
    switch (fate.outcome) {
    case Outcome::Output:
    case Outcome::Converted:
    case Outcome::Salvaged:  // shown by its salvaged picture
    case Outcome::UpToDate:
    case Outcome::SalvagedUpToDate: return false;
    case Outcome::Failed:
        shown.fate = RunFate::Failed;
        if (entry.unreadableDirectory) shown.name += "/";
        return true;
    case Outcome::Clash: shown.fate = RunFate::Clashing; return true;
    case Outcome::NotDigitizer: shown.detail.clear(); return true;
    case Outcome::Skipped: shown.fate = RunFate::Skipped; return true;
    case Outcome::Pending:
    case Outcome::NotConverted:
    case Outcome::Convert: break;
    }
    // Another shard's, or one this run did not reach: shown by its picture where TARGET has one.
    shown.fate = RunFate::NotConverted;
    shown.detail.clear();
    shown.stem = outputStem(entry.name, options.fullNames);
    return true;
}

struct RunFolders {
    std::vector<std::vector<RunEntry>> entries;                  // of each directory of the tree
    std::unordered_map<FileId, std::uint32_t, FileIdHash> byMirror;  // TARGET's directory -> the tree's
};

// The entries each folder's page lists, and the directories of TARGET that
// mirror those folders, made where missing; one that cannot be made is a
// page that fails.
RunFolders mirrorFolders(const Options& options, const Roots& roots, const Tree& tree, const Tally& tally,
                         PagesOutcome& outcome) {
    RunFolders folders;
    folders.entries.resize(tree.directories.size());
    for (std::uint32_t i = 0; i < tree.entries.size(); ++i) {
        RunEntry shown;
        if (runEntryOf(options, tree, tally, i, shown)) folders.entries[tree.entries[i].directory].push_back(std::move(shown));
    }
    for (std::uint32_t directory = 0; directory < tree.directories.size(); ++directory) {
        if (folders.entries[directory].empty()) continue;
        std::string why;
        int error = 0;
        int mirror = openTargetDirectory(roots.target, tree, directory, true, why, error);
        struct stat status;
        if (mirror >= 0 && fstat(mirror, &status) == 0) {
            folders.byMirror.emplace(FileId{status.st_dev, status.st_ino}, directory);
        } else {
            if (mirror >= 0) why = std::strerror(errno);
            outcome.pages.failures.push_back({directoryPath(tree, directory), "cannot be made: " + why});
        }
        if (mirror >= 0) close(mirror);
    }
    return folders;
}

// The start of an entry of SOURCE, opened only as the walk saw it.
bool readSourceFile(const Roots& roots, const Tree& tree, OpenDirectories& kept, std::uint32_t index,
                    std::size_t most, std::string& bytes) {
    struct stat status;
    std::string why;
    int file = openSeenEntry(roots.source, tree, tree.entries[index], kept, status, why);
    if (file < 0) return false;
    bytes.assign(most, '\0');
    ssize_t got = preadFull(file, &bytes[0], most, 0);
    close(file);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got >= 0;
}

}  // namespace

PagesOutcome writePages(const Options& options, const Roots& roots, const Tree& tree, const Tally& tally,
                        Progress& progress) {
    PagesOutcome outcome;
    if (!options.index || options.dryRun || roots.target < 0 || stopSignal != 0) return outcome;
    int lock = -1;
    if (!waitForPagesLock(options, roots, progress, lock, outcome)) return outcome;
    const RunFolders folders = mirrorFolders(options, roots, tree, tally, outcome);
    OpenDirectories kept;
    RunListing run;
    run.entriesOf = [&](const struct stat& directory) {
        auto found = folders.byMirror.find(FileId{directory.st_dev, directory.st_ino});
        return found == folders.byMirror.end() ? std::vector<RunEntry>{} : folders.entries[found->second];
    };
    run.readFile = [&](std::size_t index, std::size_t most, std::string& bytes) {
        return readSourceFile(roots, tree, kept, static_cast<std::uint32_t>(index), most, bytes);
    };
    IndexPagesResult written = writeIndexPages(roots.target, targetTitle(roots.target), run, &stopSignal);
    unlockIndexPages(roots.target, lock);
    written.failures.insert(written.failures.begin(), outcome.pages.failures.begin(), outcome.pages.failures.end());
    outcome.pages = std::move(written);
    outcome.written = !outcome.pages.stopped;
    return outcome;
}
