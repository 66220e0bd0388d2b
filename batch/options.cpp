// The command line: options, the two directories, the quorbex to run. The
// options are one table, which getopt_long reads and the usage text is made
// from, so that the two cannot disagree.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <limits.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"

namespace {

// The values are what getopt_long returns. A letter is also the short form; the rest count up from
// 256, so no long-only option can equal a character, nor the ':' and '?' that getopt_long returns
// for errors.
enum OptionCode {
    kJobs = 'j',
    kHelp = 'h',
    kForce = 256,
    kFormat,
    kIndex,
    kNoBlockList,
    kFullNames,
    kSalvage,
    kShard,
    kExclude,
    kDryRun,
    kReport,
    kTimeout,
    kProgress,
    kQuorbex,
    kVersion,
};

// One row feeds the usage text, the long options and the short forms. A null value makes the
// option a switch in all three.
struct OptionRow {
    const char* name;
    OptionCode code;
    const char* value;  // the value's name in the usage text, null for a switch
    const char* help;
};

// In the order the usage text lists them; a short form is its code below 256.
const OptionRow kOptionRows[] = {
    {"jobs", kJobs, "N", "N conversions at once (default: the processors it may use)"},
    {"force", kForce, nullptr, "convert again also what is up to date"},
    {"format", kFormat, "LIST", "the pictures to make: ilbm (the default), png, ilbm,png or png,ilbm"},
    {"index", kIndex, nullptr, "write index pages of TARGET for a browser (needs png in LIST)"},
    {"no-dbl", kNoBlockList, nullptr, "make no block lists (quorbex /d)"},
    {"full-names", kFullNames, nullptr, "keep the input's whole name: SCAN.DIG gives SCAN.DIG.lbm"},
    {"salvage", kSalvage, nullptr, "what survives of a cut or damaged file: SCAN.salvaged.png, marked so"},
    {"shard", kShard, "K/N", "convert only the K-th of N shares, decided by each output's name"},
    {"exclude", kExclude, "PATTERN", "leave out entries whose name or path matches (repeatable)"},
    {"dry-run", kDryRun, nullptr, "tell what would be done, change nothing"},
    {"report", kReport, "FILE", "one line per entry: OUTCOME, PATH and DETAIL, TAB-separated (- for standard output)"},
    {"timeout", kTimeout, "SECONDS", "a conversion that runs longer fails (default 60, 0 for no limit)"},
    {"progress", kProgress, nullptr, "a progress line every ten seconds also when not on a terminal"},
    {"quorbex", kQuorbex, "PATH", "the quorbex binary to run"},
    {"help", kHelp, nullptr, "this text"},
    {"version", kVersion, nullptr, "the version"},
};
// Where the help of each option begins.
constexpr std::size_t kHelpColumn = 21;

bool hasShortForm(const OptionRow& row) { return row.code < 256; }

// Text left of the help is padded to kHelpColumn: "  -j N, --jobs N" has 16 characters and gets 5
// spaces. A left part of 21 or more would still get one space, so name and help never run
// together.
std::string usageText() {
    std::string text = "usage: quorbex-batch [options] SOURCE TARGET\n";
    for (const OptionRow& row : kOptionRows) {
        std::string value = row.value != nullptr ? std::string(" ") + row.value : "";
        std::string left = "  ";
        if (hasShortForm(row)) left += std::string("-") + static_cast<char>(row.code) + value + ", ";
        left += std::string("--") + row.name + value;
        left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
        text += left + row.help + "\n";
    }
    return text;
}

// getopt_long's view of the table, and the short forms ("hj:").
struct GetoptTable {
    // Holds pointers to the names in kOptionRows, which live as long as the program.
    std::vector<struct option> longOptions;
    std::string shortOptions = ":";  // a missing value is told apart from an unknown option
};

// Builds the short forms in table order: ":j:h", where the ':' after j says that it takes a value.
GetoptTable getoptTable() {
    GetoptTable table;
    for (const OptionRow& row : kOptionRows) {
        // With a null flag getopt_long returns the row's code itself, so long and short forms
        // arrive as the same number.
        table.longOptions.push_back({row.name, row.value != nullptr ? required_argument : no_argument, nullptr, row.code});
        if (!hasShortForm(row)) continue;
        table.shortOptions += static_cast<char>(row.code);
        if (row.value != nullptr) table.shortOptions += ':';
    }
    // getopt_long finds the end of the array by this row of zeros.
    table.longOptions.push_back({nullptr, 0, nullptr, 0});
    return table;
}

// Answers on standard output; a full disk or a closed pipe there is an error.
[[noreturn]] void answer(const char* text) {
    std::fputs(text, stdout);
    // Both tests are needed: the flush reports what was still buffered, while ferror remembers a
    // write that failed earlier, inside fputs.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        say("quorbex-batch: cannot write to standard output\n");
        std::exit(kSomeFailed);
    }
    std::exit(kAllDone);
}

