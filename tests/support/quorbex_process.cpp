/*
 * Starts a program in a forked child and collects its exit status, signal and output. runQuorbex
 * stays with the child and serves its streams through pipes; startQuorbex returns at once and lets
 * the output go to a file, which finishQuorbex reads after it has waited for the child. Both
 * children place their streams first and end in execQuorbex. Exit statuses 124 to 127 mark a step
 * that failed in the child: 124 the change of user, 125 the streams, 126 the directory, 127 the
 * exec.
 */
#include "quorbex_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "byte_text.h"

namespace {

// Only the exact value "1" counts. It turns the line ends that consoleText gives to the expected
// texts into CR LF.
bool crlfConsole() {
    const char* value = std::getenv("QUORBEX_CRLF_CONSOLE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The child's half once its standard streams are in place.
[[noreturn]] void execQuorbex(const std::string& workDirectory, const RunRequest& request) {
    std::vector<std::string> command = request.program.empty() ? quorbexCommand() : request.program;
    for (const std::string& argument : request.arguments) command.push_back(argument);
    std::vector<char*> argv;
    // The pointers lead into the strings of command, which must not change from here to the exec.
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // As the run's user before the directory, so that it must reach it itself.
    if (request.userId >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(request.groupId)) != 0 ||
                                setuid(static_cast<uid_t>(request.userId)) != 0)) {
        _exit(124);
    }
    if (chdir(workDirectory.c_str()) != 0) _exit(126);
    if (request.fileSizeLimit >= 0) {
        // With SIGXFSZ ignored, which lasts through exec, a write beyond the limit fails with
        // EFBIG instead of killing the program.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = static_cast<rlim_t>(request.fileSizeLimit);
        limit.rlim_max = static_cast<rlim_t>(request.fileSizeLimit);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A sanitizer report must not pass for the program's own exit status 1.
    setenv("ASAN_OPTIONS", "exitcode=86", 0);
    // The 0 keeps a value the environment already has; the request's own entries come after and
    // replace either.
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
    // putenv keeps the pointer and makes no copy, so the request's strings must live until the
    // exec.
    for (const std::string& entry : request.environment) putenv(const_cast<char*>(entry.c_str()));
    // As a shell starts it: the test itself ignores SIGPIPE, and an ignored signal outlives exec.
    std::signal(SIGPIPE, SIG_DFL);
    // The alarm outlives exec, so a run that hangs ends with SIGALRM.
    if (request.timeoutSeconds > 0) alarm(request.timeoutSeconds);
    // Returns only on failure. A name without a slash is sought in PATH as the request's
    // environment left it, and a relative path counts from the work directory.
    execvp(argv[0], argv.data());
    _exit(127);
}

// Moved above the standard descriptors, where placing a stream cannot overwrite
// it: a test run without one of them gets pipes there.
int aboveStandardStreams(int descriptor) {
    // A negative descriptor passes through, so the caller still sees that its open failed.
    if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
    int moved = fcntl(descriptor, F_DUPFD, STDERR_FILENO + 1);
    close(descriptor);
    return moved;
}

// The child's standard streams as the request asks: pipeEnds are the child's
// ends of the test's pipes, otherEnds the test's own, which the child closes.
void placeStandardStreams(const RunRequest& request, std::array<int, 3> pipeEnds, std::array<int, 3> otherEnds) {
    for (int& end : pipeEnds) end = aboveStandardStreams(end);
    for (int& end : otherEnds) end = aboveStandardStreams(end);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        int source = -1;
        bool own = true;  // made here for this stream alone
        switch (request.streams[target]) {
        case Stream::Pipe:
            // The output pipe is then unused: the child closes its end below, the test reads end
            // of file and standardOutput stays empty.
            if (target == STDOUT_FILENO && !request.standardOutputPath.empty()) {
                source = open(request.standardOutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            } else {
                source = pipeEnds[target];
                own = false;
            }
            break;
        case Stream::Closed:
            // Left to the last loop, since a number freed here could be handed out again by the
            // next open or pipe.
            continue;
        case Stream::NullDevice:
            source = open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            break;
        case Stream::ReaderGone: {
            int ends[2];
            if (pipe(ends) != 0) _exit(125);
            // With no reader left, a write to this stream raises SIGPIPE, which execQuorbex has
            // set back to its default.
            close(ends[0]);
            source = ends[1];
            break;
        }
        }
        source = aboveStandardStreams(source);
        if (source < 0 || dup2(source, target) != target) _exit(125);
        if (own) close(source);
    }
    // The test's ends must go too: a write end of the input pipe kept here would stop the program
    // from ever seeing the end of its input.
    for (int end : pipeEnds) close(end);
    for (int end : otherEnds) close(end);
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (request.streams[target] == Stream::Closed) close(target);
    }
}

// Sets either the exit status or the signal; the other field keeps the value RunResult starts
// with.
void takeStatus(int status, RunResult& result) {
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
}

}  // namespace

