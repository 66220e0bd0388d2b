// quorbex-batch: the phases, in the order main() runs them, each a function
// that takes what the phases before it returned, by const&, and returns its
// own result:
//
//   options     the command line                           -> Options
//   roots       SOURCE, TARGET and the report's directory  -> Roots
//   work area   other batches over TARGET, leftovers of dead ones,
//               this batch's working directory and slots   -> WorkArea
//   walk        SOURCE by descriptors                      -> Tree
//   plan        output names, clashes, shares              -> Plan
//   orphans     outputs no input gives (TARGET's own walk,
//               or in place the plan's candidates)         -> Orphans
//   run         quorbex per file, N at a time, in the slots, the PNG made
//               there (with --salvage, a refused file salvaged
//               there), the outputs placed as a unit       -> Tally
//   index pages with --index, TARGET's pages written again,
//               with what the run found in SOURCE          -> PagesOutcome
//   report      the summary, the failure lines, --report   -> exit status
//
// Below them all: the name rules (names.cpp), the messages (messages.cpp),
// the steps to a directory (tree.cpp), the stop protocol (stop.cpp) and the
// progress line (progress.cpp); outputs/, pages/ and safe_files/ below those.
// Signals only set a flag and wake the run's wait (stop.cpp); every loop that
// starts work looks at the flag first.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "index_pages.h"
#include "name_order.h"
#include "output_kinds.h"
#include "shown_name.h"
#include "temporary_file.h"

#define QUORBEX_BATCH_PRINTF(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))

// ---- options.cpp

struct Options {
    long jobs = 0;  // 0 until parsed: the processors this process may use
    bool force = false;
    bool noBlockList = false;
    bool fullNames = false;
    bool dryRun = false;
    bool progress = false;  // a plain line every ten seconds where standard error is no terminal
    bool index = false;
    bool salvage = false;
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
    // With --salvage, what a salvage places instead, in that order: its block
    // list unless --no-dbl, then its picture.
    std::vector<const OutputKind*> salvagedOutputs;
};

enum ExitStatus { kAllDone = 0, kSomeFailed = 1, kCannotStart = 2 };

// Ends the process on a usage error, --help and --version.
Options parseOptions(int argc, char** argv);
// The processors this process may run on (its affinity), at least 1.
long usableProcessors();
bool asksFor(const Options& options, const char* format);
// Descriptors the batch needs besides those of its slots, and per slot.
constexpr long kFixedDescriptors = 48;
constexpr long kDescriptorsPerSlot = 2;
constexpr long kDescriptorsPerPngMaker = 1;  // its pipe, with png among the formats

// ---- messages.cpp: the console, and the texts several phases give

void say(const char* format, ...) QUORBEX_BATCH_PRINTF(1, 2);
// What kind of thing a non-regular file is, for messages.
const char* kindName(mode_t mode);
// "cannot be read: REASON", of an entry of SOURCE.
std::string cannotBeRead(int error);
// "cannot be placed in the target: PATH: REASON", PATH left out when empty.
std::string cannotBePlaced(const std::string& path, int error);
// "in the way: PATH in the target is KIND".
std::string inTheWay(const std::string& path, mode_t mode);
// "its KIND would be written over the input PATH; not converted".
std::string writtenOverInput(const OutputKind& kind, const std::string& input);

// ---- stop.cpp

extern volatile std::sig_atomic_t stopSignal;  // the first stop signal, 0 while none came

// How the batch was started, for its children, and the set it blocks.
struct StopSignals {
    int wake = -1;  // the read end the run's wait polls: a stop or a child's end makes it readable
    struct sigaction startedWith[4];
    struct sigaction pipeStartedWith;
    struct sigaction childStartedWith;
    sigset_t maskStartedWith;
    sigset_t stopSet;
};
StopSignals installSignalHandlers();
void drainWake(const StopSignals& signals);
// A new child of the batch (quorbex's, a PNG maker, a salvage), forked only
// while no stop has come: that last look at the flag is taken with the stop
// signals blocked, so that a stop after it waits until the child exists and
// then stops it like every other. The child is a process group of its own
// that dies with the batch, with the dispositions and mask the batch was
// started with.
struct Forked {
    pid_t pid = -1;        // 0 in the child; -1 when there is none
    bool stopped = false;  // none, since a stop came
    int error = 0;         // none, since fork failed with this errno
};
Forked forkBatchChild(const StopSignals& signals);

// ---- progress.cpp: the progress line

