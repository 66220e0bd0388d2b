// Preloaded into the converter or the thumbnailer (LD_PRELOAD) to make one
// call fail that plain files cannot make fail. QUORBEX_FAULT names the fault:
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
// FILE is dbl (a "*.dbl") or lbm (a "*.lbm"), as opened for writing, or
// scratch ("quorbex.$$$"), as a stream made from its descriptor. Such a file
// gets a 4,096-byte buffer, as on a disk of
// 4 KiB blocks, so that its count of writes does not depend on where the test
// runs; a buffer the program sets itself replaces it.
// QUORBEX_FAULT_LOG, when set, names a file that gets a line for every fopen
// and fdopen,
// for every write of FILE, for the fault when it fires, and "cannot-inject"
// when it cannot fire here.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kCanvasBytes = 71680;
constexpr std::size_t kCopyBufferBytes = 4096;
constexpr off64_t kReadableScratchBytes = 4096;
constexpr std::size_t kOutputBufferBytes = 4096;
const char kScratchName[] = "quorbex.$$$";

enum class Fault {
    Unknown,
    None,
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
    PauseWriteNoTmpfile,
    FifoAtOpen
};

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
    {"pause-write-no-tmpfile", Fault::PauseWriteNoTmpfile},
    {"fifo-at-open", Fault::FifoAtOpen},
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

const char* faultName = "";
Output faultyOutput = Output::BlockList;  // of OutputWrite and OutputClose
unsigned long failingWrite = 0;           // of OutputWrite, counted from 1

// FILE-write-K or FILE-close; Unknown for anything else.
Fault parseOutputFault(const char* name) {
    for (const OutputName& entry : kOutputNames) {
        std::size_t length = std::strlen(entry.name);
        if (std::strncmp(name, entry.name, length) != 0 || name[length] != '-') continue;
        const char* action = name + length + 1;
        faultyOutput = entry.output;
        if (std::strcmp(action, "close") == 0) return Fault::OutputClose;
        if (std::strncmp(action, "write-", 6) != 0 || action[6] < '1' || action[6] > '9') return Fault::Unknown;
        char* end = nullptr;
        failingWrite = std::strtoul(action + 6, &end, 10);
        return *end == '\0' ? Fault::OutputWrite : Fault::Unknown;
    }
    return Fault::Unknown;
}

const char kDigitizerReadFault[] = "digitizer-read-";
unsigned long long readableDigitizerBytes = 0;  // of DigitizerRead

// digitizer-read-N; Unknown for anything else.
Fault parseDigitizerReadFault(const char* name) {
    std::size_t length = sizeof kDigitizerReadFault - 1;
    if (std::strncmp(name, kDigitizerReadFault, length) != 0 || name[length] < '0' || name[length] > '9') {
        return Fault::Unknown;
    }
    char* end = nullptr;
    readableDigitizerBytes = std::strtoull(name + length, &end, 10);
    return *end == '\0' ? Fault::DigitizerRead : Fault::Unknown;
}

// Read once, on the first call that needs it; getenv and the parsing allocate
// nothing, so this is safe inside malloc.
Fault wantedFault() {
    static bool known = false;
    static Fault fault = Fault::None;
    if (known) return fault;
    const char* name = std::getenv("QUORBEX_FAULT");
    if (name != nullptr && *name != '\0') {
        faultName = name;
        fault = parseOutputFault(name);
        if (fault == Fault::Unknown) fault = parseDigitizerReadFault(name);
        for (const FaultName& entry : kFaultNames) {
            if (std::strcmp(name, entry.name) == 0) fault = entry.fault;
        }
    }
    known = true;
    return fault;
}

void writeIgnoringErrors(int fd, const char* text, std::size_t size) {
    // A failed write here has no one to tell; the test sees what is missing.
    if (write(fd, text, size) < 0) return;
}

// One write per line with plain system calls: this runs inside malloc too.
void logLine(const char* first, const char* second = "", const char* third = "", const char* fourth = "") {
    const char* path = std::getenv("QUORBEX_FAULT_LOG");
    if (path == nullptr || *path == '\0') return;
    char line[512];
    int length = std::snprintf(line, sizeof line, "%s%s%s%s\n", first, second, third, fourth);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeIgnoringErrors(fd, line, static_cast<std::size_t>(length));
    close(fd);
}

bool isScratch(const char* name) { return name != nullptr && std::strcmp(name, kScratchName) == 0; }

bool endsWith(const char* name, const char* end) {
    std::size_t nameLength = std::strlen(name);
    std::size_t endLength = std::strlen(end);
    return nameLength >= endLength && std::strcmp(name + nameLength - endLength, end) == 0;
}

