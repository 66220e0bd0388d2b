// quorbex-batch: converts every digitizer file under SOURCE into TARGET under
// its full name, by running the quorbex binary once per file, N at a time.
//
// Each conversion runs in a slot directory of this batch's own working
// directory TARGET/.quorbex-batch-work.HOST.PID.RAND, where quorbex sees a
// short picture name and a short input name (a link to the file it was given
// as descriptor 3). Its outputs are renamed into place only when it succeeded,
// the picture first, so TARGET never holds a block list without its picture.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console.h"
#include "digitizer.h"
#include "run.h"

namespace {

// Every working directory of every batch starts so; the walk never enters one.
const char kWorkPrefix[] = ".quorbex-batch-work.";

// In a slot: quorbex writes its picture and block list as OUTPUT_STEM.lbm and
// .dbl, and its scratch file beside the input link.
const char kOutputDirectory[] = "o";
// The two paths below must stay this stem plus an extension: quorbex is given the stem, and its
// results are fetched by the full names.
const char kOutputStem[] = "o/p";
const char kPictureOut[] = "o/p.lbm";
const char kBlockListOut[] = "o/p.dbl";
const char kFallbackInputName[] = "input.dig";

enum ExitStatus { kAllConverted = 0, kSomeFailed = 1, kCannotStart = 2, kInterrupted = 130 };

struct Options {
    // Zero means not given; parseCount refuses a zero, so parseArguments can tell the two apart
    // and put in the processor count.
    long jobs = 0;
    bool force = false;
    bool noBlockList = false;
    long shard = 1;
    long shards = 1;
    std::string quorbex;
    std::string source;
    std::string target;
};

// Also used for entries the walk could not read, whose message is the bare system error text until
// main puts "cannot be read: " in front.
struct Failure {
    std::string path;  // relative to SOURCE
    std::string message;
};

// One place where a conversion can run, reused for file after file. A pid of -1 marks it free;
// entry has meaning only while a child runs, and the two descriptors stay open for the whole run.
struct Slot {
    pid_t pid = -1;
    std::size_t entry = 0;
    int directory = -1;
    int errors = -1;  // quorbex's standard error
    std::string inputName;
};

Options options;
// Source files are opened below sourceFd and outputs placed below targetFd, so the lists can hold
// names relative to either.
int sourceFd = -1;
int targetFd = -1;
// Device and inode together identify TARGET however it was spelled, so walk can pass it by when it
// lies inside SOURCE.
dev_t targetDevice;
ino_t targetInode;
int workFd = -1;
std::string workName;
int nullFd = -1;

std::vector<std::string> digitizerFiles;  // relative to SOURCE, sorted
std::vector<std::string> otherFiles;
std::vector<Failure> unreadable;
std::vector<std::size_t> share;  // this shard's indices into digitizerFiles
std::vector<bool> clashes;       // by index into digitizerFiles
// TARGET-relative directories already made or found, so that makeOutputDirectories need not ask
// the system for them again.
std::set<std::string> madeDirectories;

std::size_t converted = 0;
std::size_t alreadyThere = 0;
std::size_t notConverted = 0;  // stopped by an interruption
std::vector<Failure> failures;
bool progressShown = false;

volatile std::sig_atomic_t stopRequested = 0;

// Only sets the flag, since little else may be done in a signal handler; convertShare looks at it
// at the top of its loop, and printSummary and main read it at the end.
void onStopSignal(int) { stopRequested = 1; }

void say(const char* format, ...) QUORBEX_PRINTF(1, 2);
void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

std::string sourcePath(const std::string& relative) {
    if (!options.source.empty() && options.source.back() == '/') return options.source + relative;
    return options.source + "/" + relative;
}

// 1234567 as "1,234,567".
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567
    // with at = 7, then 1,234,567 with at = 4, and at = 1 ends the loop.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

void printUsage() {
    say("usage: quorbex-batch [options] SOURCE TARGET\n"
        "  -j N, --jobs N   N conversions at once (default: the number of processors)\n"
        "  --force          convert again and replace pictures already in TARGET\n"
        "  --no-dbl         write no block lists (quorbex /d)\n"
        "  --shard K/N      convert only the K-th of N shares of the sorted file list\n"
        "  --quorbex PATH   the quorbex binary to run\n"
        "  -h, --help       this text\n");
}

[[noreturn]] void usageError(const char* format, ...) QUORBEX_PRINTF(1, 2);
[[noreturn]] void usageError(const char* format, ...) {
    say("quorbex-batch: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    printUsage();
    std::exit(kCannotStart);
}

// Accepts digits only, with no sign or blank. Nine digits reach 999999999, which fits even a
// 32-bit long, so strtol can not overflow; zero is refused.
bool parseCount(const std::string& text, long& value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return value > 0;
}

bool isExecutableFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Absolute, since every conversion runs in a directory of its own.
std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath also resolves links, and fails for a path that does not exist; callers take the
    // empty string as "not found".
    if (realpath(path.c_str(), resolved) == nullptr) return "";
    return resolved;
}

std::string searchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets a trailing colon yield one last empty entry, which like an empty entry elsewhere
    // means the current directory: "/bin:" tries "/bin" and then ".".
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (isExecutableFile(candidate)) return absolute(candidate);
        start = end + 1;
    }
    return "";
}

