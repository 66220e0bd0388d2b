// The console on POSIX systems. On a terminal the question reads single keys
// without echo and without Enter; every way out of the process gives the
// terminal its own settings back.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "standard_streams.h"

namespace {

const char kNullDevice[] = "/dev/null";
const int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kRestoringSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

struct termios savedTerminal;
volatile std::sig_atomic_t terminalChanged = 0;
struct sigaction savedActions[kRestoringSignalCount];
bool handlersInstalled = false;

void restoreTerminal() {
    if (terminalChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalChanged = 0;
    }
}

// Restores the terminal, then lets the signal end the process as it would have.
extern "C" void restoreAndRaise(int signalNumber) {
    restoreTerminal();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

extern "C" void restoreAtExit() { restoreTerminal(); }

void installHandlers() {
    for (int i = 0; i < kRestoringSignalCount; ++i) {
        struct sigaction action = {};
        action.sa_handler = restoreAndRaise;
        sigemptyset(&action.sa_mask);
        sigaction(kRestoringSignals[i], &action, &savedActions[i]);
        // A signal the caller chose to ignore stays ignored.
        if (savedActions[i].sa_handler == SIG_IGN) sigaction(kRestoringSignals[i], &savedActions[i], nullptr);
    }
    handlersInstalled = true;
}

void removeHandlers() {
    if (!handlersInstalled) return;
    for (int i = 0; i < kRestoringSignalCount; ++i) sigaction(kRestoringSignals[i], &savedActions[i], nullptr);
    handlersInstalled = false;
}

}  // namespace

void writeConsoleText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool openNullForClosedStandardStreams() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        // Every lower descriptor is open by now, so the null device lands on this one.
        if (open(kNullDevice, descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY) != descriptor) return false;
    }
    return true;
}

void guardStandardStreams() {
    if (!openNullForClosedStandardStreams()) stopRun("Can not open '%s'.\n", kNullDevice);
    std::signal(SIGPIPE, SIG_IGN);
}

void beginKeyInput() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    static bool atExitRegistered = false;
    if (!atExitRegistered) atExitRegistered = std::atexit(restoreAtExit) == 0;
    installHandlers();

    struct termios keys = savedTerminal;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    terminalChanged = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) restoreTerminal();
}

int readKey() {
    for (;;) {
        unsigned char key;
        ssize_t count = read(STDIN_FILENO, &key, 1);
        if (count == 1) return key;
        if (count < 0 && errno == EINTR) continue;
        return -1;
    }
}

void endKeyInput() {
    restoreTerminal();
    removeHandlers();
}
