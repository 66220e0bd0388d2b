// Running quorbex-batch over small trees, and what its tests compare it with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "held_call.h"
#include "scratch_directory.h"

struct BatchRequest {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // extra "NAME=value" entries
    std::vector<std::string> prefix;       // words before the binary: setpriv, taskset
    long descriptorLimit = -1;             // RLIMIT_NOFILE, -1: as it is
    bool ignoreInterrupt = false;          // started with SIGINT ignored, as nohup or "&" do
    bool closeStandardStreams = false;     // started with descriptors 0, 1 and 2 closed
    bool brokenErrorPipe = false;          // standard error a pipe nobody reads any more
    std::vector<int> blockedSignals;       // blocked when it starts, as a caller may leave them
    bool pipeIgnored = false;              // started with SIGPIPE ignored
    std::string errorFile;                 // standard error
    std::string outputFile;                // standard output; "" for /dev/null
};

struct BatchResult {
    int exitStatus = -1;  // -1 when a signal ended it
    std::string standardError;
    long peakKibibytes = 0;
};

pid_t startBatch(const BatchRequest& request);
BatchResult finishBatch(pid_t pid, const BatchRequest& request);
BatchResult runBatch(const BatchRequest& request);
// The common case, standard error in the scratch directory.
BatchResult runBatch(const ScratchDirectory& dir, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {});

std::string readWhole(const std::string& path);
void writeWhole(const std::string& path, const std::string& bytes);

// Every file and directory below root, relative, directories ending in "/",
// links as "-> target".
std::map<std::string, std::string> snapshot(const std::string& root);

struct Plain {
    std::string picture;
    std::string blockList;
    std::string lastLine;  // of standard error
    int exitStatus;
};
// A plain run of quorbex on the bytes, as a user would start it, with the
// input at name (a relative path) and the picture "p".
Plain convertPlainly(const std::string& input, bool noBlockList = false, const std::string& name = "in.dig");

// A digitizer file of its own for each number, so that a picture in the wrong place shows.
std::string digitizerNumber(std::uint16_t number);

// The summary, the last line: the counts, the failures last with their
// reasons as the batch counts them ("2 is truncated., 1 Color palette error.").
std::string summaryLine(int converted, int upToDate, int failed, int clashing, int notDigitizer, int skipped,
                        const std::string& reasons = "");

// The refusal of a batch while the batch of process pid converts into target.
std::string anotherBatchConverting(long pid, const std::string& target);

// A --quorbex wrapper: a shell script that runs body (with $INPUT the real
// path of the file quorbex is given, and $CALLS a file with a line per call)
// and then the real quorbex.
std::string writeWrapper(const ScratchDirectory& dir, const std::string& body);
// Lines in the wrapper's call log.
int wrapperCalls(const ScratchDirectory& dir);

// The fault library (tests/faults) preloaded into the batch, its faults
// (QUORBEX_FAULT) for the batch alone, not for the shell or the quorbex it
// starts; its log goes to log unless that is "".
std::vector<std::string> batchFaults(const std::string& faults, const std::string& log = "");

// A call of the batch held by the fault library (held_call.h), with these faults.
HeldCall heldInBatch(const std::string& call, const std::string& faults = "");

// The name a batch of this host with this pid and start time would give its
// working directory.
std::string workDirectoryName(pid_t pid);

// The modification time of path, set.
void setModificationTime(const std::string& path, long seconds, long nanoseconds = 0);

ino_t inodeOf(const std::string& path);

// Waits (a bounded number of short sleeps) for a file to appear.
bool waitForFile(const std::string& path);

// A small tmpfs on the directory path, as a TARGET that fills up; unmounted
// when it goes. Mounting needs root.
struct TmpfsMount {
    std::string path;
    bool mounted;
    TmpfsMount(const std::string& directory, const char* options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
};
