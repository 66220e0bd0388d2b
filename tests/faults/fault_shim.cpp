// Preloaded into the converter, the batch or the thumbnailer (LD_PRELOAD) to
// make calls fail that plain files cannot make fail, or to hold a call until
// the test has done a neighbour's step. QUORBEX_FAULT names the faults, one
// or several separated by commas:
//   remove          removing "quorbex.$$$" fails
//   canvas          the calloc of the Canvas (71,680 bytes) fails
//   copy-buffer     the first malloc of 4,096 bytes after the Canvas fails
//   scratch-read    reading "quorbex.$$$" back fails with EIO behind its first 4,096 bytes
//   scratch-short   reading "quorbex.$$$" back meets its end one byte early
//   scratch-long    reading "quorbex.$$$" back yields one byte more than it holds
//   directory-lock  flock on a directory fails with EBADF, as over NFS
//   no-locks        every flock fails with ENOLCK, as on a file system without locks
//   FILE-write-K    the K-th write of FILE fails once with EIO; later writes work
//   FILE-close      closing FILE fails with EIO, after its data went out
//   digitizer-read-N  reading the digitizer file (a "*.dig" opened for
//                   reading) fails with EIO behind its first N bytes, as on
//                   a failing disk; N is 0 for the very first read
//   no-tmpfile      an openat with O_TMPFILE fails with EOPNOTSUPP, as on a
//                   file system without it
//   pause-write     the first write to a regular file (not standard error,
//                   not one opened for appending) writes half its bytes and
//                   then waits for a signal, for ever
//   pause-write-no-tmpfile  both
//   fifo-at-open    a "*.dig" opened with open() is replaced by a FIFO no one
//                   writes to right before, as by a neighbour between a
//                   look at the name and the open
//   eintr           every other read, pread and write of a regular file
//                   (above descriptor 2) fails with EINTR before it starts
//   no-null         opening /dev/null fails with ENOENT, as in a bare chroot
//   close=GLOB      closing a regular file whose path matches fails with EIO,
//                   after the close, as a write that fails late over NFS
//   futimens=GLOB   futimens on a file whose path matches fails with EIO
//   rename=GLOB     a rename whose new path matches fails with EIO
//   listing=GLOB    reading the listing of a directory whose path matches
//                   fails with EIO at its end, after every name came
//   clock-speed-N   the monotonic clock runs N times as fast from the
//                   program's start, so that what waits a second waits less
// FILE is dbl (a "*.dbl") or lbm (a "*.lbm"), as opened for writing, or
// scratch ("quorbex.$$$"), as a stream made from its descriptor. Such a file
// gets a 4,096-byte buffer, as on a disk of
// 4 KiB blocks, so that its count of writes does not depend on where the test
// runs; a buffer the program sets itself replaces it. A GLOB is matched
// (fnmatch) against the whole path, as /proc/self/fd gives a descriptor's.
// QUORBEX_FAULT_PROGRAM, when set, names the one program the faults and the
// hold apply to (as it was started, "quorbex-batch"); a shell or a quorbex
// that a batch starts then runs unchanged.
// QUORBEX_HOLD=CALL:GLOB[:N] holds the N-th call (the first by default) of
// CALL whose path matches: openat, fstatat, flock, rename, linkat, pipe2
// (its path is "") before the call, fork in the new child after it. The
// library then writes "CALL PATH PID" to QUORBEX_HOLD_DIR/held and waits
// until QUORBEX_HOLD_DIR/go exists (at most a minute), so that the test does
// the other side's step at that very moment. QUORBEX_HOLD_RAISE=N,M,...
// raises those signals there first, one after the other, in the process
// itself, so that each is taken in before the next comes.
// QUORBEX_FAULT_LOG, when set, names a file that gets a line for every fopen
// and fdopen,
// for every write of FILE, for the fault when it fires, for every fork, exec
// and flock found busy, and "cannot-inject" when it cannot fire here.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t kCanvasBytes = 71680;
constexpr std::size_t kCopyBufferBytes = 4096;
constexpr off64_t kReadableScratchBytes = 4096;
constexpr std::size_t kOutputBufferBytes = 4096;
const char kScratchName[] = "quorbex.$$$";

enum class Fault {
    Remove,
    Canvas,
    CopyBuffer,
    ScratchRead,
    ScratchShort,
    ScratchLong,
    DirectoryLock,
    NoLocks,
    OutputWrite,
    OutputClose,
    DigitizerRead,
    NoTmpfile,
    PauseWrite,
    FifoAtOpen,
    Eintr,
    NoNull,
    CloseFails,
    FutimensFails,
    RenameFails,
    ListingFails,
    ClockSpeed,
    Count
};
constexpr std::size_t kFaultCount = static_cast<std::size_t>(Fault::Count);

enum class Output { BlockList, Scratch, Picture };

struct FaultName {
    const char* name;
    Fault fault;
};

const FaultName kFaultNames[] = {
    {"remove", Fault::Remove},
    {"canvas", Fault::Canvas},
    {"copy-buffer", Fault::CopyBuffer},
    {"scratch-read", Fault::ScratchRead},
    {"scratch-short", Fault::ScratchShort},
    {"scratch-long", Fault::ScratchLong},
    {"directory-lock", Fault::DirectoryLock},
    {"no-locks", Fault::NoLocks},
    {"no-tmpfile", Fault::NoTmpfile},
    {"pause-write", Fault::PauseWrite},
    {"fifo-at-open", Fault::FifoAtOpen},
    {"eintr", Fault::Eintr},
    {"no-null", Fault::NoNull},
};