struct Progress {
    bool onTerminal = false;
    bool plainLines = false;
    bool drawn = false;
    double lastShown = -1e9;
    double runStart = -1;
};
struct ProgressFigures {
    std::size_t done;
    std::size_t total;
    std::size_t failed;
    double seconds;  // since the conversions began
};
Progress beginProgress(const Options& options);
std::string scanText(std::size_t files);
std::string progressText(const ProgressFigures& figures);
std::string cutToWidth(const std::string& text, std::size_t columns);
void showScan(Progress& progress, std::size_t files);
// done, total and failed as ProgressFigures counts them; the time is the progress's own.
void showProgress(Progress& progress, std::size_t done, std::size_t total, std::size_t failed, bool force = false);
// Clears a drawn line, so that a message can stand on its own.
void endProgress(Progress& progress);

// ---- roots.cpp: the directories named on the command line

struct Roots {
    int source = -1;
    int target = -1;  // -1 in a dry run whose TARGET does not exist yet
    int null = -1;    // the null device, for the children's standard input and output
    struct stat sourceRoot = {};
    struct stat targetRoot = {};
    bool inPlace = false;
    int reportDirectory = -1;  // with --report FILE: FILE's directory, where its new file waits
    std::string reportName;    // FILE's own name there
};
// Ends the process with kCannotStart when a directory cannot be opened.
Roots openRoots(const Options& options);
// The report's new file, made once nothing else can refuse the start; false
// after saying why.
bool createReportFile(const Options& options, const Roots& roots, TemporaryFile& report);

// ---- the tree the walk found

enum class Outcome : std::uint8_t {
    Pending,       // a digitizer file not reached yet
    Converted,
    Salvaged,          // --salvage: what survived placed, marked so
    UpToDate,
    SalvagedUpToDate,  // --salvage: the salvaged outputs are up to date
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
};

// What the walk found of one entry.
struct Entry {
    std::uint32_t directory;
    std::string name;
    Outcome outcome = Outcome::Pending;  // Pending, Failed, NotDigitizer or Skipped
    bool digitizer = false;
    bool unreadableDirectory = false;  // name is a directory that could not be listed
    dev_t device = 0;
    ino_t inode = 0;
    std::string detail;
};

struct Tree {
    std::vector<Directory> directories;  // [0] is the root; a parent before its children
    std::vector<Entry> entries;          // in the walk's order: names sorted, a directory's contents at its place
};

// ---- tree.cpp: the steps to a directory of the tree, never following a link

std::string directoryPath(const Tree& tree, std::uint32_t directory);  // "" or "a/b/"
std::string entryPath(const Tree& tree, const Entry& entry);
// A few of SOURCE's directories kept open, the latest last, for the phases
// that open many files in the walk's order.
struct OpenDirectories {
    std::vector<std::pair<std::uint32_t, int>> open;
    ~OpenDirectories();
};
// The directory of the tree below root, each step checked against the walk's
// device and inode; -1 with errno, ESTALE when a step changed. Not to be closed.
int openTreeDirectory(int root, const Tree& tree, std::uint32_t directory, OpenDirectories& kept);
// The entry's file, open for reading, while it is still the regular file the
// walk saw (its status in status); else -1, and why says "changed since the
// scan; not converted" or "cannot be read: REASON".
int openSeenEntry(int source, const Tree& tree, const Entry& entry, OpenDirectories& kept, struct stat& status,
                  std::string& why);
// The same relative directory below TARGET. With create, missing steps are made
// (mode from the umask). On failure, why tells what and error the errno.
int openTargetDirectory(int target, const Tree& tree, std::uint32_t directory, bool create, std::string& why,
                        int& error);

// ---- work_area.cpp

struct SlotPlace {
    int directory = -1;  // the slot's own directory in the working directory
    int errors = -1;     // quorbex's standard error, in memory
};
struct WorkArea {
    bool ready = false;  // else the batch cannot start; what was made is removed with removeWorkArea
    bool targetFoldsCase = false;
    std::string name;  // in TARGET
    int fd = -1;
    int lock = -1;  // the mark in it, locked while the batch runs
    std::vector<SlotPlace> slots;
};
// Removes the working directories of this user's batches that are gone,
// refuses when another of them runs over TARGET, on any host, and there are
// no shards, and makes this batch's working directory, its mark and its
// slots. A dry run makes nothing and only asks whether TARGET folds case.
WorkArea prepareWorkArea(const Options& options, const Roots& roots);
void removeWorkArea(const Options& options, const Roots& roots, WorkArea& work);
// Every name a conversion, its PNG or its salvage may leave in a slot, removed.
void removeSlotFiles(int slotDirectory);