[[noreturn]] void usageError(const char* format, ...) QUORBEX_BATCH_PRINTF(1, 2);
// The usage text follows the message directly, so the format must end its own line. It never
// returns, which lets callers carry on without testing for failure.
[[noreturn]] void usageError(const char* format, ...) {
    say("quorbex-batch: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    say("%s", usageText().c_str());
    std::exit(kCannotStart);
}

// Takes 1 to 999999999 in plain digits. Nine digits fit even a 32-bit long, so strtol cannot
// overflow here. "007" gives 7; "0" returns false but has already set value to 0, so a caller must
// not use value after a failure.
bool parseCount(const std::string& text, long& value) {
    if (text.empty() || text.size() > 9) return false;
    // strtol itself would let leading blanks, a sign and trailing text through.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    value = std::strtol(text.c_str(), nullptr, 10);
    return value > 0;
}

// The test for a regular file matters because a directory usually has its execute bit set too, and
// would pass access alone.
bool isExecutableFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Absolute, since every conversion runs in a directory of its own.
std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath also resolves symbolic links and needs the file to exist; the empty string stands
    // for failure, and the callers test for it.
    if (realpath(path.c_str(), resolved) == nullptr) return "";
    return resolved;
}

// Returns the absolute path of the first executable match, or an empty string when no directory
// has one.
std::string searchPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound includes size() so that an empty last part is looked at too: "/bin:" gives "/bin"
    // at 0, then "" at 5, and ends with start at 6.
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        // An empty part of PATH means the current directory, by the old Unix convention.
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (isExecutableFile(candidate)) return absolute(candidate);
        start = end + 1;
    }
    return "";
}

// The one beside this program, else the first on PATH.
std::string findQuorbex(const char* programName) {
    std::string self = absolute("/proc/self/exe");
    // A name without a slash was found through PATH, and realpath would wrongly look for it in the
    // current directory, so it is not used.
    if (self.empty() && std::strchr(programName, '/') != nullptr) self = absolute(programName);
    if (!self.empty()) {
        // The link /proc/self/exe is already resolved, so a program started through a symbolic
        // link looks beside the real file, not beside the link. The cut keeps the last slash.
        std::string beside = self.substr(0, self.rfind('/') + 1) + "quorbex";
        if (isExecutableFile(beside)) return beside;
    }
    return searchPath("quorbex");
}

// The soft limit, which is the one the kernel enforces. LONG_MAX stands for no limit, and also for
// one that cannot be read, so that neither holds the jobs down.
long descriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    return static_cast<long>(limit.rlim_cur);
}

// Every slot holds descriptors for as long as the batch runs; more slots than
// the limit allows would fail part-way, so they are refused before anything is done.
void fitJobsToDescriptors(Options& options, bool given) {
    long limit = descriptorLimit();
    // asksFor reads options.outputs, so the outputs must be filled in before this is called.
    long perSlot = kDescriptorsPerSlot + (asksFor(options, "png") ? kDescriptorsPerPngMaker : 0);
    // The division rounds down, so a slot that would get just part of its descriptors is not
    // counted. Zero means that not even one job fits.
    long most = limit > kFixedDescriptors ? (limit - kFixedDescriptors) / perSlot : 0;
    if (options.jobs <= most) return;
    // A default taken from the processors is lowered silently; a number the user gave with -j is
    // never changed, but refused with the most that would fit.
    if (!given && most >= 1) {
        options.jobs = most;
        return;
    }
    if (most < 1) {
        say("quorbex-batch: one job needs %ld open files, but this process may open only %ld (ulimit -n)\n",
            kFixedDescriptors + perSlot, limit);
    } else {
        say("quorbex-batch: -j %ld needs %ld open files, but this process may open only %ld (ulimit -n); "
            "the most it allows is -j %ld\n",
            options.jobs, kFixedDescriptors + options.jobs * perSlot, limit, most);
    }
    std::exit(kCannotStart);
}