std::vector<std::string> quorbexCommand() {
    std::vector<std::string> command;
    const char* wrapper = std::getenv("QUORBEX_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') {
        // Split at white space with no regard to quotes: "tool -q" puts two words before the
        // binary.
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) command.push_back(word);
    }
    const char* binary = std::getenv("QUORBEX_BINARY");
    command.push_back(binary != nullptr && *binary != '\0' ? binary : QUORBEX_DEFAULT_BINARY);
    return command;
}

bool binaryIsWindows() { return crlfConsole(); }

std::vector<std::string> faultEnvironment(const std::string& shimPath, const std::string& fault,
                                          const std::string& faultLog) {
    std::vector<std::string> environment = {
        "LD_PRELOAD=" + shimPath,
        "QUORBEX_FAULT=" + fault,
        // A sanitizer runtime must otherwise come first; exitcode as runQuorbex sets it.
        "ASAN_OPTIONS=exitcode=86:verify_asan_link_order=0",
    };
    if (!faultLog.empty()) environment.push_back("QUORBEX_FAULT_LOG=" + faultLog);
    return environment;
}

std::string consoleText(const std::string& text) {
    return crlfConsole() ? withCrLf(text) : text;
}

std::string bannerText() {
    return consoleText(
        "============ Digitizer file to LBM file ============\n"
        "                        Programmed by the quorbex authors.\n");
}

std::string usageLines() {
    return "usage : QUORBEX [/|-[switchs]] [DIGfile] [LBMfile]\n"
           "        It will use the digitizer file,\n"
           "        And after finished it will make [.lbm] and [.dbl] extension file.\n"
           "switchs:\n"
           "        /y ---- Do not answer.\n"
           "        /d ---- Do not make [.dbl] extension file.\n";
}

std::string usageText() { return consoleText(usageLines()); }