// The one beside this program, else the first on PATH.
std::string findQuorbex(const char* programName) {
    std::string self = absolute("/proc/self/exe");
    // /proc/self/exe is there on Linux; elsewhere argv[0] helps only if it holds a slash, since a
    // bare name would be resolved against the current directory.
    if (self.empty() && std::strchr(programName, '/') != nullptr) self = absolute(programName);
    if (!self.empty()) {
        std::string beside = self.substr(0, self.rfind('/') + 1) + "quorbex";
        if (isExecutableFile(beside)) return beside;
    }
    return searchPath("quorbex");
}

void parseArguments(int argc, char** argv) {
    std::vector<std::string> names;
    bool switchesEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Takes the following word as the option's value and moves i past it, so the loop does not
        // read it again as a name.
        auto value = [&](const std::string& option) -> std::string {
            if (i + 1 >= argc) usageError("%s needs a value\n", option.c_str());
            return argv[++i];
        };
        if (switchesEnded || word.empty() || word[0] != '-' || word == "-") {
            names.push_back(word);
        } else if (word == "--") {
            switchesEnded = true;
        } else if (word == "-h" || word == "--help") {
            printUsage();
            std::exit(0);
        } else if (word == "--force") {
            options.force = true;
        } else if (word == "--no-dbl") {
            options.noBlockList = true;
        } else if (word == "-j" || word == "--jobs" || word.rfind("-j", 0) == 0 || word.rfind("--jobs=", 0) == 0) {
            // Three spellings: "-j 4" takes the next word, "-j4" drops two characters and
            // "--jobs=4" drops seven. The second character tells the last two apart.
            std::string text = word == "-j" || word == "--jobs" ? value(word)
                               : word[1] == 'j'                 ? word.substr(2)
                                                                : word.substr(7);
            if (!parseCount(text, options.jobs)) usageError("-j wants a positive number, not '%s'\n", shownName(text).c_str());
        } else if (word == "--shard" || word.rfind("--shard=", 0) == 0) {
            std::string text = word == "--shard" ? value(word) : word.substr(8);
            std::size_t slash = text.find('/');
            if (slash == std::string::npos || !parseCount(text.substr(0, slash), options.shard) ||
                !parseCount(text.substr(slash + 1), options.shards) || options.shard > options.shards) {
                usageError("--shard wants K/N with 1 <= K <= N, not '%s'\n", shownName(text).c_str());
            }
        } else if (word == "--quorbex" || word.rfind("--quorbex=", 0) == 0) {
            options.quorbex = word == "--quorbex" ? value(word) : word.substr(10);
            if (options.quorbex.empty()) usageError("--quorbex wants a path\n");
        } else {
            usageError("unknown option '%s'\n", shownName(word).c_str());
        }
    }
    if (names.size() != 2) usageError("wants a SOURCE and a TARGET directory\n");
    options.source = names[0];
    options.target = names[1];
    if (options.jobs == 0) {
        long processors = sysconf(_SC_NPROCESSORS_ONLN);
        options.jobs = processors > 0 ? processors : 1;
    }
    // A bare name is looked up on PATH, one with a slash is taken as a path. The result is
    // absolute, or empty when there is no such executable.
    if (options.quorbex.empty()) {
        options.quorbex = findQuorbex(argv[0]);
    } else if (options.quorbex.find('/') == std::string::npos) {
        options.quorbex = searchPath(options.quorbex);
    } else {
        options.quorbex = isExecutableFile(options.quorbex) ? absolute(options.quorbex) : "";
    }
    if (options.quorbex.empty()) {
        say("quorbex-batch: found no quorbex binary to run\n");
        std::exit(kCannotStart);
    }
}

