// The command line: options, the two directories, the quorbex to run.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "console.h"

namespace {

const char kUsage[] =
    "usage: quorbex-batch [options] SOURCE TARGET\n"
    "  -j N, --jobs N     N conversions at once (default: the processors it may use)\n"
    "  --force            convert again also what is up to date\n"
    "  --format LIST      the pictures to make: ilbm (the default), png, or ilbm,png\n"
    "  --index            write index pages of TARGET for a browser (needs png in LIST)\n"
    "  --no-dbl           make no block lists (quorbex /d)\n"
    "  --full-names       keep the input's whole name: SCAN.DIG gives SCAN.DIG.lbm\n"
    "  --shard K/N        convert only the K-th of N shares, decided by each output's name\n"
    "  --exclude PATTERN  leave out entries whose name or path matches (repeatable)\n"
    "  --dry-run          tell what would be done, change nothing\n"
    "  --report FILE      one line per entry: OUTCOME, PATH and DETAIL, TAB-separated (- for standard output)\n"
    "  --timeout SECONDS  a conversion that runs longer fails (default 60, 0 for no limit)\n"
    "  --progress         a progress line every ten seconds also when not on a terminal\n"
    "  --quorbex PATH     the quorbex binary to run\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

// Answers on standard output; a full disk or a closed pipe there is an error.
[[noreturn]] void answer(const char* text) {
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        say("quorbex-batch: cannot write to standard output\n");
        std::exit(kSomeFailed);
    }
    std::exit(kAllDone);
}

[[noreturn]] void usageError(const char* format, ...) QUORBEX_PRINTF(1, 2);
[[noreturn]] void usageError(const char* format, ...) {
    say("quorbex-batch: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    say("%s", kUsage);
    std::exit(kCannotStart);
}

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
    if (realpath(path.c_str(), resolved) == nullptr) return "";
    return resolved;
}

std::string searchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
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
    if (self.empty() && std::strchr(programName, '/') != nullptr) self = absolute(programName);
    if (!self.empty()) {
        std::string beside = self.substr(0, self.rfind('/') + 1) + "quorbex";
        if (isExecutableFile(beside)) return beside;
    }
    return searchPath("quorbex");
}

long descriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    return static_cast<long>(limit.rlim_cur);
}

// Every slot holds descriptors for as long as the batch runs; more slots than
// the limit allows would fail part-way, so they are refused before anything is done.
void fitJobsToDescriptors(Options& options, bool given) {
    long limit = descriptorLimit();
    long perSlot = kDescriptorsPerSlot + (asksFor(options, "png") ? kDescriptorsPerPngMaker : 0);
    long most = limit > kFixedDescriptors ? (limit - kFixedDescriptors) / perSlot : 0;
    if (options.jobs <= most) return;
    if (!given && most >= 1) {
        options.jobs = most;
        return;
    }
    say("quorbex-batch: -j %ld needs %ld open files, but this process may open only %ld (ulimit -n); "
        "the most it allows is -j %ld\n",
        options.jobs, kFixedDescriptors + options.jobs * perSlot, limit, most);
    std::exit(kCannotStart);
}

// "ilbm", "png", "ilbm,png" or "png,ilbm": the picture kinds in the order
// given, the last placed last.
void parseFormats(const std::string& list, std::vector<const OutputKind*>& pictures) {
    pictures.clear();
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string format = list.substr(start, end - start);
        const OutputKind* kind = kindOfFormat(format);
        if (kind == nullptr) {
            usageError("--format wants ilbm, png or ilbm,png, not '%s'\n", shownName(list).c_str());
        }
        for (const OutputKind* named : pictures) {
            if (named == kind) usageError("--format names %s twice\n", format.c_str());
        }
        pictures.push_back(kind);
        start = end + 1;
    }
}

}  // namespace