// The faults that take a path pattern: "NAME=GLOB".
const FaultName kPatternFaults[] = {
    {"close", Fault::CloseFails},
    {"futimens", Fault::FutimensFails},
    {"rename", Fault::RenameFails},
    {"listing", Fault::ListingFails},
};

struct OutputName {
    const char* name;
    Output output;
};

const OutputName kOutputNames[] = {
    {"dbl", Output::BlockList},
    {"scratch", Output::Scratch},
    {"lbm", Output::Picture},
};

constexpr std::size_t kLongestItem = 256;

// What QUORBEX_FAULT asks for. Filled once, without allocating: it is read inside malloc too.
struct Settings {
    bool unknown = false;  // an item no fault has
    bool applies = true;   // QUORBEX_FAULT_PROGRAM is this program, or unset
    bool wanted[kFaultCount] = {};
    char names[kFaultCount][kLongestItem] = {};     // each fault's item, for the log
    char patterns[kFaultCount][kLongestItem] = {};  // of the pattern faults
    Output faultyOutput = Output::BlockList;        // of OutputWrite and OutputClose
    unsigned long failingWrite = 0;                 // of OutputWrite, counted from 1
    unsigned long long readableDigitizerBytes = 0;  // of DigitizerRead
    long clockSpeed = 1;                            // of ClockSpeed
};
Settings settings;

template <std::size_t size>
void copyText(char (&to)[size], const char* text) {
    std::snprintf(to, size, "%s", text);
}

void want(Fault fault, const char* item) {
    std::size_t index = static_cast<std::size_t>(fault);
    settings.wanted[index] = true;
    copyText(settings.names[index], item);
}

// FILE-write-K or FILE-close; false for anything else.
bool parseOutputFault(const char* item) {
    for (const OutputName& entry : kOutputNames) {
        std::size_t length = std::strlen(entry.name);
        if (std::strncmp(item, entry.name, length) != 0 || item[length] != '-') continue;
        const char* action = item + length + 1;
        if (std::strcmp(action, "close") == 0) {
            settings.faultyOutput = entry.output;
            want(Fault::OutputClose, item);
            return true;
        }
        if (std::strncmp(action, "write-", 6) != 0 || action[6] < '1' || action[6] > '9') return false;
        char* end = nullptr;
        unsigned long write = std::strtoul(action + 6, &end, 10);
        if (*end != '\0') return false;
        settings.faultyOutput = entry.output;
        settings.failingWrite = write;
        want(Fault::OutputWrite, item);
        return true;
    }
    return false;
}

const char kDigitizerReadFault[] = "digitizer-read-";

// digitizer-read-N; false for anything else.
bool parseDigitizerReadFault(const char* item) {
    std::size_t length = sizeof kDigitizerReadFault - 1;
    if (std::strncmp(item, kDigitizerReadFault, length) != 0 || item[length] < '0' || item[length] > '9') {
        return false;
    }
    char* end = nullptr;
    unsigned long long bytes = std::strtoull(item + length, &end, 10);
    if (*end != '\0') return false;
    settings.readableDigitizerBytes = bytes;
    want(Fault::DigitizerRead, item);
    return true;
}

const char kClockSpeedFault[] = "clock-speed-";

// clock-speed-N; false for anything else.
bool parseClockSpeed(const char* item) {
    std::size_t length = sizeof kClockSpeedFault - 1;
    if (std::strncmp(item, kClockSpeedFault, length) != 0 || item[length] < '1' || item[length] > '9') return false;
    char* end = nullptr;
    long speed = std::strtol(item + length, &end, 10);
    if (*end != '\0') return false;
    settings.clockSpeed = speed;
    want(Fault::ClockSpeed, item);
    return true;
}

// NAME=GLOB; false for anything else.
bool parsePatternFault(const char* item) {
    const char* equals = std::strchr(item, '=');
    if (equals == nullptr || equals[1] == '\0') return false;
    for (const FaultName& entry : kPatternFaults) {
        std::size_t length = std::strlen(entry.name);
        if (static_cast<std::size_t>(equals - item) != length || std::strncmp(item, entry.name, length) != 0) continue;
        want(entry.fault, item);
        copyText(settings.patterns[static_cast<std::size_t>(entry.fault)], equals + 1);
        return true;
    }
    return false;
}

void parseItem(const char* item) {
    if (std::strcmp(item, "pause-write-no-tmpfile") == 0) {
        want(Fault::PauseWrite, item);
        want(Fault::NoTmpfile, "no-tmpfile");
        return;
    }
    for (const FaultName& entry : kFaultNames) {
        if (std::strcmp(item, entry.name) == 0) {
            want(entry.fault, item);
            return;
        }
    }
    if (!parseOutputFault(item) && !parseDigitizerReadFault(item) && !parsePatternFault(item) &&
        !parseClockSpeed(item)) {
        settings.unknown = true;
    }
}