// mkdir -p, for TARGET itself.
bool makeDirectories(const std::string& path) {
    // "/a/b" gives the prefixes "", "/a" and "/a/b"; the empty one is skipped. An existing plain
    // file also answers EEXIST and gets past here, but main's open with O_DIRECTORY refuses it.
    std::string prefix;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        prefix = path.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        start = end + 1;
    }
    return true;
}

// Reads from offset 0 to the end of the signature; a file too short for that gives a short count
// and is not a digitizer file.
bool hasSignature(int file) {
    char header[kDigitizerSignatureOffset + kDigitizerSignatureBytes];
    ssize_t got = pread(file, header, sizeof header, 0);
    return got == static_cast<ssize_t>(sizeof header) &&
           std::memcmp(header + kDigitizerSignatureOffset, kDigitizerSignature, kDigitizerSignatureBytes) == 0;
}

// Collects the regular files under directory (relative path prefix, "" or
// ending in '/'); symbolic links are not followed, TARGET is not entered.
void walk(int directory, const std::string& prefix) {
    // On success the stream takes over the descriptor and closedir closes it, so only the failure
    // path closes it by hand.
    DIR* listing = fdopendir(directory);
    if (listing == nullptr) {
        unreadable.push_back({prefix, std::strerror(errno)});
        close(directory);
        return;
    }
    std::vector<std::string> subdirectories;
    for (;;) {
        // A listing that fails part-way must not pass for a short one.
        errno = 0;
        dirent* entry = readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) unreadable.push_back({prefix, std::strerror(errno)});
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name.rfind(kWorkPrefix, 0) == 0) continue;
        struct stat status;
        if (fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            unreadable.push_back({prefix + name, std::strerror(errno)});
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            if (status.st_dev != targetDevice || status.st_ino != targetInode) subdirectories.push_back(name);
        } else if (S_ISREG(status.st_mode)) {
            int file = openat(directory, entry->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (file < 0) {
                unreadable.push_back({prefix + name, std::strerror(errno)});
                continue;
            }
            (hasSignature(file) ? digitizerFiles : otherFiles).push_back(prefix + name);
            close(file);
        }
    }
    // Entered after the listing has ended. The directory stays open until closedir because each
    // openat here starts from it, so one descriptor is held per level of depth.
    for (const std::string& name : subdirectories) {
        int sub = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            unreadable.push_back({prefix + name + "/", std::strerror(errno)});
            continue;
        }
        walk(sub, prefix + name + "/");
    }
    closedir(listing);
}

// TARGET-relative name of the outputs without extension: the same directory,
// the full name without its last extension (a leading dot opens none).
std::string outputStem(const std::string& relative) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, the start of the name.
    std::size_t base = relative.rfind('/') + 1;
    std::size_t dot = relative.rfind('.');
    // "a/scan.v2.dig" gives "a/scan.v2"; "a/.dig" stays whole because dot equals base, and so does
    // "a.b/scan", whose dot lies before base.
    if (dot == std::string::npos || dot <= base) return relative;
    return relative.substr(0, dot);
}

