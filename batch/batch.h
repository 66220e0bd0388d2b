// quorbex-batch: the state one batch carries through its phases, and the
// phases themselves, in the order main() runs them:
//
//   options      the command line
//   work area    other batches over TARGET, leftovers of dead ones, this batch's working directory
//   walk         SOURCE (and TARGET, for orphans) by descriptors
//   plan         output names, clashes, this shard's share
//   run          quorbex per file, N at a time, each in a slot of the working directory,
//                then, with png among the formats, the PNG made from its picture there
//   place        the outputs of a finished conversion, as one unit
//   index pages  with --index, TARGET's pages written again from what it holds
//   report       the summary, the failure lines, --report
//
// Signals only set a flag and wake the run's wait (stop.cpp); every loop that
// starts work looks at the flag first.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "file_steps.h"
#include "index_pages.h"
#include "run_state.h"
#include "temporary_file.h"
#include "output_kinds.h"

// ---- options.cpp

struct Options {
    long jobs = 0;  // 0 until parsed: the processors this process may use
    bool force = false;
    bool noBlockList = false;
    bool fullNames = false;
    bool dryRun = false;
    bool progress = false;  // a plain line every ten seconds where standard error is no terminal
    bool index = false;
    long shard = 1;
    long shards = 1;
    long timeout = 60;  // seconds a conversion, its PNG included, may take; 0: no limit
    std::string quorbex;
    std::string source;
    std::string target;
    std::string report;
    std::vector<std::string> excludes;
    // What a conversion places, in that order: the block list unless
    // --no-dbl, then the picture formats as --format names them.
    std::vector<const OutputKind*> outputs;
};

enum ExitStatus { kAllDone = 0, kSomeFailed = 1, kCannotStart = 2 };

Options parseOptions(int argc, char** argv);
// The processors this process may run on (its affinity), at least 1.
long usableProcessors();
// Descriptors the batch needs besides those of its slots, and per slot.
constexpr long kFixedDescriptors = 48;
constexpr long kDescriptorsPerSlot = 2;
constexpr long kDescriptorsPerPngMaker = 1;  // its pipe, with png among the formats

// ---- the tree the walk found

enum class Outcome : std::uint8_t {
    Pending,       // a digitizer file not reached yet
    Converted,
    UpToDate,
    Failed,
    Clash,
    NotDigitizer,
    Skipped,       // a link, FIFO, device or socket
    NotConverted,  // the batch stopped before it
    Convert,       // --dry-run: would be converted
    Output,        // in place: an output of this run's inputs, no entry of its own
};

struct Directory {
    std::uint32_t parent;  // the root is its own parent
    std::string name;      // "" for the root
    dev_t device;
    ino_t inode;
    std::uint64_t exactHash;   // of its path, as TARGET compares names
    std::uint64_t foldedHash;  // of its path with letter case folded, for shards
    std::uint32_t canonical;   // the first directory TARGET sees under the same name
};

struct Entry {
    std::uint32_t directory;
    std::string name;
    Outcome outcome = Outcome::Pending;
    bool digitizer = false;
    bool unreadableDirectory = false;  // name is a directory that could not be listed
    bool inShare = true;
    bool tellsClash = false;  // the one line of its clash on the console
    dev_t device = 0;
    ino_t inode = 0;
    std::string detail;
};

struct Tree {
    std::vector<Directory> directories;  // [0] is the root
    std::vector<Entry> entries;          // in the walk's order: names sorted, a directory's contents at its place
};

std::string directoryPath(const Tree& tree, std::uint32_t directory);  // "" or "a/b/"
std::string entryPath(const Tree& tree, const Entry& entry);

// ---- outputs.cpp: what one conversion can make (the kinds in output_kinds.h)

bool asksFor(const Options& options, const char* format);

// ---- the batch

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};
struct FileIdHash {
    std::size_t operator()(const FileId& id) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.inode) * 31 + static_cast<std::uint64_t>(id.device));
    }
};