bool isFaultyOutput(const char* name, const char* mode) {
    Fault fault = wantedFault();
    if ((fault != Fault::OutputWrite && fault != Fault::OutputClose) || name == nullptr || mode == nullptr ||
        mode[0] != 'w') {
        return false;
    }
    switch (faultyOutput) {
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
    Fault fault = wantedFault();
    if (fault == Fault::Unknown) {
        const char message[] = "fault shim: unknown QUORBEX_FAULT\n";
        writeIgnoringErrors(STDERR_FILENO, message, sizeof message - 1);
        _exit(125);
    }
    if (fault == Fault::Canvas && !servedHere("calloc")) {
        logLine("cannot-inject canvas: the program's calloc is its own (a sanitizer's allocator)");
    }
    if (fault == Fault::CopyBuffer && !servedHere("malloc")) {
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
    if (wantedFault() == Fault::OutputWrite && output->writes == failingWrite) {
        logLine("fault ", faultName);
        errno = EIO;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        ssize_t count = write(output->fd, bytes + done, size - done);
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
    if (result != 0 || wantedFault() != Fault::OutputClose) return result;
    logLine("fault ", faultName);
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
    Fault fault = wantedFault();
    bool scratchOutputFault = (fault == Fault::OutputWrite || fault == Fault::OutputClose) && faultyOutput == Output::Scratch;
    return scratchOutputFault || fault == Fault::ScratchRead || fault == Fault::ScratchShort ||
           fault == Fault::ScratchLong;
}

bool isScratchDescriptor(int fd) {
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && lstat(kScratchName, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

ssize_t scratchRead(void* cookie, char* buffer, std::size_t size) {
    auto* scratch = static_cast<ScratchStream*>(cookie);
    Fault fault = wantedFault();
    std::size_t allowed = size;
    if (fault == Fault::ScratchRead || fault == Fault::ScratchShort) {
        struct stat status;
        off64_t end = fault == Fault::ScratchRead ? kReadableScratchBytes
                      : fstat(scratch->output.fd, &status) == 0 ? status.st_size - 1
                                                                : 0;
        if (scratch->position >= end) {
            logLine("fault ", faultName);
            if (fault == Fault::ScratchShort) return 0;
            errno = EIO;
            return -1;
        }
        if (static_cast<off64_t>(size) > end - scratch->position) {
            allowed = static_cast<std::size_t>(end - scratch->position);
        }
    }
    ssize_t count = read(scratch->output.fd, buffer, allowed);
    if (count == 0 && fault == Fault::ScratchLong && !scratch->extraGiven) {
        logLine("fault ", faultName);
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
    if (input->delivered >= readableDigitizerBytes) {
        logLine("fault ", faultName);
        errno = EIO;
        return -1;
    }
    unsigned long long allowed = readableDigitizerBytes - input->delivered;
    ssize_t count = read(input->fd, buffer, size < allowed ? size : static_cast<std::size_t>(allowed));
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
    return wantedFault() == Fault::DigitizerRead && name != nullptr && mode != nullptr && mode[0] == 'r' &&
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
    if (wantedFault() != Fault::Remove || !isScratch(name)) return 0;
    logLine("fault remove");
    errno = EACCES;
    return -1;
}

bool isDirectory(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

bool refusesTmpfile() {
    Fault fault = wantedFault();
    return fault == Fault::NoTmpfile || fault == Fault::PauseWriteNoTmpfile;
}

// The log is opened for appending, and standard error may be a file too.
bool isPausedWrite(int fd) {
    static bool paused = false;
    Fault fault = wantedFault();
    if (paused || (fault != Fault::PauseWrite && fault != Fault::PauseWriteNoTmpfile) || fd <= STDERR_FILENO) {
        return false;
    }
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    paused = true;
    return true;
}

using OpenatFunction = int (*)(int, const char*, int, ...);

void turnIntoFifo(const char* name) {
    static bool turned = false;
    if (turned || wantedFault() != Fault::FifoAtOpen || name == nullptr || !endsWith(name, ".dig")) return;
    turned = true;
    if (unlink(name) == 0 && mkfifo(name, 0644) == 0) logLine("fault ", faultName);
}

// The mode is there only with O_CREAT or O_TMPFILE, promoted to int.
int openFile(OpenatFunction realOpenat, int directory, const char* name, int flags, std::va_list arguments) {
    bool hasMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    mode_t mode = hasMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
    turnIntoFifo(name);
    if (refusesTmpfile() && (flags & O_TMPFILE) == O_TMPFILE) {
        logLine("fault no-tmpfile");
        errno = EOPNOTSUPP;
        return -1;
    }
    return realOpenat(directory, name, flags, mode);
}

}  // namespace

extern "C" {

void* calloc(std::size_t count, std::size_t size) {
    bool overflows = count != 0 && size > SIZE_MAX / count;
    if (!resolveAllocator()) return overflows ? nullptr : bootstrapAllocate(count * size);
    bool isCanvas = !overflows && count * size == kCanvasBytes;
    if (isCanvas && wantedFault() == Fault::Canvas && !allocationFaultFired) {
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
    if (size == kCopyBufferBytes && canvasAllocated && wantedFault() == Fault::CopyBuffer && !allocationFaultFired) {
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
    static auto realWrite = nextDefinition<ssize_t (*)(int, const void*, std::size_t)>("write");
    if (size < 2 || !isPausedWrite(fd)) return realWrite(fd, bytes, size);
    ssize_t half = realWrite(fd, bytes, size / 2);
    logLine("fault ", faultName);
    for (;;) pause();
    return half;
}

int open(const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, AT_FDCWD, name, flags, arguments);
    va_end(arguments);
    return fd;
}

int open64(const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, AT_FDCWD, name, flags, arguments);
    va_end(arguments);
    return fd;
}

int openat(int directory, const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, directory, name, flags, arguments);
    va_end(arguments);
    return fd;
}

int openat64(int directory, const char* name, int flags, ...) {
    static auto realOpenat = nextDefinition<OpenatFunction>("openat64");
    std::va_list arguments;
    va_start(arguments, flags);
    int fd = openFile(realOpenat, directory, name, flags, arguments);
    va_end(arguments);
    return fd;
}

// Over NFS, flock becomes a POSIX lock, which needs a descriptor open for writing.
int flock(int fd, int operation) {
    static auto realFlock = nextDefinition<int (*)(int, int)>("flock");
    if (wantedFault() == Fault::DirectoryLock && isDirectory(fd)) {
        logLine("fault directory-lock");
        errno = EBADF;
        return -1;
    }
    if (wantedFault() == Fault::NoLocks) {
        // Once: a run that tried for ever would fill the log.
        static bool logged = false;
        if (!logged) logLine("fault no-locks");
        logged = true;
        errno = ENOLCK;
        return -1;
    }
    return realFlock(fd, operation);
}

}  // extern "C"