// Over the whole sorted list, so that every shard finds the same clashes.
void findClashes() {
    // "a/x.dig" and "a/x.raw" share the stem "a/x" and would both become "a/x.lbm", so both are
    // marked and neither wins.
    std::map<std::string, std::vector<std::size_t>> byStem;
    for (std::size_t i = 0; i < digitizerFiles.size(); ++i) byStem[outputStem(digitizerFiles[i])].push_back(i);
    clashes.assign(digitizerFiles.size(), false);
    for (const auto& [stem, members] : byStem) {
        if (members.size() < 2) continue;
        for (std::size_t i : members) clashes[i] = true;
    }
}

// Shard 2/3 takes the indices 1, 4, 7 and so on; over K = 1 to N each index falls in exactly one
// share.
bool inShare(std::size_t index) { return static_cast<long>(index % options.shards) == options.shard - 1; }

void reportClash(std::size_t index) {
    const std::string stem = outputStem(digitizerFiles[index]);
    std::string others;
    // The whole list is searched, not just this share, so the message can name a file that another
    // shard reports.
    for (std::size_t i = 0; i < digitizerFiles.size(); ++i) {
        if (i == index || outputStem(digitizerFiles[i]) != stem) continue;
        others += (others.empty() ? "" : ", ") + shownName(sourcePath(digitizerFiles[i]));
    }
    failures.push_back({digitizerFiles[index], "gives the same name as " + others + "; neither is converted"});
}

void showProgress() {
    if (!progressShown) return;
    std::size_t done = converted + alreadyThere + failures.size();
    say("\r%s of %s \xC2\xB7 %s failed\x1B[K", grouped(done).c_str(), grouped(share.size()).c_str(),
        grouped(failures.size()).c_str());
}

std::string randomHex() {
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
    return text;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "host";
    std::string host = name;
    for (char& c : host) {
        unsigned char byte = static_cast<unsigned char>(c);
        // The result becomes part of a directory name, which a slash would split.
        if (byte == '/' || byte <= 0x20 || byte >= 0x7F) c = '_';
    }
    return host.empty() ? "host" : host.substr(0, 64);
}

