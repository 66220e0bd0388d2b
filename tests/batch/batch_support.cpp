/*
 * Runs quorbex-batch as a child process under conditions a test chooses, and builds the bytes,
 * messages and names its results are compared with. startBatch forks and sets up descriptors,
 * limits, signals and environment before the exec; finishBatch needs the same request, since it
 * reads the error file named there once the child has ended. Expected outputs come from a plain
 * quorbex run in a scratch directory of its own. writeWrapper and wrapperCalls share a log that
 * counts conversions.
 */
#include "batch_support.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "quorbex_process.h"

namespace fs = std::filesystem;

pid_t startBatch(const BatchRequest& request) {
    std::vector<std::string> words = request.prefix;
    words.push_back(QUORBEX_BATCH_BINARY);
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the descriptor limit is lowered and before a prefix such as setpriv
        // changes the user, so neither can keep the error file from opening. Status 126 tells of a
        // failed setup.
        int error = open(request.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (error < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(error, 2);
        if (!request.outputFile.empty()) {
            int output = open(request.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (output < 0) _exit(126);
            dup2(output, 1);
        }
        int ends[2];
        // The pipe is made after the fork, so once both ends are closed here descriptor 2 is a
        // write end without a reader: writing to it raises SIGPIPE, or fails with EPIPE where that
        // signal is ignored.
        if (request.brokenErrorPipe) {
            if (pipe(ends) != 0) _exit(126);
            dup2(ends[1], 2);
            close(ends[0]);
            close(ends[1]);
            std::signal(SIGPIPE, SIG_DFL);
        }
        if (request.closeStandardStreams) {
            close(0);
            close(1);
            close(2);
        }
        if (request.descriptorLimit >= 0) {
            struct rlimit limit = {static_cast<rlim_t>(request.descriptorLimit),
                                   static_cast<rlim_t>(request.descriptorLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Ignored signals and the blocked mask both survive exec, so each is set outright;
        // otherwise the batch would inherit the test runner's. An empty blockedSignals unblocks
        // everything.
        std::signal(SIGINT, request.ignoreInterrupt ? SIG_IGN : SIG_DFL);
        std::signal(SIGPIPE, request.pipeIgnored ? SIG_IGN : SIG_DFL);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal : request.blockedSignals) sigaddset(&blocked, signal);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        // The last argument 0 keeps a value the runner's environment already has. 86 and 87 tell a
        // sanitizer report from the statuses 0, 1, 2 and 128 plus a signal that the tests expect.
        setenv("ASAN_OPTIONS", "exitcode=86", 0);
        setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
        // putenv keeps the pointer, not a copy; request outlives the exec, so the strings stay
        // valid. Coming after setenv, these entries win over the defaults above.
        for (const std::string& entry : request.environment) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit leaves out the exit handlers and stdio buffers copied from the test process, which
        // exit would run and flush a second time.
        _exit(127);
    }
    return pid;
}

BatchResult finishBatch(pid_t pid, const BatchRequest& request) {
    BatchResult result;
    int status = 0;
    struct rusage usage = {};
    // An interrupted wait starts again. A batch ended by a signal fails WIFEXITED below and keeps
    // exitStatus at -1.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.peakKibibytes = usage.ru_maxrss;
    result.standardError = readWhole(request.errorFile);
    return result;
}

BatchResult runBatch(const BatchRequest& request) { return finishBatch(startBatch(request), request); }

BatchResult runBatch(const ScratchDirectory& dir, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
    BatchRequest request;
    request.arguments = arguments;
    request.environment = environment;
    request.errorFile = dir.pathOf("batch-errors.txt");
    return runBatch(request);
}

// A file that cannot be opened reads as "" without a test failure, which lets a test expect a
// file's absence.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) ADD_FAILURE() << "could not write " << path;
}

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).generic_string();
        // Asked before is_directory, which follows links.
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name + "/"] = "";
        } else if (entry.is_fifo()) {
            entries[name] = "(fifo)";
        } else {
            entries[name] = readWhole(entry.path().string());
        }
    }
    return entries;
}

Plain convertPlainly(const std::string& input, bool noBlockList, const std::string& name) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf(name), input);
    std::vector<std::string> arguments = {"/y"};
    if (noBlockList) arguments.push_back("/d");
    arguments.insert(arguments.end(), {"--", name, "p"});
    RunResult run = runQuorbex(dir.path(), arguments);
    std::string text = run.standardError;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Without a newline rfind gives npos, and adding 1 wraps it to 0, so the whole text counts as
    // the last line.
    return {dir.readFile("p.lbm"), dir.readFile("p.dbl"), text.substr(text.rfind('\n') + 1), run.exitStatus};
}