// ---- names.cpp: the name rules, the same for every phase

std::string outputStem(const std::string& name, bool fullNames);
std::uint64_t hashBytes(std::uint64_t state, const std::string& bytes);
constexpr std::uint64_t kHashStart = 1469598103934665603ull;
long shareOf(std::uint64_t hash, long shards);  // 1..shards
// A directory's path hashed: as TARGET compares names, and with letter case folded, for shares.
struct DirectoryHashes {
    std::uint64_t exact = kHashStart;
    std::uint64_t folded = kHashStart;
};
DirectoryHashes hashDirectory(const DirectoryHashes& parent, const std::string& name);
// Hash of a name as TARGET compares it, continuing a directory's hash.
std::uint64_t targetNameHash(bool foldsCase, const DirectoryHashes& directory, const std::string& name);
// The share of an output stem in a directory: its path hashed, case folded.
long shareOfStem(const Options& options, const DirectoryHashes& directory, const std::string& stem);
std::string outputPath(const Options& options, const Tree& tree, const Entry& entry, const OutputKind& kind);

// ---- walk.cpp

Tree walkSource(const Options& options, const Roots& roots, Progress& progress);

// A regular file of TARGET named like an output, open for reading as fd.
struct TargetFile {
    std::string path;  // relative to TARGET
    const DirectoryHashes& directory;
    const std::string& name;
    int fd;
    const struct stat& status;
};
// Every such file below TARGET, by the same walk, for the orphans.
void walkTargetOutputs(const Options& options, const Roots& roots, const std::function<void(const TargetFile&)>& take);

// ---- plan.cpp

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

// An entry's outcome and what the report says of it, as far as a phase knows.
struct Fate {
    Outcome outcome = Outcome::Pending;
    std::string detail;  // of a salvaged file, its Warning line
    bool inShare = true;
    bool tellsClash = false;  // the one line of its clash on the console
};

struct Plan {
    bool targetFoldsCase = false;
    std::vector<DirectoryHashes> hashes;  // of each directory of the tree
    std::vector<Fate> fates;              // of each entry of the tree
    std::unordered_map<FileId, std::uint32_t, FileIdHash> sourceFiles;  // every regular file the walk saw
    std::unordered_set<std::uint64_t> outputStems;  // of every input, as TARGET compares names
    std::vector<std::uint32_t> work;  // this shard's digitizer entries to convert, in order
    // In place: files named like an output that no input gives, and pages,
    // which are outputs only when whole, or the batch's own.
    std::vector<std::uint32_t> candidateOutputs;
};
Plan planBatch(const Options& options, const Roots& roots, const Tree& tree, const WorkArea& work);

// ---- orphans.cpp

struct Orphans {
    std::vector<std::string> paths;    // relative to TARGET, in this shard
    std::vector<std::uint32_t> outputs;  // in place: entries that are outputs after all
};
// The outputs no input gives, whole: TARGET walked (not after a stop), or in
// place the plan's candidates opened.
Orphans findOrphans(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan);

// ---- outputs.cpp: what an entry's output names hold

enum class Found { Convert, UpToDate, SalvagedUpToDate, InTheWay, Clash };
struct Inspection {
    Found found = Found::Convert;
    std::string why;  // SalvagedUpToDate: the salvaged picture's Warning line
    int error = 0;
};
// What the output names of the entry hold: up to date, to convert, or why
// not. With --salvage, the salvaged outputs' names count too once the
// outputs are not up to date.
Inspection inspectOutputs(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan,
                          const Entry& entry, const struct stat& input);
bool stampMatches(const struct stat& output, const struct stat& input);

// ---- run.cpp: the run and what it returns

struct Tally {
    std::vector<Fate> fates;  // of each entry of the tree, final
    bool targetFull = false;
};

Tally runConversions(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan,
                     const Orphans& orphans, const WorkArea& work, const StopSignals& signals, Progress& progress);

// The input as a slot's children open it: descriptor 3, by name.
constexpr char kSlotInputName[] = "/dev/fd/3";