// Removes name and what lies below it, passing over failures: what can not be removed stays. A
// link is itself unlinked, and O_NOFOLLOW keeps the recursion from going through one.
void removeTree(int parent, const std::string& name) {
    int directory = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory >= 0) {
        DIR* listing = fdopendir(directory);
        if (listing != nullptr) {
            std::vector<std::string> names;
            // The names are gathered first, since removing entries during readdir may disturb the
            // listing.
            while (dirent* entry = readdir(listing)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                    names.push_back(entry->d_name);
                }
            }
            for (const std::string& entry : names) {
                // A plain unlink fails on a directory, and that failure is what leads into the
                // recursion.
                if (unlinkat(directory, entry.c_str(), 0) != 0) removeTree(directory, entry);
            }
            closedir(listing);
        } else {
            close(directory);
        }
    }
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Builds 0/o, 0.err, 1/o, 1.err and so on. On false, what was made so far remains and errno tells
// why; main prints the reason and removes the tree.
bool makeWorkDirectory(std::vector<Slot>& slots) {
    workName = kWorkPrefix + hostName() + "." + std::to_string(getpid()) + "." + randomHex();
    // Inside TARGET, so that finished files can be moved by rename, which does not work across
    // file systems.
    if (mkdirat(targetFd, workName.c_str(), 0700) != 0) return false;
    workFd = openat(targetFd, workName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (workFd < 0) return false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::string name = std::to_string(i);
        std::string errors = name + ".err";
        if (mkdirat(workFd, name.c_str(), 0700) != 0) return false;
        slots[i].directory = openat(workFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (slots[i].directory < 0 || mkdirat(slots[i].directory, kOutputDirectory, 0700) != 0) return false;
        // The error files lie beside the slot directories, not in them, so no input name can meet
        // them.
        slots[i].errors = openat(workFd, errors.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (slots[i].errors < 0) return false;
    }
    return true;
}

// The input as quorbex will name it in its messages: the file's own name
// where quorbex can take it and it meets nothing else in the slot.
std::string inputNameFor(const std::string& relative) {
    std::string name = relative.substr(relative.rfind('/') + 1);
    if (name.size() > kMaxNameLength || name == kOutputDirectory || name == kScratchName) return kFallbackInputName;
    return name;
}

// Makes the directories of stem below TARGET.
int makeOutputDirectories(const std::string& stem) {
    // For "a/b/scan" this makes "a" and then "a/b"; the last part is the file and is left out.
    // EEXIST is no error, since an earlier run or another shard may have made the directory.
    for (std::size_t slash = stem.find('/'); slash != std::string::npos; slash = stem.find('/', slash + 1)) {
        std::string directory = stem.substr(0, slash);
        if (madeDirectories.count(directory) != 0) continue;
        if (mkdirat(targetFd, directory.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        madeDirectories.insert(directory);
    }
    return 0;
}

// After a good run the outputs have been renamed away and their unlinks just fail; after a bad one
// leftovers go, so the next conversion can not be credited with an old picture. Setting pid to -1
// frees the slot.
void clearSlot(Slot& slot) {
    unlinkat(slot.directory, slot.inputName.c_str(), 0);
    unlinkat(slot.directory, kPictureOut, 0);
    unlinkat(slot.directory, kBlockListOut, 0);
    unlinkat(slot.directory, kScratchName, 0);
    slot.pid = -1;
}

std::string lastLine(int file) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t got; (got = pread(file, buffer, sizeof buffer, at)) > 0; at += got) text.append(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::size_t start = text.find_last_of("\r\n");
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Starts quorbex on the entry in the slot; false when it could not be started
// (the failure is then listed).
bool startConversion(Slot& slot, std::size_t entry) {
    const std::string& relative = digitizerFiles[entry];
    // Opened by the parent, so an unreadable file is reported with its own reason and no child is
    // started.
    int input = openat(sourceFd, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (input < 0) {
        failures.push_back({relative, std::string("cannot be read: ") + std::strerror(errno)});
        return false;
    }
    slot.inputName = inputNameFor(relative);
    // The link is resolved by the process that opens it, so quorbex reaches its own descriptor 3,
    // the input.
    if (symlinkat("/dev/fd/3", slot.directory, slot.inputName.c_str()) != 0 || ftruncate(slot.errors, 0) != 0) {
        failures.push_back({relative, std::string("cannot prepare the working directory: ") + std::strerror(errno)});
        close(input);
        unlinkat(slot.directory, slot.inputName.c_str(), 0);
        return false;
    }
    // Built before the fork because push_back allocates, which the child must not do. The pointers
    // reach into options and slot, so neither string may change before execv.
    std::vector<const char*> arguments = {options.quorbex.c_str(), "/y"};
    if (options.noBlockList) arguments.push_back("/d");
    arguments.push_back("--");
    arguments.push_back(slot.inputName.c_str());
    arguments.push_back(kOutputStem);
    arguments.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // dup2 of 3 onto itself would do nothing and leave close-on-exec set, so the flag is
        // cleared by hand; a real dup2 gives a copy without it.
        if (input == 3) {
            fcntl(3, F_SETFD, 0);
        } else {
            dup2(input, 3);
        }
        dup2(nullFd, 0);
        dup2(nullFd, 1);
        dup2(slot.errors, 2);
        // fchdir comes first because the input link and the output stem are relative to the slot;
        // the quorbex path is absolute for the same reason. Only a failure gets past this line.
        if (fchdir(slot.directory) == 0) execv(arguments[0], const_cast<char* const*>(arguments.data()));
        const char message[] = "quorbex-batch: quorbex could not be started\n";
        ssize_t ignored = write(2, message, sizeof message - 1);  // nobody else to tell
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        _exit(127);
    }
    close(input);
    if (pid < 0) {
        failures.push_back({relative, std::string("quorbex could not be started: ") + std::strerror(errno)});
        clearSlot(slot);
        return false;
    }
    slot.pid = pid;
    slot.entry = entry;
    return true;
}

// Picture first: a block list never stands in TARGET without its picture.
void placeOutputs(Slot& slot, const std::string& relative) {
    const std::string stem = outputStem(relative);
    // error keeps the first failure and blocks the steps after it. A picture that quorbex did not
    // write shows up here as a failed rename, so a good exit status alone does not count as
    // converted.
    int error = makeOutputDirectories(stem);
    if (error == 0 && renameat(slot.directory, kPictureOut, targetFd, (stem + ".lbm").c_str()) != 0) error = errno;
    if (error == 0 && !options.noBlockList &&
        renameat(slot.directory, kBlockListOut, targetFd, (stem + ".dbl").c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        failures.push_back({relative, std::string("cannot be placed in the target: ") + std::strerror(error)});
        return;
    }
    ++converted;
}

void finishConversion(Slot& slot, int status) {
    const std::string& relative = digitizerFiles[slot.entry];
    // 255: all written, only quorbex's scratch file stayed, in the slot that
    // is cleared anyway.
    if (WIFEXITED(status) && (WEXITSTATUS(status) == kExitSuccess || WEXITSTATUS(status) == kExitScratchNotRemoved)) {
        placeOutputs(slot, relative);
    } else if (WIFSIGNALED(status) && stopRequested) {
        // Taken as the stop reaching the child, from stopChildren or from Ctrl-C, which the
        // terminal sends to the whole foreground group; the file counts as unfinished, not failed.
        ++notConverted;
    } else if (WIFSIGNALED(status)) {
        failures.push_back({relative, "quorbex was ended by signal " + std::to_string(WTERMSIG(status))});
    } else {
        std::string message = lastLine(slot.errors);
        failures.push_back({relative, message.empty() ? "quorbex failed with status " +
                                                            std::to_string(WEXITSTATUS(status))
                                                      : message});
    }
    clearSlot(slot);
    showProgress();
}

bool pictureExists(const std::string& relative) {
    struct stat status;
    // A link of that name counts as present even if it leads nowhere. The block list is not asked
    // about.
    return fstatat(targetFd, (outputStem(relative) + ".lbm").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void stopChildren(const std::vector<Slot>& slots) {
    for (const Slot& slot : slots) {
        if (slot.pid > 0) kill(slot.pid, SIGTERM);
    }
}

// Fills the free slots, waits for one child, clears its slot and goes round again until nothing
// runs. running equals the number of slots with a child, and next is the first place in share not
// yet handled. After a stop no new child starts, but those running are still waited for.
void convertShare(std::vector<Slot>& slots) {
    std::size_t next = 0;
    std::size_t running = 0;
    bool stopping = false;
    for (;;) {
        if (stopRequested && !stopping) {
            stopping = true;
            stopChildren(slots);
        }
        while (!stopping && running < slots.size() && next < share.size()) {
            std::size_t entry = share[next++];
            if (clashes[entry]) {
                reportClash(entry);
                showProgress();
                continue;
            }
            if (!options.force && pictureExists(digitizerFiles[entry])) {
                ++alreadyThere;
                showProgress();
                continue;
            }
            // With running below slots.size() there is a free slot, so find_if can not return end
            // here. Clashing and existing files were dealt with above without using one.
            Slot& slot = *std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.pid < 0; });
            if (startConversion(slot, entry)) {
                ++running;
            } else {
                showProgress();
            }
        }
        if (running == 0) break;
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            // The handlers are installed without SA_RESTART, so a stop signal breaks the wait, and
            // going round again reaches the check at the top.
            if (errno == EINTR) continue;
            break;
        }
        auto slot = std::find_if(slots.begin(), slots.end(), [pid](const Slot& s) { return s.pid == pid; });
        if (slot == slots.end()) continue;
        --running;
        finishConversion(*slot, status);
    }
    // Files already begun are counted by finishConversion; this adds those not yet looked at. With
    // 10 in the share and next at 4, that is 6.
    if (stopping) notConverted += share.size() - next;
}

void printSummary() {
    if (progressShown) say("\r\x1B[K");
    say("quorbex-batch: %s converted, %s already there, %s failed, %s not digitizer files\n",
        grouped(converted).c_str(), grouped(alreadyThere).c_str(), grouped(failures.size()).c_str(),
        grouped(otherFiles.size()).c_str());
    if (stopRequested) say("quorbex-batch: stopped, %s not converted\n", grouped(notConverted).c_str());
    // Failures are collected as conversions end, an order that can vary from run to run.
    std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.path < b.path; });
    for (const Failure& failure : failures) {
        say("%s: %s\n", shownName(sourcePath(failure.path)).c_str(), failure.message.c_str());
    }
}

// Keeps every index whose place in the list is this shard's.
template <typename T> void keepShare(std::vector<T>& list) {
    std::vector<T> kept;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (inShare(i)) kept.push_back(list[i]);
    }
    list.swap(kept);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    parseArguments(argc, argv);

    sourceFd = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sourceFd < 0) {
        say("quorbex-batch: cannot read '%s': %s\n", shownName(options.source).c_str(), std::strerror(errno));
        return kCannotStart;
    }
    if (!makeDirectories(options.target) ||
        (targetFd = open(options.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        say("quorbex-batch: cannot make '%s': %s\n", shownName(options.target).c_str(), std::strerror(errno));
        return kCannotStart;
    }
    struct stat targetStatus;
    fstat(targetFd, &targetStatus);
    targetDevice = targetStatus.st_dev;
    targetInode = targetStatus.st_ino;
    nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);

    // Installed before the walk: a stop during it is remembered, and convertShare then starts
    // nothing and counts the whole share as not converted.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    // walk closes the descriptor it is given; the copy keeps sourceFd open for startConversion.
    walk(dup(sourceFd), "");
    // readdir promises no order; sorting gives every shard the same numbering, on which inShare
    // rests.
    std::sort(digitizerFiles.begin(), digitizerFiles.end());
    std::sort(otherFiles.begin(), otherFiles.end());
    std::sort(unreadable.begin(), unreadable.end(),
              [](const Failure& a, const Failure& b) { return a.path < b.path; });
    findClashes();
    for (std::size_t i = 0; i < digitizerFiles.size(); ++i) {
        if (inShare(i)) share.push_back(i);
    }
    // Cut by the same rule as the conversions, so shards that together cover SOURCE count each of
    // these entries once.
    keepShare(otherFiles);
    keepShare(unreadable);
    for (Failure& failure : unreadable) {
        failure.message = "cannot be read: " + failure.message;
        failures.push_back(failure);
    }

    std::vector<Slot> slots(static_cast<std::size_t>(std::min<long>(options.jobs, 1024)));
    if (!makeWorkDirectory(slots)) {
        say("quorbex-batch: cannot make a working directory in '%s': %s\n", shownName(options.target).c_str(),
            std::strerror(errno));
        if (!workName.empty()) removeTree(targetFd, workName);
        return kCannotStart;
    }
    // Only on a terminal, as a log file would collect the control characters.
    progressShown = isatty(2) != 0;
    showProgress();
    convertShare(slots);
    removeTree(targetFd, workName);
    printSummary();
    if (stopRequested) return kInterrupted;
    return failures.empty() ? kAllConverted : kSomeFailed;
}