long usableProcessors() {
    for (int size = 1024; size <= 1 << 20; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) break;
        std::size_t bytes = CPU_ALLOC_SIZE(size);
        if (sched_getaffinity(0, bytes, set) == 0) {
            long count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? count : 1;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}

void parseOptions(int argc, char** argv, Options& options) {
    std::vector<std::string> names;
    bool switchesEnded = false;
    bool jobsGiven = false;
    std::vector<const OutputKind*> pictures = {&kIlbmKind};
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // "--name VALUE" or "--name=VALUE".
        auto valueOf = [&](const std::string& option, std::string& value) -> bool {
            if (word == option) {
                if (i + 1 >= argc) usageError("%s needs a value\n", option.c_str());
                value = argv[++i];
                return true;
            }
            if (word.compare(0, option.size() + 1, option + "=") == 0) {
                value = word.substr(option.size() + 1);
                return true;
            }
            return false;
        };
        std::string value;
        if (switchesEnded || word.empty() || word[0] != '-' || word == "-") {
            names.push_back(word);
        } else if (word == "--") {
            switchesEnded = true;
        } else if (word == "-h" || word == "--help") {
            answer(kUsage);
        } else if (word == "--version") {
            answer("quorbex-batch " QUORBEX_VERSION "\n");
        } else if (word == "--force") {
            options.force = true;
        } else if (word == "--no-dbl") {
            options.noBlockList = true;
        } else if (word == "--full-names") {
            options.fullNames = true;
        } else if (word == "--dry-run") {
            options.dryRun = true;
        } else if (word == "--progress") {
            options.progress = true;
        } else if (word == "--index") {
            options.index = true;
        } else if (valueOf("--format", value)) {
            parseFormats(value, pictures);
        } else if (valueOf("--jobs", value) || valueOf("-j", value) || (word.rfind("-j", 0) == 0 && word[1] == 'j')) {
            if (value.empty() && word.rfind("-j", 0) == 0 && word != "-j") value = word.substr(2);
            if (!parseCount(value, options.jobs)) {
                usageError("-j wants a positive number, not '%s'\n", shownName(value).c_str());
            }
            jobsGiven = true;
        } else if (valueOf("--shard", value)) {
            std::size_t slash = value.find('/');
            if (slash == std::string::npos || !parseCount(value.substr(0, slash), options.shard) ||
                !parseCount(value.substr(slash + 1), options.shards) || options.shard > options.shards) {
                usageError("--shard wants K/N with 1 <= K <= N, not '%s'\n", shownName(value).c_str());
            }
        } else if (valueOf("--quorbex", value)) {
            if (value.empty()) usageError("--quorbex wants a path\n");
            options.quorbex = value;
        } else if (valueOf("--report", value)) {
            if (value.empty()) usageError("--report wants a file name\n");
            options.report = value;
        } else if (valueOf("--timeout", value)) {
            if (!value.empty() && value.find_first_not_of('0') == std::string::npos) {
                options.timeout = 0;
            } else if (!parseCount(value, options.timeout)) {
                usageError("--timeout wants a number of seconds, 0 for none, not '%s'\n", shownName(value).c_str());
            }
        } else if (valueOf("--exclude", value)) {
            if (value.empty()) usageError("--exclude wants a pattern\n");
            options.excludes.push_back(value);
        } else {
            usageError("unknown option '%s'\n", shownName(word).c_str());
        }
    }
    if (names.size() != 2) usageError("wants a SOURCE and a TARGET directory\n");
    if (!options.noBlockList) options.outputs.push_back(&kBlockListKind);
    options.outputs.insert(options.outputs.end(), pictures.begin(), pictures.end());
    // The pages show the PNGs; without them they would show no picture.
    if (options.index && !asksFor(options, "png")) {
        usageError("--index needs png among the formats: --format ilbm,png or --format png\n");
    }
    options.source = names[0];
    options.target = names[1];
    if (!jobsGiven) options.jobs = usableProcessors();
    fitJobsToDescriptors(options, jobsGiven);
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