// The run's own state, for its helpers png_output.cpp, salvage_output.cpp and place.cpp.
struct RunSlot {
    pid_t pid = -1;           // quorbex, or the salvage after it
    bool salvaging = false;   // pid is the entry's salvage
    std::string refusal;      // quorbex's reason, while its file is salvaged
    bool stopped = false;   // killed by the batch's stop
    bool timedOut = false;  // killed for taking longer than --timeout
    std::chrono::steady_clock::time_point deadline;
    bool makingPng = false;   // quorbex is done, and the slot's PNG maker makes its PNG
    pid_t pngMaker = -1;      // the slot's own child that makes its PNGs, one after the other
    int pngJobs = -1;         // the pipe to it
    bool noPngMaker = false;  // none could be started, or it ended: the batch makes them itself
    std::uint32_t entry = 0;
    struct timespec stamp[2] = {};  // the input's times when it was opened
};

struct Run {
    const Options& options;
    const Roots& roots;
    const Tree& tree;
    const Plan& plan;
    const WorkArea& work;
    const StopSignals& signals;
    Progress& progress;
    Tally tally;
    std::vector<RunSlot> slots;
    std::size_t workDone = 0;     // of plan.work, finished in any way
    std::size_t failedSoFar = 0;  // for the progress line
    int pngResults[2] = {-1, -1};   // what the PNG makers send back
    std::string pngResultBytes;     // read from it, not yet a whole result
    bool pngMakerLossTold = false;  // a PNG maker that died is said once
};

// ---- png_output.cpp: the PNG, made in the slot by the slot's PNG maker

struct Made {
    bool made = false;
    std::string why;  // on failure; pngPath names the PNG in TARGET
    int error = 0;    // of a failed write, else 0
};
// Makes the slot's PNG from the picture quorbex wrote there. What it wrote
// goes when the slot is cleared.
Made makeSlotPng(int slotDirectory, const std::string& pngPath);

struct PngResult {
    std::size_t slot;
    Made made;
};
// Has the slot's maker, started on first need, make the entry's PNG; false
// when there is none.
bool askForPng(Run& run, RunSlot& slot);
// What the makers sent back since the last call.
std::vector<PngResult> takePngResults(Run& run);
// True when pid was the slot's maker; it is gone now.
bool isPngMaker(const RunSlot& slot, pid_t pid);
void forgetPngMaker(RunSlot& slot);
void stopPngMakers(Run& run);
// Ends every maker and waits for it.
void endPngMakers(Run& run);
// In a new child of the batch: closes the makers' pipes, since one held open
// there would never tell its maker its end.
void closePngMakerPipes(const Run& run);

// ---- salvage_output.cpp: a refused file salvaged in its slot, by a child of its own

// Whether quorbex's last message, as it named the input, is a refusal a
// salvage can help: a cut, a failed read of the input, a colour conflict.
bool isSalvageable(const std::string& message);
// How the salvage child ends besides 0 (salvaged: the Warning line on its
// standard error) and kExitFailure (the reader's message there).
constexpr int kSalvageFoundNoFault = 3;
constexpr int kSalvageStepFailed = 4;  // "ERRNO REASON" there
// The child's life, from forkBatchChild on: the slot's entry salvaged into the slot.
[[noreturn]] void salvageInSlot(const Run& run, const RunSlot& slot);

// ---- place.cpp

// Stamps and renames the slot's outputs into TARGET in the order of
// options.outputs, or of options.salvagedOutputs for a salvage; on failure
// says why, with the errno. Once a conversion's outputs are placed, the
// salvaged outputs an earlier run left for the same input are removed.
Made placeOutputs(const Run& run, const SlotPlace& place, const RunSlot& slot, bool salvaged);

// ---- pages.cpp

struct PagesOutcome {
    bool written = false;  // --index ran to its end
    IndexPagesResult pages;
};
// With --index, after the run: TARGET's pages written again, each with what
// the run found in the folder of SOURCE its directory mirrors.
PagesOutcome writePages(const Options& options, const Roots& roots, const Tree& tree, const Tally& tally,
                        Progress& progress);

// ---- report.cpp

std::string escapedForReport(const std::string& text);
// What the summary counts a failure by: its reason with the entry's names
// left out, a quoted one (quorbex's messages) with its quotes and a space
// beside it, one behind ": " (the batch's own reasons) as "...".
std::string reasonWithoutNames(const std::string& detail, const std::vector<std::string>& names);
// The failure and clash lines, the summary last, and the report; the exit status.
int reportBatch(const Options& options, const Roots& roots, const Tree& tree, const Orphans& orphans, const Tally& tally,
                const PagesOutcome& pages, TemporaryFile& reportFile, Progress& progress);
