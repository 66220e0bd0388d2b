// The painter's process, its pipes and its time (painter_run.h). Callers are
// the viewer's threads: nothing here touches the viewer's signal handlers,
// its other descriptors or its standard streams.
#include "painter_run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A painter says why in one line; anything longer is cut here.
constexpr std::size_t kLongestMessage = 4096;
constexpr std::size_t kReadPiece = 16 * 1024;
constexpr int kReapMilliseconds = 5;

std::int64_t nowMilliseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool isProgram(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

void closeDescriptor(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A pipe whose ends are never 0, 1 or 2: those are the painter's own numbers,
// and an end already there would be closed at its exec instead of kept.
bool makePipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > STDERR_FILENO) continue;
        int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(ends[i]);
        ends[i] = moved;
    }
    return ends[0] >= 0 && ends[1] >= 0;
}

std::string timeLimitFailure() {
    return std::string(kPainterProgram) + " took longer than " + std::to_string(kPainterSeconds) + " s and was stopped.";
}

// In the child before its exec. Handlers the viewer caught with are reset by
// the exec; ignored signals would outlive it. glibc's sigaction refuses its
// own two real-time signals, which a viewer started through posix_spawn (as
// make starts programs) has ignored, so the kernel is asked directly where
// its sigaction is laid out as here.
void setEverySignalToDefault() {
#if defined(__linux__) && defined(SYS_rt_sigaction) && !defined(__mips__) && !defined(__alpha__) && \
    !defined(__sparc__)
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask[8 / sizeof(unsigned long)];  // the kernel's 64 signals
    } byDefault = {};
    byDefault.handler = SIG_DFL;
    for (int signal = 1; signal <= 64; ++signal) {
        syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof byDefault.mask);
    }
#else
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &byDefault, nullptr);
#endif
}

void failRun(PainterRun& run, const std::string& failure) {
    if (run.failure.empty()) run.failure = failure;
    abandonPainter(run);
}

// Takes one piece of what the painter wrote on one of its outputs, keeping
// at most `most` bytes; one read a call, so that a painter that writes
// without end cannot keep the caller from its deadline.
void drain(int& fd, std::string& bytes, std::size_t most) {
    char piece[kReadPiece];
    ssize_t count = read(fd, piece, sizeof piece);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (count <= 0) {
        closeDescriptor(fd);
        return;
    }
    std::size_t room = most > bytes.size() ? most - bytes.size() : 0;
    bytes.append(piece, std::min(static_cast<std::size_t>(count), room));
}