// Runs the program to its end. If a pipe or the fork fails, the test is marked failed and the
// untouched result comes back.
RunResult runQuorbex(const std::string& workDirectory, const RunRequest& request) {
    RunResult result;
    int input[2];
    int error[2];
    int output[2];
    if (pipe(input) != 0 || pipe(error) != 0 || pipe(output) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        placeStandardStreams(request, {input[0], output[1], error[1]}, {input[1], output[0], error[0]});
        execQuorbex(workDirectory, request);
    }
    // While the test held a write end of the error or output pipe itself, its reads would never
    // reach end of file.
    close(input[0]);
    close(error[1]);
    close(output[1]);

    // Feed standard input and drain standard error and output together, so that no pipe can fill up.
    std::size_t written = 0;
    int inputEnd = input[1];
    if (request.standardInput.empty()) {
        // Closed at once, so that the program meets end of file on its first read.
        close(inputEnd);
        inputEnd = -1;
    } else {
        // Nonblocking, because a write larger than the room in the pipe would otherwise wait here
        // while the output pipes fill up.
        fcntl(inputEnd, F_SETFL, O_NONBLOCK);
    }
    // A program that ends before it has read everything then makes write fail with EPIPE instead
    // of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    int errorEnd = error[0];
    int outputEnd = output[0];
    // Ends when both output pipes are closed, not when the child exits: a process the child leaves
    // behind with these pipes open keeps the loop waiting. Input not yet written does not prolong
    // it.
    while (errorEnd >= 0 || outputEnd >= 0) {
        // poll leaves out entries whose descriptor is negative.
        struct pollfd fds[3] = {{errorEnd, POLLIN, 0}, {outputEnd, POLLIN, 0}, {inputEnd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inputEnd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t count = write(inputEnd, request.standardInput.data() + written,
                                  request.standardInput.size() - written);
            if (count > 0) written += static_cast<std::size_t>(count);
            // Any error but a full pipe drops the rest of the input, as when the program no longer
            // reads.
            if (count < 0 && errno != EAGAIN) written = request.standardInput.size();
            if (written == request.standardInput.size()) {
                close(inputEnd);
                inputEnd = -1;
            }
        }
        // Hides the enum Stream within the loop. The end is a reference, so setting it to -1 below
        // changes errorEnd or outputEnd, which the loop condition and the next poll look at.
        struct Stream {
            int& end;
            std::string& text;
            short revents;
        };
        for (Stream stream : {Stream{errorEnd, result.standardError, fds[0].revents},
                              Stream{outputEnd, result.standardOutput, fds[1].revents}}) {
            // At end of file poll may report POLLHUP without POLLIN; read must still run to return
            // 0 and get the end closed.
            if (stream.end < 0 || (stream.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            ssize_t count = read(stream.end, buffer, sizeof buffer);
            if (count > 0) {
                stream.text.append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                close(stream.end);
                stream.end = -1;
            }
        }
    }
    if (inputEnd >= 0) close(inputEnd);
    if (errorEnd >= 0) close(errorEnd);
    if (outputEnd >= 0) close(outputEnd);

    int status = 0;
    // Retried when a signal interrupts it, so that the child is reaped and status is filled.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    takeStatus(status, result);
    return result;
}

// Starts the program without waiting for it. The request's streams, standard input and output path
// play no part here: input is the null device, and both outputs go to errorFile.
StartedRun startQuorbex(const std::string& workDirectory, const RunRequest& request, const std::string& errorFile,
                        const int* gate) {
    StartedRun run;
    run.errorFile = errorFile;
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    if (child == 0) {
        int input = open("/dev/null", O_RDONLY);
        int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || error < 0) _exit(125);
        dup2(input, STDIN_FILENO);
        // Both outputs share one open file and thus one write position, so neither overwrites the
        // other.
        dup2(error, STDOUT_FILENO);
        dup2(error, STDERR_FILENO);
        close(input);
        close(error);
        if (gate != nullptr) {
            // The child drops its copy of the write end, or its read could never see end of file.
            // It then waits until the test writes a byte, which lets one waiting child go, or
            // closes the pipe, which lets all of them go. The timeout starts only after that, in
            // execQuorbex.
            close(gate[1]);
            char ignored;
            while (read(gate[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            close(gate[0]);
        }
        execQuorbex(workDirectory, request);
    }
    run.pid = child;
    return run;
}

// Waits for the run and reaps it, so it is to be called once for each started run. A run whose
// fork failed gives an untouched result.
RunResult finishQuorbex(const StartedRun& run) {
    RunResult result;
    if (run.pid < 0) return result;
    int status = 0;
    while (waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
    }
    takeStatus(status, result);
    // The child opened this name before changing directory, so a relative one means the same file
    // here. standardError receives both outputs.
    std::ifstream in(run.errorFile, std::ios::binary);
    result.standardError.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

RunResult runQuorbex(const std::string& workDirectory, const std::vector<std::string>& arguments,
                     const std::string& standardInput) {
    RunRequest request;
    request.arguments = arguments;
    request.standardInput = standardInput;
    return runQuorbex(workDirectory, request);
}