struct Slot {
    pid_t pid = -1;
    bool stopped = false;  // killed by the batch's stop
    bool timedOut = false;  // killed for taking longer than --timeout
    std::chrono::steady_clock::time_point deadline;
    bool makingPng = false;  // quorbex is done, and the slot's PNG maker makes its PNG
    pid_t pngMaker = -1;     // the slot's own child that makes its PNGs, one after the other
    int pngJobs = -1;        // the pipe to it
    bool noPngMaker = false;  // none could be started, or it ended: the batch makes them itself
    int directory = -1;    // the slot's own directory in the working directory
    int errors = -1;       // quorbex's standard error, in memory
    std::uint32_t entry = 0;
    struct timespec stamp[2] = {};  // the input's times when it was opened
};

struct Counts {
    std::size_t converted = 0;
    std::size_t upToDate = 0;
    std::size_t failed = 0;
    std::size_t clashes = 0;
    std::size_t notDigitizer = 0;
    std::size_t skipped = 0;
    std::size_t notConverted = 0;
    std::size_t toConvert = 0;  // --dry-run
    std::size_t orphans = 0;
};

struct Batch {
    Options options;
    int sourceFd = -1;
    int targetFd = -1;  // -1 in a dry run whose TARGET does not exist yet
    int nullFd = -1;
    struct stat sourceRoot = {};
    struct stat targetRoot = {};
    bool inPlace = false;
    bool targetFoldsCase = false;
    int reportDirectory = -1;  // with --report FILE: FILE's directory, where its new file waits
    std::string reportName;    // FILE's own name there
    TemporaryFile reportFile;

    std::vector<std::pair<std::uint32_t, int>> sourceDirectories;  // a few open, the latest last

    std::string workName;  // in TARGET
    int workFd = -1;
    int workLock = -1;     // the mark in it, locked while the batch runs
    struct stat ownWork = {};  // what TARGET's file system gives a batch's own directory and mark
    struct stat ownMark = {};
    std::vector<Slot> slots;

    Tree source;
    std::unordered_map<FileId, std::uint32_t, FileIdHash> sourceFiles;  // every regular file the walk saw
    std::unordered_set<std::uint64_t> outputStems;  // of every input, as TARGET compares names
    std::vector<std::string> orphans;  // relative to TARGET, in this shard
    std::vector<std::uint32_t> work;   // this shard's digitizer entries to convert, in order
    std::size_t workDone = 0;          // of work, finished in any way

    Counts counts;
    std::size_t failedSoFar = 0;  // for the progress line
    bool targetFull = false;
    std::size_t leftoversRemoved = 0;
    int pngResults[2] = {-1, -1};  // what the PNG makers send back
    std::string pngResultBytes;    // read from it, not yet a whole result
    bool pngMakerLossTold = false;  // a PNG maker that died is said once
    bool pagesWritten = false;  // --index ran to its end
    IndexPagesResult pages;
};

// ---- stop.cpp

extern volatile std::sig_atomic_t stopSignal;  // the first stop signal, 0 while none came
void installSignalHandlers();
// The read end the run's wait polls: a stop or a child's end makes it readable.
int wakeDescriptor();
void drainWake();
// In a new child, before exec or a PNG maker's work: the dispositions and mask the batch was started with.
void restoreSignalsForChild();
// Blocks the stop signals around the last look at the flag and the fork.
void holdStopSignals();
void releaseStopSignals();

// ---- tree.cpp: descriptor by descriptor, never following a link

// The directory of the tree, from root, each step checked against the walk's
// device and inode; -1 with errno, ESTALE when a step changed.
int openSourceDirectory(Batch& batch, std::uint32_t directory);
void forgetSourceDirectories(Batch& batch);
// The same relative directory below TARGET. With create, missing steps are made
// (mode from the umask). On failure, why tells what and error the errno.
int openTargetDirectory(Batch& batch, std::uint32_t directory, bool create, std::string& why, int& error);
// What kind of thing a non-regular file is, for messages.
const char* kindName(mode_t mode);

// ---- work_area.cpp

