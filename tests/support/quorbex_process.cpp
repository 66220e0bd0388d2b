#include "quorbex_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

bool crlfConsole() {
    const char* value = std::getenv("QUORBEX_CRLF_CONSOLE");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::vector<std::string> quorbexCommand() {
    std::vector<std::string> command;
    const char* wrapper = std::getenv("QUORBEX_WRAPPER");
    if (wrapper != nullptr && *wrapper != '\0') {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) command.push_back(word);
    }
    const char* binary = std::getenv("QUORBEX_BINARY");
    command.push_back(binary != nullptr && *binary != '\0' ? binary : QUORBEX_DEFAULT_BINARY);
    return command;
}

std::string consoleText(const std::string& text) {
    if (!crlfConsole()) return text;
    std::string converted;
    for (char c : text) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

std::string bannerText() {
    return consoleText(
        "============ Digitizer file to LBM file ============\n"
        "                        Programmed by the quorbex authors.\n");
}

std::string usageText() {
    return consoleText(
        "usage : QUORBEX [/|-[switchs]] [DIGfile] [LBMfile]\n"
        "        It will use the digitizer file,\n"
        "        And after finished it will make [.lbm] and [.dbl] extension file.\n"
        "switchs:\n"
        "        /y ---- Do not answer.\n"
        "        /d ---- Do not make [.dbl] extension file.\n");
}

RunResult runQuorbex(const std::string& workDirectory, const RunRequest& request) {
    RunResult result;
    std::vector<std::string> command = quorbexCommand();
    for (const std::string& argument : request.arguments) command.push_back(argument);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    int input[2];
    int error[2];
    if (pipe(input) != 0 || pipe(error) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(error[1], STDERR_FILENO);
        close(input[0]);
        close(input[1]);
        close(error[0]);
        close(error[1]);
        if (chdir(workDirectory.c_str()) != 0) _exit(126);
        if (request.fileSizeLimit >= 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(request.fileSizeLimit);
            limit.rlim_max = static_cast<rlim_t>(request.fileSizeLimit);
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // A sanitizer report must not pass for the program's own exit status 1.
        setenv("ASAN_OPTIONS", "exitcode=86", 0);
        setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
        for (const std::string& entry : request.environment) putenv(const_cast<char*>(entry.c_str()));
        // The alarm outlives exec, so a run that hangs ends with SIGALRM.
        if (request.timeoutSeconds > 0) alarm(request.timeoutSeconds);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    close(error[1]);

    // Feed standard input and drain standard error together, so that neither pipe can fill up.
    std::size_t written = 0;
    int inputEnd = input[1];
    if (request.standardInput.empty()) {
        close(inputEnd);
        inputEnd = -1;
    } else {
        fcntl(inputEnd, F_SETFL, O_NONBLOCK);
    }
    std::signal(SIGPIPE, SIG_IGN);
    for (;;) {
        struct pollfd fds[2] = {{error[0], POLLIN, 0}, {inputEnd, POLLOUT, 0}};
        if (poll(fds, inputEnd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (inputEnd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t count = write(inputEnd, request.standardInput.data() + written,
                                  request.standardInput.size() - written);
            if (count > 0) written += static_cast<std::size_t>(count);
            if (count < 0 && errno != EAGAIN) written = request.standardInput.size();
            if (written == request.standardInput.size()) {
                close(inputEnd);
                inputEnd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t count = read(error[0], buffer, sizeof buffer);
            if (count <= 0) break;
            result.standardError.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (inputEnd >= 0) close(inputEnd);
    close(error[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

RunResult runQuorbex(const std::string& workDirectory, const std::vector<std::string>& arguments,
                     const std::string& standardInput) {
    RunRequest request;
    request.arguments = arguments;
    request.standardInput = standardInput;
    return runQuorbex(workDirectory, request);
}