// "ilbm", "png", "ilbm,png" or "png,ilbm": the picture kinds in the order
// given, the last placed last.
void parseFormats(const std::string& list, std::vector<const OutputKind*>& pictures) {
    // Drops the default picture kind, and whatever an earlier --format named, so the last --format
    // on the command line counts.
    pictures.clear();
    // "ilbm,png" is read as 0 to 4, then 5 to 8, and start becomes 9, past the size. An empty list
    // or a trailing comma still gives one round with an empty name.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string format = list.substr(start, end - start);
        const OutputKind* kind = kindOfFormat(format);
        if (kind == nullptr) {
            usageError("--format wants ilbm, png, ilbm,png or png,ilbm, not '%s'\n", shownName(list).c_str());
        }
        for (const OutputKind* named : pictures) {
            if (named == kind) usageError("--format names %s twice\n", format.c_str());
        }
        pictures.push_back(kind);
        start = end + 1;
    }
}

// The word of the command line that held the option getopt_long just gave.
const char* optionWord(char** argv) {
    // Compares pointers, not text. For "--jobs 4" optarg is the very word before optind, so the
    // option stands one further back; for "--jobs=4" or "-j4" it points into the middle of the
    // option's own word.
    return optarg != nullptr && optind >= 2 && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

// getopt_long also takes an abbreviation of a long option; the batch takes
// only whole names, as it always did.
bool isWholeName(const char* word, const OptionRow& row) {
    // Words without two dashes are short forms, which cannot be abbreviated.
    if (std::strncmp(word, "--", 2) != 0) return true;
    std::size_t length = std::strlen(row.name);
    // The character after the name must end the word or begin a value: "--jobs" and "--jobs=4"
    // pass, "--job" does not. It is read only after the name matched, so the index stays within
    // the word.
    return std::strncmp(word + 2, row.name, length) == 0 && (word[2 + length] == '\0' || word[2 + length] == '=');
}

// Stores one option that parseOptions has already matched to its row; a bad value ends the program
// in usageError. A repeated option replaces the earlier value, except --exclude, which adds to the
// list.
void takeOption(const OptionRow& row, const std::string& value, Options& options, std::vector<const OutputKind*>& pictures,
                bool& jobsGiven) {
    switch (row.code) {
    // Needs no break, since answer does not return. It acts as soon as it is reached, so mistakes
    // further along the command line go unreported.
    case kHelp: answer(usageText().c_str());
    case kVersion: answer("quorbex-batch " QUORBEX_VERSION "\n");
    case kForce: options.force = true; break;
    case kNoBlockList: options.noBlockList = true; break;
    case kFullNames: options.fullNames = true; break;
    case kSalvage: options.salvage = true; break;
    case kDryRun: options.dryRun = true; break;
    case kProgress: options.progress = true; break;
    case kIndex: options.index = true; break;
    case kFormat: parseFormats(value, pictures); break;
    case kJobs:
        if (!parseCount(value, options.jobs)) usageError("-j wants a positive number, not '%s'\n", shownName(value).c_str());
        jobsGiven = true;
        break;
    case kShard: {
        std::size_t slash = value.find('/');
        // "2/8" sets shard to 2 and shards to 8. parseCount refuses 0, which gives 1 <= K, and
        // "2/8/1" fails because "8/1" is not all digits.
        if (slash == std::string::npos || !parseCount(value.substr(0, slash), options.shard) ||
            !parseCount(value.substr(slash + 1), options.shards) || options.shard > options.shards) {
            usageError("--shard wants K/N with 1 <= K <= N, not '%s'\n", shownName(value).c_str());
        }
        break;
    }
    case kQuorbex:
        if (value.empty()) usageError("--quorbex wants a path\n");
        options.quorbex = value;
        break;
    case kReport:
        if (value.empty()) usageError("--report wants a file name\n");
        options.report = value;
        break;
    case kTimeout:
        // Zeros are caught first because parseCount refuses them. The test for empty is needed
        // too: an empty value has no character other than '0' either, and would otherwise pass as
        // no limit.
        if (!value.empty() && value.find_first_not_of('0') == std::string::npos) {
            options.timeout = 0;
        } else if (!parseCount(value, options.timeout)) {
            usageError("--timeout wants a number of seconds, 0 for none, not '%s'\n", shownName(value).c_str());
        }
        break;
    case kExclude:
        if (value.empty()) usageError("--exclude wants a pattern\n");
        options.excludes.push_back(value);
        break;
    }
}

}  // namespace