// Read once, on the first call that needs it; getenv and the parsing allocate
// nothing, so this is safe inside malloc.
const Settings& faults() {
    static bool known = false;
    if (known) return settings;
    known = true;
    const char* program = std::getenv("QUORBEX_FAULT_PROGRAM");
    if (program != nullptr && *program != '\0') {
        settings.applies = program_invocation_short_name != nullptr &&
                           std::strcmp(program, program_invocation_short_name) == 0;
    }
    const char* list = std::getenv("QUORBEX_FAULT");
    for (const char* at = list; at != nullptr && *at != '\0';) {
        const char* comma = std::strchr(at, ',');
        std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - at) : std::strlen(at);
        char item[kLongestItem] = {};
        if (length == 0 || length >= sizeof item) {
            settings.unknown = true;
        } else {
            std::memcpy(item, at, length);
            parseItem(item);
        }
        at = comma != nullptr ? comma + 1 : nullptr;
    }
    return settings;
}

bool has(Fault fault) {
    const Settings& wanted = faults();
    return wanted.applies && wanted.wanted[static_cast<std::size_t>(fault)];
}

const char* nameOf(Fault fault) { return faults().names[static_cast<std::size_t>(fault)]; }
const char* patternOf(Fault fault) { return faults().patterns[static_cast<std::size_t>(fault)]; }

// The library's own files go straight to the kernel, past the calls it
// replaces: this runs inside malloc, close and write too.
int rawOpen(const char* path, int flags, mode_t mode = 0) {
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
void rawClose(int fd) { syscall(SYS_close, fd); }

void writeIgnoringErrors(int fd, const char* text, std::size_t size) {
    // A failed write here has no one to tell; the test sees what is missing.
    if (syscall(SYS_write, fd, text, size) < 0) return;
}

// One write per line.
void logLine(const char* first, const char* second = "", const char* third = "", const char* fourth = "") {
    const char* path = std::getenv("QUORBEX_FAULT_LOG");
    if (path == nullptr || *path == '\0' || !faults().applies) return;
    char line[1024];
    int length = std::snprintf(line, sizeof line, "%s%s%s%s\n", first, second, third, fourth);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
    int fd = rawOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeIgnoringErrors(fd, line, static_cast<std::size_t>(length));
    rawClose(fd);
}

// --- Paths, as the faults and the hold match them ---------------------------

constexpr std::size_t kLongestPath = 4096;

// The path of an open descriptor; "" when /proc cannot tell.
void descriptorPath(int fd, char (&path)[kLongestPath]) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
}

// The whole path of name in the directory open as directory.
void pathBelow(int directory, const char* name, char (&path)[kLongestPath]) {
    if (name == nullptr) name = "";
    if (name[0] == '/') {
        std::snprintf(path, sizeof path, "%s", name);
        return;
    }
    char base[kLongestPath];
    if (directory == AT_FDCWD) {
        if (getcwd(base, sizeof base) == nullptr) base[0] = '\0';
    } else {
        descriptorPath(directory, base);
    }
    std::snprintf(path, sizeof path, "%s/%s", base, name);
}

bool matches(Fault fault, const char* path) { return has(fault) && fnmatch(patternOf(fault), path, 0) == 0; }