// Removes the working directories of this user's batches that are gone,
// refuses (false) when another of them runs over TARGET, on any host, and
// there are no shards, and makes this batch's working directory, its mark and
// its slots.
bool prepareWorkArea(Batch& batch);
void removeWorkArea(Batch& batch);
// Does TARGET's file system fold letter case, asked of a name that exists there?
bool foldsCase(int directory, const char* existingName);

// ---- walk.cpp

void walkSource(Batch& batch);
// The orphans among the files of TARGET named like outputs; after the plan,
// which knows every input's output names.
void walkTargetForOutputs(Batch& batch, Tree& outputs);

// ---- plan.cpp

std::string outputStem(const std::string& name, bool fullNames);
std::string foldLetterCase(const std::string& name);
std::uint64_t hashBytes(std::uint64_t state, const std::string& bytes);
constexpr std::uint64_t kHashStart = 1469598103934665603ull;
long shareOf(std::uint64_t hash, long shards);  // 1..shards
// Hash of a name as TARGET compares it, continuing a directory's hash.
std::uint64_t targetNameHash(const Batch& batch, const Directory& directory, const std::string& name);
std::uint64_t shareHash(const Directory& directory, const std::string& stem);
bool inThisShard(const Batch& batch, std::uint64_t hash);
// The hashes of a new directory, from its parent's.
void hashDirectory(Directory& directory, const Directory& parent);
void planBatch(Batch& batch);
// An output of no input, whole: TARGET's own walk, or in place the walk of SOURCE.
bool isOrphan(const Batch& batch, const Directory& directory, const std::string& name, int file,
              const struct stat& status);

// ---- run.cpp

void runConversions(Batch& batch);
// A failure of the entry; ENOSPC and EDQUOT also mark TARGET full.
void failEntry(Batch& batch, Entry& entry, const std::string& reason, int error = 0);

// ---- outputs.cpp

enum class Found { Convert, UpToDate, InTheWay, Clash };
// What the output names of the entry hold: up to date, to convert, or why not.
Found inspectOutputs(Batch& batch, const Entry& entry, const struct stat& input, std::string& why, int& error);
bool stampMatches(const struct stat& output, const struct stat& input);
std::string outputPath(const Batch& batch, const Entry& entry, const OutputKind& kind);

// ---- png_output.cpp: the PNG, made in the slot by the slot's PNG maker

// Makes the slot's PNG from the picture quorbex wrote there; on failure says
// why (pngPath names the PNG in TARGET), and error is the errno of a failed
// write or 0. What it wrote goes when the slot is cleared.
bool makeSlotPng(int slotDirectory, const std::string& pngPath, std::string& why, int& error);

struct PngResult {
    std::size_t slot;
    bool made;
    int error;
    std::string why;
};

// Has the slot's maker, started on first need, make the entry's PNG; false
// when there is none.
bool askForPng(Batch& batch, Slot& slot);
// What the makers sent back since the last call.
std::vector<PngResult> takePngResults(Batch& batch);
// True when pid was the slot's maker; it is gone now.
bool isPngMaker(const Slot& slot, pid_t pid);
void forgetPngMaker(Slot& slot);
void stopPngMakers(Batch& batch);
// Ends every maker and waits for it.
void endPngMakers(Batch& batch);

// ---- place.cpp

// Stamps and renames the slot's outputs into TARGET in the order of
// options.outputs; on failure the entry is failed with the reason.
void placeOutputs(Batch& batch, Slot& slot);

// ---- pages.cpp

// With --index, after the place phase: TARGET's pages written again.
void writePages(Batch& batch);

// ---- progress.cpp

struct ProgressFigures {
    std::size_t done;
    std::size_t total;
    std::size_t failed;
    double seconds;  // since the conversions began
};
std::string scanText(std::size_t files);
std::string progressText(const ProgressFigures& figures);
std::string cutToWidth(const std::string& text, std::size_t columns);
void beginProgress(const Batch& batch);
void showScan(const Batch& batch, std::size_t files);
void showProgress(const Batch& batch, bool force = false);
void endProgress();

// ---- report.cpp

std::string escapedForReport(const std::string& text);
void say(const char* format, ...) QUORBEX_PRINTF(1, 2);
int reportBatch(Batch& batch);