// Reads every option first and derives the rest afterwards, so the order of options does not
// matter to the output lists, the check of --index or the number of jobs. It returns only with a
// usable set of options and an absolute path to run; otherwise the program ends here.
Options parseOptions(int argc, char** argv) {
    Options options;
    bool jobsGiven = false;
    std::vector<const OutputKind*> pictures = {&kIlbmKind};
    const GetoptTable table = getoptTable();
    // Silences getopt_long's own messages; the errors are worded below.
    opterr = 0;
    for (;;) {
        // Cleared so that a switch cannot seem to carry the value of the option before it.
        optarg = nullptr;
        int code = getopt_long(argc, argv, table.shortOptions.c_str(), table.longOptions.data(), nullptr);
        if (code == -1) break;
        const OptionRow* row = nullptr;
        for (const OptionRow& candidate : kOptionRows) {
            // For a missing value getopt_long returns ':' and leaves the option's code in optopt.
            // An unknown option returns '?', which is in no row, so row stays null.
            if (candidate.code == (code == ':' ? optopt : code)) row = &candidate;
        }
        // An abbreviation without its value is not told that it needs one; it falls through to the
        // unknown option below.
        if (code == ':' && row != nullptr && isWholeName(argv[optind - 1], *row)) {
            usageError("%s needs a value\n", shownName(argv[optind - 1]).c_str());
        }
        const char* word = code == ':' ? argv[optind - 1] : optionWord(argv);
        if (code == '?' || code == ':' || row == nullptr || !isWholeName(word, *row)) {
            // A long word is quoted as typed even when optopt is set, as it is for "--force=1":
            // its code there is 256, which is no letter.
            bool shortForm = code == '?' && optopt != 0 && std::strncmp(word, "--", 2) != 0;
            std::string unknown = shortForm ? std::string("-") + static_cast<char>(optopt) : word;
            usageError("unknown option '%s'\n", shownName(unknown).c_str());
        }
        std::string value = optarg != nullptr ? optarg : "";
        // "-j=N" was taken as N before there was a table.
        if (code == kJobs && std::strncmp(word, "-j=", 3) == 0) value.erase(0, 1);
        takeOption(*row, value, options, pictures, jobsGiven);
    }
    // getopt_long moves the operands behind the options, so SOURCE and TARGET may also stand
    // before or between them.
    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.size() != 2) usageError("wants a SOURCE and a TARGET directory\n");
    // The block list goes in ahead of the pictures, which keep the order of --format; the last
    // entry is the one whose presence tells that a conversion finished.
    if (!options.noBlockList) options.outputs.push_back(&kBlockListKind);
    options.outputs.insert(options.outputs.end(), pictures.begin(), pictures.end());
    // The salvaged picture is a PNG whatever --format says.
    if (options.salvage) {
        if (!options.noBlockList) options.salvagedOutputs.push_back(&kSalvagedBlockListKind);
        options.salvagedOutputs.push_back(&kSalvagedPngKind);
    }
    // The pages show the PNGs; without them they would show no picture.
    if (options.index && !asksFor(options, "png")) {
        usageError("--index needs png among the formats: --format ilbm,png or --format png\n");
    }
    options.source = names[0];
    options.target = names[1];
    if (!jobsGiven) options.jobs = usableProcessors();
    // Comes after the outputs and the number of jobs are settled, since it reads both and may
    // lower the jobs.
    fitJobsToDescriptors(options, jobsGiven);
    // Without --quorbex the usual places are searched; a bare name is looked up on PATH, as a
    // shell would; a name with a slash is taken as a path. All three leave an empty string on
    // failure, tested once below.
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
    return options;
}

// Counts the processors this process may run on, so a batch confined to 2 of 64 starts 2 jobs by
// default. The result is at least 1.
long usableProcessors() {
    // The kernel answers EINVAL when the set is smaller than its own mask, so the size doubles
    // from 1024 up to 1048576 processors. Another error ends the search at once.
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
    // Reached when the affinity cannot be read: counts the processors online, and falls back to 1
    // if that fails as well.
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? online : 1;
}