// Waits for the painter's end up to its deadline; false when time ran out.
// A viewer that ignores SIGCHLD has it reaped unseen: status stays -1.
bool reap(PainterRun& run, int& status) {
    status = -1;
    for (;;) {
        pid_t ended = waitpid(run.pid, &status, WNOHANG);
        if (ended == run.pid) break;
        if (ended < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        if (nowMilliseconds() >= run.deadline) return false;
        struct timespec pause = {0, kReapMilliseconds * 1000000L};
        nanosleep(&pause, nullptr);
    }
    run.pid = -1;
    return true;
}

// A write that cannot raise SIGPIPE in the viewer: the signal is held back
// in this thread, and one this write raised is taken before it is let go.
ssize_t writeWithoutSignal(int fd, const std::uint8_t* bytes, std::size_t size) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pending;
    sigpending(&pending);
    bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    ssize_t count = write(fd, bytes, size);
    int writeError = errno;
    if (count < 0 && writeError == EPIPE && !pendingBefore) {
        struct timespec none = {};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = writeError;
    return count;
}

// Waits for whichever of the painter's pipes is ready, up to its deadline,
// writing from bytes when its input is wanted; false when time ran out.
bool pump(PainterRun& run, const std::uint8_t*& bytes, std::size_t& size) {
    struct pollfd waits[3] = {};
    nfds_t count = 0;
    int inputAt = -1;
    int pixelsAt = -1;
    int messagesAt = -1;
    if (run.input >= 0 && size > 0) {
        inputAt = static_cast<int>(count);
        waits[count++] = {run.input, POLLOUT, 0};
    }
    if (run.pixels >= 0) {
        pixelsAt = static_cast<int>(count);
        waits[count++] = {run.pixels, POLLIN, 0};
    }
    if (run.messages >= 0) {
        messagesAt = static_cast<int>(count);
        waits[count++] = {run.messages, POLLIN, 0};
    }
    std::int64_t left = run.deadline - nowMilliseconds();
    if (left <= 0) return false;
    int ready = poll(waits, count, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return ready < 0 ? false : nowMilliseconds() < run.deadline;
    if (pixelsAt >= 0 && waits[pixelsAt].revents != 0) {
        drain(run.pixels, run.pixelBytes, largestPixelStreamBytes() + 1);
    }
    if (messagesAt >= 0 && waits[messagesAt].revents != 0) drain(run.messages, run.messageBytes, kLongestMessage);
    if (inputAt >= 0 && waits[inputAt].revents != 0) {
        ssize_t written = writeWithoutSignal(run.input, bytes, size);
        if (written > 0) {
            bytes += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EINTR && errno != EAGAIN) {
            // The painter stopped reading: it has refused the file, or died.
            closeDescriptor(run.input);
        }
    }
    return true;
}

// The painter's last line, with its name for the input replaced by inputName.
std::string lastLine(const std::string& messages, const std::string& inputName) {
    std::string line = messages;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::size_t start = line.rfind('\n');
    if (start != std::string::npos) line.erase(0, start + 1);
    const std::string quoted = std::string("'") + kPainterInputName + "'";
    std::size_t at = line.find(quoted);
    if (at != std::string::npos) {
        line.replace(at, quoted.size(), inputName.empty() ? "the file" : "'" + inputName + "'");
        if (at == 0 && inputName.empty()) line[0] = 'T';
    }
    return line;
}

}  // namespace

std::string findPainter(const void* addressInPlugin, const char* relativeToPlugin) {
    Dl_info plugin = {};
    if (dladdr(addressInPlugin, &plugin) != 0 && plugin.dli_fname != nullptr) {
        std::string file = plugin.dli_fname;
        std::size_t slash = file.rfind('/');
        if (slash != std::string::npos) {
            std::string beside = file.substr(0, slash + 1) + relativeToPlugin;
            if (isProgram(beside)) return beside;
        }
    }
    const char* path = std::getenv("PATH");
    std::string directories = path == nullptr ? "" : path;
    for (std::size_t start = 0; start <= directories.size();) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string directory = directories.substr(start, end - start);
        // A relative entry would make the painter depend on the viewer's current directory.
        if (!directory.empty() && directory[0] == '/') {
            std::string candidate = directory + "/" + kPainterProgram;
            if (isProgram(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

bool startPainter(PainterRun& run, const std::string& painter, const std::string& inputName) {
    run.inputName = inputName;
    int input[2] = {-1, -1};
    int pixels[2] = {-1, -1};
    int messages[2] = {-1, -1};
    if (!makePipe(input) || !makePipe(pixels) || !makePipe(messages)) {
        int reason = errno;
        for (int* ends : {input, pixels, messages}) {
            closeDescriptor(ends[0]);
            closeDescriptor(ends[1]);
        }
        run.failure = std::string("Can not start ") + kPainterProgram + ": " + std::strerror(reason) + ".";
        return false;
    }
    // Everything the child needs is made before the fork: in a viewer with
    // threads it may call nothing but what is safe in a signal handler.
    std::string programName = kPainterProgram;
    std::string option = kPixelsOption;
    char* arguments[] = {programName.data(), option.data(), nullptr};
    struct rlimit descriptorLimit = {};
    getrlimit(RLIMIT_NOFILE, &descriptorLimit);
    int highestDescriptor = descriptorLimit.rlim_cur == RLIM_INFINITY || descriptorLimit.rlim_cur > INT_MAX
                                ? INT_MAX
                                : static_cast<int>(descriptorLimit.rlim_cur) - 1;
    // Blocked across the fork, so that no handler of the viewer's runs in the
    // child before its signals are back at their defaults.
    sigset_t every;
    sigset_t previous;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &previous);
    run.pid = fork();
    if (run.pid == 0) {
        if (dup2(input[0], STDIN_FILENO) < 0 || dup2(pixels[1], STDOUT_FILENO) < 0 ||
            dup2(messages[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        // Whatever the viewer's other threads opened without O_CLOEXEC stays behind.
        if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
            for (int fd = STDERR_FILENO + 1; fd <= highestDescriptor && fd > 0; ++fd) close(fd);
        }
        setEverySignalToDefault();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(painter.c_str(), arguments, environ);
        _exit(127);
    }
    int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(input[0]);
    close(pixels[1]);
    close(messages[1]);
    run.input = input[1];
    run.pixels = pixels[0];
    run.messages = messages[0];
    if (run.pid < 0) {
        run.pid = -1;
        failRun(run, std::string("Can not start ") + kPainterProgram + ": " + std::strerror(forkError) + ".");
        return false;
    }
    for (int fd : {run.input, run.pixels, run.messages}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    run.deadline = nowMilliseconds() + kPainterSeconds * 1000;
    return true;
}

bool feedPainter(PainterRun& run, const std::uint8_t* bytes, std::size_t size) {
    if (!run.failure.empty()) return false;
    while (size > 0 && run.input >= 0) {
        if (!pump(run, bytes, size)) {
            failRun(run, timeLimitFailure());
            return false;
        }
    }
    if (run.input >= 0) return true;
    // It stopped reading before the end: it has said why, or died.
    PixelPicture ignored;
    finishPainter(run, ignored);
    return false;
}

bool finishPainter(PainterRun& run, PixelPicture& picture) {
    if (!run.failure.empty()) return false;
    closeDescriptor(run.input);
    const std::uint8_t* nothing = nullptr;
    std::size_t none = 0;
    while (run.pixels >= 0 || run.messages >= 0) {
        if (!pump(run, nothing, none)) {
            failRun(run, timeLimitFailure());
            return false;
        }
    }
    // Both its outputs are closed, so it has ended or is about to.
    int status = 0;
    if (!reap(run, status)) {
        failRun(run, timeLimitFailure());
        return false;
    }
    // Reaped unseen: its outputs still tell.
    if (status == -1) status = run.messageBytes.empty() ? 0 : 1 << 8;
    std::string line = lastLine(run.messageBytes, run.inputName);
    if (WIFSIGNALED(status)) {
        failRun(run, std::string(kPainterProgram) + " was ended by signal " + std::to_string(WTERMSIG(status)) + ".");
    } else if (WEXITSTATUS(status) != 0) {
        run.refused = !line.empty();
        failRun(run, run.refused ? line
                                   : std::string(kPainterProgram) + " failed with status " +
                                         std::to_string(WEXITSTATUS(status)) + ".");
    } else if (!readPixelStream(run.pixelBytes, picture)) {
        failRun(run, std::string(kPainterProgram) + " gave no picture.");
    } else {
        abandonPainter(run);
        return true;
    }
    return false;
}

void abandonPainter(PainterRun& run) {
    if (run.pid > 0) {
        kill(run.pid, SIGKILL);
        while (waitpid(run.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        run.pid = -1;
    }
    closeDescriptor(run.input);
    closeDescriptor(run.pixels);
    closeDescriptor(run.messages);
    run.pixelBytes.clear();
    run.pixelBytes.shrink_to_fit();
}