// The remainders keep values in range but repeat for larger numbers, so the label carries the
// number itself. For 111 the definition pairs 112 with 4107 % 4096 = 11.
std::string digitizerNumber(std::uint16_t number) {
    TestDigitizer file;
    TestBlock block = solidBlock(number % 300, number % 200, 20, 20, number % 250 + 1);
    block.definitions = {{static_cast<std::uint16_t>(number % 250 + 1), static_cast<std::uint16_t>(number * 37 % 4096)}};
    block.label = "block " + std::to_string(number);
    file.blocks = {block, solidBlock(0, 0, 4, 4, 3)};
    return buildDigitizerFile(file);
}

// failed is the third parameter but is printed last, next to its reasons.
std::string summaryLine(int converted, int upToDate, int failed, int clashing, int notDigitizer, int skipped,
                        const std::string& reasons) {
    return "quorbex-batch: " + std::to_string(converted) + " converted, " + std::to_string(upToDate) +
           " up to date, " + std::to_string(clashing) + " clashing, " + std::to_string(notDigitizer) +
           " not digitizer files, " + std::to_string(skipped) + " skipped, " + std::to_string(failed) + " failed" +
           (reasons.empty() ? "" : ": " + reasons) + "\n";
}

std::string anotherBatchConverting(long pid, const std::string& target) {
    return "quorbex-batch: another batch (process " + std::to_string(pid) + ") is converting into '" + target +
           "'; wait for it to end, or give each batch its own --shard\n";
}

// The call is logged before body runs, so a body that execs something else is still counted.
// readlink inherits descriptor 3 from the script and so names the input open there.
std::string writeWrapper(const ScratchDirectory& dir, const std::string& body) {
    std::string path = dir.pathOf("wrapper-quorbex");
    writeWhole(path, "#!/bin/sh\n"
                     "INPUT=$(readlink /proc/self/fd/3)\n"
                     "CALLS='" + dir.pathOf("wrapper-calls") + "'\n"
                     "echo \"$INPUT\" >> \"$CALLS\"\n" +
                         body + "\nexec '" + quorbexCommand().back() + "' \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

int wrapperCalls(const ScratchDirectory& dir) {
    std::string calls = readWhole(dir.pathOf("wrapper-calls"));
    int lines = 0;
    for (char c : calls) lines += c == '\n';
    return lines;
}

std::vector<std::string> batchFaults(const std::string& faults, const std::string& log) {
#ifdef QUORBEX_FAULT_SHIM
    std::vector<std::string> environment = faultEnvironment(QUORBEX_FAULT_SHIM, faults, log);
    environment.push_back("QUORBEX_FAULT_PROGRAM=quorbex-batch");
    return environment;
#else
    ADD_FAILURE() << "the fault library is not built here";
    (void)faults;
    (void)log;
    return {};
#endif
}

HeldCall heldInBatch(const std::string& call, const std::string& faults) {
    return HeldCall(call, batchFaults(faults));
}

std::string workDirectoryName(pid_t pid) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string name = host;
    for (char& c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte == '/' || byte <= 0x20 || byte >= 0x7F) c = '_';
    }
    std::string boot;
    for (char c : readWhole("/proc/sys/kernel/random/boot_id")) {
        if (std::isxdigit(static_cast<unsigned char>(c)) && boot.size() < 12) boot += c;
    }
    std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    std::string start = "1";
    // The process name in parentheses may itself hold spaces and ")", so fields are counted from
    // the last ")", the end of field 2. Twenty steps from there reach the space before field 22,
    // the start time. The process must still have its /proc entry; without it start stays "1".
    std::size_t at = stat.rfind(')');
    for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at != std::string::npos) start = stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
    return ".quorbex-batch-work." + name.substr(0, 64) + "." + boot + "." + std::to_string(pid) + "." + start;
}

void setModificationTime(const std::string& path, long seconds, long nanoseconds) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ADD_FAILURE() << "utimensat " << path;
}

ino_t inodeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Gives up after 3000 sleeps of 10 ms, about 30 seconds. A dangling link counts as there, since
// symlink_status does not follow it.
bool waitForFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(fs::symlink_status(path))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TmpfsMount::TmpfsMount(const std::string& directory, const char* options)
    : path(directory), mounted(mount("tmpfs", directory.c_str(), "tmpfs", 0, options) == 0) {}

TmpfsMount::~TmpfsMount() {
    // Only a mount made here is undone. MNT_DETACH takes it away even while files in it are open.
    if (mounted) umount2(path.c_str(), MNT_DETACH);
}