bool isRegularFile(int fd) {
    struct stat status;
    return fd > STDERR_FILENO && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// --- The hold: a call that waits until the test has done its step ----------

struct Hold {
    bool wanted = false;
    char call[32] = {};
    char pattern[kLongestItem] = {};
    unsigned long number = 1;  // which matching call, from 1
    unsigned long seen = 0;
    bool done = false;
};

Hold& hold() {
    static Hold wanted;
    static bool known = false;
    if (known) return wanted;
    known = true;
    const char* text = std::getenv("QUORBEX_HOLD");
    if (text == nullptr || *text == '\0' || !faults().applies) return wanted;
    const char* colon = std::strchr(text, ':');
    std::size_t callLength = colon != nullptr ? static_cast<std::size_t>(colon - text) : 0;
    if (callLength == 0 || callLength >= sizeof wanted.call) return wanted;
    std::memcpy(wanted.call, text, callLength);
    copyText(wanted.pattern, colon + 1);
    // A last ":N" counts the calls; a pattern itself holds no colon.
    char* last = std::strrchr(wanted.pattern, ':');
    if (last != nullptr) {
        wanted.number = std::strtoul(last + 1, nullptr, 10);
        *last = '\0';
    }
    wanted.wanted = wanted.number > 0;
    return wanted;
}

// Whether this call is the one to hold; each matching call counts.
bool isHeldCall(const char* call, const char* path) {
    Hold& wanted = hold();
    if (!wanted.wanted || wanted.done || std::strcmp(call, wanted.call) != 0) return false;
    if (fnmatch(wanted.pattern, path, 0) != 0 || ++wanted.seen != wanted.number) return false;
    wanted.done = true;
    return true;
}

// Raises the signals asked for, then waits while the test acts.
void holdHere(const char* call, const char* path) {
    const char* signals = std::getenv("QUORBEX_HOLD_RAISE");
    for (const char* at = signals; at != nullptr && *at != '\0';) {
        char* end = nullptr;
        long signal = std::strtol(at, &end, 10);
        if (end == at) break;
        char line[32];
        std::snprintf(line, sizeof line, "raise %ld", signal);
        logLine(line);
        raise(static_cast<int>(signal));
        at = *end == ',' ? end + 1 : end;
    }
    const char* directory = std::getenv("QUORBEX_HOLD_DIR");
    if (directory == nullptr) return;
    char file[kLongestPath];
    std::snprintf(file, sizeof file, "%s/held", directory);
    char line[kLongestPath + 64];
    int length = std::snprintf(line, sizeof line, "%s %s %ld\n", call, path, static_cast<long>(getpid()));
    int fd = rawOpen(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (length > 0) writeIgnoringErrors(fd, line, static_cast<std::size_t>(length) < sizeof line ? length : 0);
    rawClose(fd);
    std::snprintf(file, sizeof file, "%s/go", directory);
    // A signal ends a sleep early; the wait goes on until the test says go.
    for (int wait = 0; wait < 60000 && access(file, F_OK) != 0; ++wait) {
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Called before the call.
void maybeHold(const char* call, const char* path) {
    if (isHeldCall(call, path)) holdHere(call, path);
}

void maybeHoldAt(const char* call, int directory, const char* name) {
    if (!hold().wanted) return;
    char path[kLongestPath];
    pathBelow(directory, name, path);
    maybeHold(call, path);
}

void maybeHoldOn(const char* call, int fd) {
    if (!hold().wanted) return;
    char path[kLongestPath];
    descriptorPath(fd, path);
    maybeHold(call, path);
}

// --- Faults of the batch's and the thumbnailer's own calls -------------------

// Every other read or write of a regular file is interrupted before it starts.
bool interrupted(int fd) {
    static bool interruptNext = true;
    if (!has(Fault::Eintr) || !isRegularFile(fd)) return false;
    interruptNext = !interruptNext;
    if (interruptNext) return false;
    static bool logged = false;
    if (!logged) logLine("fault eintr");
    logged = true;
    errno = EINTR;
    return true;
}

// The path pattern of fault, for the descriptor fd.
bool descriptorMatches(Fault fault, int fd) {
    if (!has(fault)) return false;
    char path[kLongestPath];
    descriptorPath(fd, path);
    if (!matches(fault, path)) return false;
    logLine("fault ", nameOf(fault), " ", path);
    return true;
}

bool isScratch(const char* name) { return name != nullptr && std::strcmp(name, kScratchName) == 0; }

bool endsWith(const char* name, const char* end) {
    std::size_t nameLength = std::strlen(name);
    std::size_t endLength = std::strlen(end);
    return nameLength >= endLength && std::strcmp(name + nameLength - endLength, end) == 0;
}

bool isFaultyOutput(const char* name, const char* mode) {
    if ((!has(Fault::OutputWrite) && !has(Fault::OutputClose)) || name == nullptr || mode == nullptr ||
        mode[0] != 'w') {
        return false;
    }
    switch (faults().faultyOutput) {
    case Output::BlockList:
        return endsWith(name, ".dbl");
    case Output::Scratch:
        return false;  // made from its descriptor, see fdopen
    case Output::Picture:
        return endsWith(name, ".lbm");
    }
    return false;
}

template <typename Function>
Function nextDefinition(const char* name) {
    void* address = dlsym(RTLD_NEXT, name);
    Function function;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

ssize_t realRead(int fd, void* bytes, std::size_t size) {
    static auto next = nextDefinition<ssize_t (*)(int, void*, std::size_t)>("read");
    return next(fd, bytes, size);
}

ssize_t realWrite(int fd, const void* bytes, std::size_t size) {
    static auto next = nextDefinition<ssize_t (*)(int, const void*, std::size_t)>("write");
    return next(fd, bytes, size);
}

// dlsym may allocate while it looks up the allocator; that memory comes from here.
alignas(std::max_align_t) unsigned char bootstrap[8192];
std::size_t bootstrapUsed = 0;
bool resolvingAllocator = false;
bool allocatorResolved = false;

void* bootstrapAllocate(std::size_t bytes) {
    std::size_t rounded = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (rounded > sizeof bootstrap - bootstrapUsed) return nullptr;
    void* block = bootstrap + bootstrapUsed;
    bootstrapUsed += rounded;
    return block;
}

bool isBootstrap(const void* block) {
    auto* byte = static_cast<const unsigned char*>(block);
    return byte >= bootstrap && byte < bootstrap + sizeof bootstrap;
}

using CallocFunction = void* (*)(std::size_t, std::size_t);
using MallocFunction = void* (*)(std::size_t);
using FreeFunction = void (*)(void*);
CallocFunction realCalloc = nullptr;
MallocFunction realMalloc = nullptr;
FreeFunction realFree = nullptr;

// False only while the lookup itself is running.
bool resolveAllocator() {
    if (allocatorResolved) return true;
    if (resolvingAllocator) return false;
    resolvingAllocator = true;
    realCalloc = nextDefinition<CallocFunction>("calloc");
    realMalloc = nextDefinition<MallocFunction>("malloc");
    realFree = nextDefinition<FreeFunction>("free");
    resolvingAllocator = false;
    allocatorResolved = true;
    return true;
}

bool canvasAllocated = false;
bool allocationFaultFired = false;

// A sanitizer linked into the program brings its own allocator, which the
// program's calls reach before they could reach this library.
bool servedHere(const char* function) {
    Dl_info here;
    Dl_info used;
    void* definition = dlsym(RTLD_DEFAULT, function);
    return definition != nullptr && dladdr(reinterpret_cast<void*>(&logLine), &here) != 0 &&
           dladdr(definition, &used) != 0 && here.dli_fbase == used.dli_fbase;
}

__attribute__((constructor)) void checkFault() {
    const char* holdText = std::getenv("QUORBEX_HOLD");
    bool badHold = holdText != nullptr && *holdText != '\0' && faults().applies && !hold().wanted;
    if (faults().unknown || badHold) {
        const char message[] = "fault shim: unknown QUORBEX_FAULT or QUORBEX_HOLD\n";
        writeIgnoringErrors(STDERR_FILENO, message, sizeof message - 1);
        _exit(125);
    }
    if (has(Fault::Canvas) && !servedHere("calloc")) {
        logLine("cannot-inject canvas: the program's calloc is its own (a sanitizer's allocator)");
    }
    if (has(Fault::CopyBuffer) && !servedHere("malloc")) {
        logLine("cannot-inject copy-buffer: the program's malloc is its own (a sanitizer's allocator)");
    }
}

// --- An output file whose one write or whose close fails --------------------

// As with reading, stdio writes and closes through internal calls that no
// preloaded write() or close() sees, so the stream is replaced as a whole.
// The converter opens each output for writing once: one of them at a time.
struct FaultyOutput {
    int fd = -1;
    unsigned long writes = 0;
};
FaultyOutput faultyOutputFile;
char outputBuffer[kOutputBufferBytes];

ssize_t faultyWrite(void* cookie, const char* bytes, std::size_t size) {
    auto* output = static_cast<FaultyOutput*>(cookie);
    ++output->writes;
    char line[64];
    std::snprintf(line, sizeof line, "write %lu: %zu bytes", output->writes, size);
    logLine(line);
    if (has(Fault::OutputWrite) && output->writes == faults().failingWrite) {
        logLine("fault ", nameOf(Fault::OutputWrite));
        errno = EIO;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t count = realWrite(output->fd, bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

int faultyClose(void* cookie) {
    auto* output = static_cast<FaultyOutput*>(cookie);
    int result = close(output->fd);
    output->fd = -1;
    if (result != 0 || !has(Fault::OutputClose)) return result;
    logLine("fault ", nameOf(Fault::OutputClose));
    errno = EIO;
    return -1;
}

FILE* openFaultyOutput(const char* name, const char* mode) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    faultyOutputFile.fd = fd;
    faultyOutputFile.writes = 0;
    cookie_io_functions_t functions = {nullptr, faultyWrite, nullptr, faultyClose};
    FILE* stream = fopencookie(&faultyOutputFile, mode, functions);
    if (stream == nullptr) {
        close(fd);
        faultyOutputFile.fd = -1;
        return nullptr;
    }
    std::setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    return stream;
}

// --- The scratch file, written and read back through one stream -------------

// The converter makes the scratch file's stream from the descriptor it
// checked, so the shim replaces that stream when a fault concerns it.
struct ScratchStream {
    FaultyOutput output;  // its writes and its close, as for the other outputs
    off64_t position = 0;
    bool extraGiven = false;
};
ScratchStream scratchStream;

bool wantsScratchStream() {
    bool scratchOutputFault =
        (has(Fault::OutputWrite) || has(Fault::OutputClose)) && faults().faultyOutput == Output::Scratch;
    return scratchOutputFault || has(Fault::ScratchRead) || has(Fault::ScratchShort) || has(Fault::ScratchLong);
}

bool isScratchDescriptor(int fd) {
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && lstat(kScratchName, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

ssize_t scratchRead(void* cookie, char* buffer, std::size_t size) {
    auto* scratch = static_cast<ScratchStream*>(cookie);
    const Fault fault = has(Fault::ScratchRead) ? Fault::ScratchRead : Fault::ScratchShort;
    std::size_t allowed = size;
    if (has(Fault::ScratchRead) || has(Fault::ScratchShort)) {
        struct stat status;
        off64_t end = fault == Fault::ScratchRead ? kReadableScratchBytes
                      : fstat(scratch->output.fd, &status) == 0 ? status.st_size - 1
                                                                : 0;
        if (scratch->position >= end) {
            logLine("fault ", nameOf(fault));
            if (fault == Fault::ScratchShort) return 0;
            errno = EIO;
            return -1;
        }
        if (static_cast<off64_t>(size) > end - scratch->position) {
            allowed = static_cast<std::size_t>(end - scratch->position);
        }
    }
    ssize_t count = realRead(scratch->output.fd, buffer, allowed);
    if (count == 0 && has(Fault::ScratchLong) && !scratch->extraGiven) {
        logLine("fault ", nameOf(Fault::ScratchLong));
        scratch->extraGiven = true;
        buffer[0] = 'X';
        return 1;
    }
    if (count > 0) scratch->position += count;
    return count;
}

ssize_t scratchWrite(void* cookie, const char* bytes, std::size_t size) {
    auto* scratch = static_cast<ScratchStream*>(cookie);
    ssize_t count = faultyWrite(&scratch->output, bytes, size);
    if (count > 0) scratch->position += count;
    return count;
}

int scratchSeek(void* cookie, off64_t* position, int whence) {
    auto* scratch = static_cast<ScratchStream*>(cookie);
    off64_t result = lseek64(scratch->output.fd, *position, whence);
    if (result < 0) return -1;
    *position = result;
    scratch->position = result;
    return 0;
}

int scratchClose(void* cookie) { return faultyClose(&static_cast<ScratchStream*>(cookie)->output); }

FILE* openScratchStream(int fd, const char* mode) {
    scratchStream.output.fd = fd;
    scratchStream.output.writes = 0;
    scratchStream.position = 0;
    scratchStream.extraGiven = false;
    cookie_io_functions_t functions = {scratchRead, scratchWrite, scratchSeek, scratchClose};
    FILE* stream = fopencookie(&scratchStream, mode, functions);
    if (stream != nullptr) std::setvbuf(stream, outputBuffer, _IOFBF, sizeof outputBuffer);
    return stream;
}

// --- The digitizer file, read through a stream whose one read fails --------

// Counted in bytes, not in reads: how stdio splits the program's reads into
// calls of this stream depends on the buffer the program sets.
struct FailingDigitizer {
    int fd = -1;
    unsigned long long delivered = 0;
};
FailingDigitizer failingDigitizer;

ssize_t failingDigitizerReadCall(void* cookie, char* buffer, std::size_t size) {
    auto* input = static_cast<FailingDigitizer*>(cookie);
    const unsigned long long readableDigitizerBytes = faults().readableDigitizerBytes;
    if (input->delivered >= readableDigitizerBytes) {
        logLine("fault ", nameOf(Fault::DigitizerRead));
        errno = EIO;
        return -1;
    }
    unsigned long long allowed = readableDigitizerBytes - input->delivered;
    ssize_t count = realRead(input->fd, buffer, size < allowed ? size : static_cast<std::size_t>(allowed));
    if (count > 0) input->delivered += static_cast<unsigned long long>(count);
    return count;
}

int failingDigitizerClose(void* cookie) {
    auto* input = static_cast<FailingDigitizer*>(cookie);
    int result = close(input->fd);
    input->fd = -1;
    return result;
}

bool isFaultyDigitizer(const char* name, const char* mode) {
    return has(Fault::DigitizerRead) && name != nullptr && mode != nullptr && mode[0] == 'r' &&
           endsWith(name, ".dig") && failingDigitizer.fd < 0;
}

FILE* openFailingDigitizer(const char* name, const char* mode) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    failingDigitizer.fd = fd;
    failingDigitizer.delivered = 0;
    cookie_io_functions_t functions = {failingDigitizerReadCall, nullptr, nullptr, failingDigitizerClose};
    FILE* stream = fopencookie(&failingDigitizer, mode, functions);
    if (stream == nullptr) {
        close(fd);
        failingDigitizer.fd = -1;
    }
    return stream;
}

using FopenFunction = FILE* (*)(const char*, const char*);

FILE* openStream(FopenFunction realOpen, const char* name, const char* mode) {
    logLine("fopen ", name != nullptr ? name : "(null)", " ", mode != nullptr ? mode : "(null)");
    if (isFaultyOutput(name, mode) && faultyOutputFile.fd < 0) return openFaultyOutput(name, mode);
    if (isFaultyDigitizer(name, mode)) return openFailingDigitizer(name, mode);
    return realOpen(name, mode);
}

int refuseScratchRemoval(const char* name) {
    if (!has(Fault::Remove) || !isScratch(name)) return 0;
    logLine("fault remove");
    errno = EACCES;
    return -1;
}

bool isDirectory(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

bool refusesTmpfile() { return has(Fault::NoTmpfile); }

// The log is opened for appending, and standard error may be a file too.
bool isPausedWrite(int fd) {
    static bool paused = false;
    if (paused || !has(Fault::PauseWrite) || fd <= STDERR_FILENO) return false;
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    paused = true;
    return true;
}

using OpenatFunction = int (*)(int, const char*, int, ...);

void turnIntoFifo(const char* name) {
    static bool turned = false;
    if (turned || !has(Fault::FifoAtOpen) || name == nullptr || !endsWith(name, ".dig")) return;
    turned = true;
    if (unlink(name) == 0 && mkfifo(name, 0644) == 0) logLine("fault ", nameOf(Fault::FifoAtOpen));
}

// The mode is there only with O_CREAT or O_TMPFILE, promoted to int; never
// in a fortified open without one (arguments null).
int openFile(OpenatFunction realOpenat, int directory, const char* name, int flags, std::va_list* arguments) {
    bool hasMode = arguments != nullptr && ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE);
    mode_t mode = hasMode ? static_cast<mode_t>(va_arg(*arguments, int)) : 0;
    turnIntoFifo(name);
    if (refusesTmpfile() && (flags & O_TMPFILE) == O_TMPFILE) {
        logLine("fault no-tmpfile");
        errno = EOPNOTSUPP;
        return -1;
    }
    if (has(Fault::NoNull) && name != nullptr && std::strcmp(name, "/dev/null") == 0) {
        logLine("fault no-null");
        errno = ENOENT;
        return -1;
    }
    maybeHoldAt("openat", directory, name);
    return realOpenat(directory, name, flags, mode);
}

// Held first, then perhaps failed, by the new name's whole path.
bool failsRename(int directory, const char* name) {
    if (!hold().wanted && !has(Fault::RenameFails)) return false;
    char path[kLongestPath];
    pathBelow(directory, name, path);
    maybeHold("rename", path);
    if (!matches(Fault::RenameFails, path)) return false;
    logLine("fault ", nameOf(Fault::RenameFails), " ", path);
    errno = EIO;
    return true;
}

}  // namespace

extern "C" {

void* calloc(std::size_t count, std::size_t size) {
    bool overflows = count != 0 && size > SIZE_MAX / count;
    if (!resolveAllocator()) return overflows ? nullptr : bootstrapAllocate(count * size);
    bool isCanvas = !overflows && count * size == kCanvasBytes;
    if (isCanvas && has(Fault::Canvas) && !allocationFaultFired) {
        allocationFaultFired = true;
        logLine("fault canvas");
        errno = ENOMEM;
        return nullptr;
    }
    void* block = realCalloc(count, size);
    if (isCanvas && block != nullptr) canvasAllocated = true;
    return block;
}

void* malloc(std::size_t size) {
    if (!resolveAllocator()) return bootstrapAllocate(size);
    if (size == kCopyBufferBytes && canvasAllocated && has(Fault::CopyBuffer) && !allocationFaultFired) {
        allocationFaultFired = true;
        logLine("fault copy-buffer");
        errno = ENOMEM;
        return nullptr;
    }
    return realMalloc(size);
}

void free(void* block) {
    if (block == nullptr || isBootstrap(block)) return;
    if (!resolveAllocator()) return;  // only while dlsym runs: a small leak
    realFree(block);
}

FILE* fopen(const char* name, const char* mode) {
    static FopenFunction realOpen = nextDefinition<FopenFunction>("fopen");
    return openStream(realOpen, name, mode);
}

FILE* fopen64(const char* name, const char* mode) {
    static FopenFunction realOpen = nextDefinition<FopenFunction>("fopen64");
    return openStream(realOpen, name, mode);
}

FILE* fdopen(int fd, const char* mode) {
    static auto realFdopen = nextDefinition<FILE* (*)(int, const char*)>("fdopen");
    bool scratch = isScratchDescriptor(fd);
    logLine("fdopen ", scratch ? kScratchName : "(another file)", " ", mode != nullptr ? mode : "(null)");
    if (scratch && wantsScratchStream()) return openScratchStream(fd, mode);
    return realFdopen(fd, mode);
}

// glibc's remove() reaches the kernel without calling unlink(); all three are covered.
int remove(const char* name) {
    static auto realRemove = nextDefinition<int (*)(const char*)>("remove");
    if (refuseScratchRemoval(name) != 0) return -1;
    return realRemove(name);
}

int unlink(const char* name) {
    static auto realUnlink = nextDefinition<int (*)(const char*)>("unlink");
    if (refuseScratchRemoval(name) != 0) return -1;
    return realUnlink(name);
}

int unlinkat(int directory, const char* name, int flags) {
    static auto realUnlinkat = nextDefinition<int (*)(int, const char*, int)>("unlinkat");
    if (refuseScratchRemoval(name) != 0) return -1;
    return realUnlinkat(directory, name, flags);
}

// A sanitizer's interceptor of write, in the program, calls on to this one.
ssize_t write(int fd, const void* bytes, std::size_t size) {
    if (interrupted(fd)) return -1;
    if (size < 2 || !isPausedWrite(fd)) return realWrite(fd, bytes, size);
    ssize_t half = realWrite(fd, bytes, size / 2);
    logLine("fault ", nameOf(Fault::PauseWrite));
    for (;;) pause();
    return half;
}

ssize_t read(int fd, void* bytes, std::size_t size) {
    if (interrupted(fd)) return -1;
    return realRead(fd, bytes, size);
}

ssize_t pread(int fd, void* bytes, std::size_t size, off_t offset) {
    static auto next = nextDefinition<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
    if (interrupted(fd)) return -1;
    return next(fd, bytes, size, offset);
}

ssize_t pread64(int fd, void* bytes, std::size_t size, off64_t offset) {
    static auto next = nextDefinition<ssize_t (*)(int, void*, std::size_t, off64_t)>("pread64");
    if (interrupted(fd)) return -1;
    return next(fd, bytes, size, offset);
}

// What _FORTIFY_SOURCE makes of a read into a buffer of known size.
ssize_t __read_chk(int fd, void* bytes, std::size_t size, std::size_t room) {
    static auto next = nextDefinition<ssize_t (*)(int, void*, std::size_t, std::size_t)>("__read_chk");
    if (interrupted(fd)) return -1;
    return next(fd, bytes, size, room);
}

ssize_t __pread64_chk(int fd, void* bytes, std::size_t size, off64_t offset, std::size_t room) {
    static auto next = nextDefinition<ssize_t (*)(int, void*, std::size_t, off64_t, std::size_t)>("__pread64_chk");
    if (interrupted(fd)) return -1;
    return next(fd, bytes, size, offset, room);
}

// The file is closed all the same; only the answer says it failed.
int close(int fd) {
    static auto next = nextDefinition<int (*)(int)>("close");
    bool fails = has(Fault::CloseFails) && isRegularFile(fd) && descriptorMatches(Fault::CloseFails, fd);
    int result = next(fd);
    if (result != 0 || !fails) return result;
    errno = EIO;
    return -1;
}

int futimens(int fd, const struct timespec times[2]) {
    static auto next = nextDefinition<int (*)(int, const struct timespec*)>("futimens");
    if (descriptorMatches(Fault::FutimensFails, fd)) {
        errno = EIO;
        return -1;
    }
    return next(fd, times);
}

int fstatat(int directory, const char* name, struct stat* status, int flags) {
    static auto next = nextDefinition<int (*)(int, const char*, struct stat*, int)>("fstatat");
    maybeHoldAt("fstatat", directory, name);
    return next(directory, name, status, flags);
}

int fstatat64(int directory, const char* name, struct stat64* status, int flags) {
    static auto next = nextDefinition<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    maybeHoldAt("fstatat", directory, name);
    return next(directory, name, status, flags);
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
    static auto next = nextDefinition<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (failsRename(toDirectory, to)) return -1;
    return next(fromDirectory, from, toDirectory, to, flags);
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    static auto next = nextDefinition<int (*)(int, const char*, int, const char*)>("renameat");
    if (failsRename(toDirectory, to)) return -1;
    return next(fromDirectory, from, toDirectory, to);
}

int rename(const char* from, const char* to) {
    static auto next = nextDefinition<int (*)(const char*, const char*)>("rename");
    if (failsRename(AT_FDCWD, to)) return -1;
    return next(from, to);
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    static auto next = nextDefinition<int (*)(int, const char*, int, const char*, int)>("linkat");
    maybeHoldAt("linkat", toDirectory, to);
    return next(fromDirectory, from, toDirectory, to, flags);
}

int pipe2(int ends[2], int flags) {
    static auto next = nextDefinition<int (*)(int*, int)>("pipe2");
    maybeHold("pipe2", "");
    return next(ends, flags);
}

// A listing's end that is a failure: every name came, yet the read failed.
struct dirent* readdir(DIR* listing) {
    static auto next = nextDefinition<struct dirent* (*)(DIR*)>("readdir");
    errno = 0;
    struct dirent* entry = next(listing);
    if (entry == nullptr && errno == 0 && descriptorMatches(Fault::ListingFails, dirfd(listing))) errno = EIO;
    return entry;
}

struct dirent64* readdir64(DIR* listing) {
    static auto next = nextDefinition<struct dirent64* (*)(DIR*)>("readdir64");
    errno = 0;
    struct dirent64* entry = next(listing);
    if (entry == nullptr && errno == 0 && descriptorMatches(Fault::ListingFails, dirfd(listing))) errno = EIO;
    return entry;
}

int clock_gettime(clockid_t clock, struct timespec* time) {
    static auto next = nextDefinition<int (*)(clockid_t, struct timespec*)>("clock_gettime");
    int result = next(clock, time);
    if (result != 0 || clock != CLOCK_MONOTONIC || !has(Fault::ClockSpeed)) return result;
    static struct timespec start = *time;
    long long since = (time->tv_sec - start.tv_sec) * 1000000000ll + (time->tv_nsec - start.tv_nsec);
    long long faster = since * faults().clockSpeed + start.tv_nsec;
    time->tv_sec = start.tv_sec + static_cast<time_t>(faster / 1000000000ll);
    time->tv_nsec = static_cast<long>(faster % 1000000000ll);
    return 0;
}

// Counted in the parent, held in the new child.
pid_t fork() {
    static auto next = nextDefinition<pid_t (*)()>("fork");
    static unsigned long forks = 0;
    ++forks;
    bool holdChild = isHeldCall("fork", "");
    pid_t pid = next();
    if (pid > 0) {
        char line[64];
        std::snprintf(line, sizeof line, "fork %lu: %ld", forks, static_cast<long>(pid));
        logLine(line);
    }
    if (pid == 0 && holdChild) holdHere("fork", "");
    return pid;
}

int execv(const char* program, char* const arguments[]) {
    static auto next = nextDefinition<int (*)(const char*, char* const*)>("execv");
    logLine("execv ", program);
    return next(program, arguments);
}

int open(const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, AT_FDCWD, name, flags, &arguments);
    va_end(arguments);
    return fd;
}

int open64(const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, AT_FDCWD, name, flags, &arguments);
    va_end(arguments);
    return fd;
}

int openat(int directory, const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, directory, name, flags, &arguments);
    va_end(arguments);
    return fd;
}

int openat64(int directory, const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, directory, name, flags, &arguments);
    va_end(arguments);
    return fd;
}

// What _FORTIFY_SOURCE makes of an open whose flags are not known at compile time.
int __open_2(const char* name, int flags) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    return openFile(realOpenat, AT_FDCWD, name, flags, nullptr);
}

int __open64_2(const char* name, int flags) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    return openFile(realOpenat, AT_FDCWD, name, flags, nullptr);
}

int __openat_2(int directory, const char* name, int flags) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    return openFile(realOpenat, directory, name, flags, nullptr);
}

int __openat64_2(int directory, const char* name, int flags) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    return openFile(realOpenat, directory, name, flags, nullptr);
}

// Over NFS, flock becomes a POSIX lock, which needs a descriptor open for writing.
int flock(int fd, int operation) {
    static auto realFlock = nextDefinition<int (*)(int, int)>("flock");
    maybeHoldOn("flock", fd);
    if (has(Fault::DirectoryLock) && isDirectory(fd)) {
        logLine("fault directory-lock");
        errno = EBADF;
        return -1;
    }
    if (has(Fault::NoLocks)) {
        // Once: a run that tried for ever would fill the log.
        static bool logged = false;
        if (!logged) logLine("fault no-locks");
        logged = true;
        errno = ENOLCK;
        return -1;
    }
    int result = realFlock(fd, operation);
    if (result != 0 && errno == EWOULDBLOCK) {
        int error = errno;
        char path[kLongestPath];
        descriptorPath(fd, path);
        logLine("flock busy ", path);
        errno = error;
    }
    return result;
}

}  // extern "C"
