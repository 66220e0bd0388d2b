// The stop protocol.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the batch: the handler records the
// first of them in stopSignal and writes a byte to the wake pipe. It does
// nothing else, since it may interrupt any code. Every loop that starts work
// (the walk, the skipping of files up to date, the start of a conversion)
// reads stopSignal before each step, so no new work begins after a stop; the
// run's wait polls the wake pipe, so a stop that comes while it waits ends the
// wait at once instead of after the next conversion. SIGCHLD writes to the
// same pipe, so that a child's end is never missed between a look at the flag
// and the wait. The stop handlers leave out SA_RESTART, so that a blocking
// call returns with EINTR and its loop sees the stop; the SIGCHLD handler
// sets it, since a child's end is no reason to break off a read or a write.
//
// A stop signal the batch was started with ignored (nohup, "&" in a script)
// stays ignored, and its children inherit that as they would from a shell.
// SIGPIPE is ignored while the batch runs, so that a console pipe that closes
// costs only the text written to it; children get the disposition back.
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "batch.h"

volatile std::sig_atomic_t stopSignal = 0;

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
static_assert(sizeof kStopSignals / sizeof kStopSignals[0] == sizeof StopSignals::startedWith /
                                                                   sizeof StopSignals::startedWith[0],
              "a disposition for each stop signal");

// The wake pipe's write end, for the handlers.
volatile std::sig_atomic_t wakeEnd = -1;

void wake() {
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(wakeEnd, &byte, 1);  // a full pipe wakes the wait already
    (void)ignored;
    errno = saved;
}

void onStopSignal(int signal) {
    if (stopSignal == 0) stopSignal = signal;
    wake();
}

void onChildEnded(int) { wake(); }

}  // namespace

StopSignals installSignalHandlers() {
    StopSignals signals;
    int wakePipe[2] = {-1, -1};
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        signals.wake = wakePipe[0];
        wakeEnd = wakePipe[1];
    }
    sigprocmask(SIG_SETMASK, nullptr, &signals.maskStartedWith);
    sigemptyset(&signals.stopSet);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        sigaddset(&signals.stopSet, kStopSignals[i]);
        sigaction(kStopSignals[i], nullptr, &signals.startedWith[i]);
        if (signals.startedWith[i].sa_handler == SIG_IGN) continue;
        sigaction(kStopSignals[i], &action, nullptr);
    }
    struct sigaction child = {};
    child.sa_handler = onChildEnded;
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, &signals.childStartedWith);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &signals.pipeStartedWith);
    // A stop signal blocked by whoever started the batch would never reach it.
    sigprocmask(SIG_UNBLOCK, &signals.stopSet, nullptr);
    return signals;
}

void drainWake(const StopSignals& signals) {
    char bytes[64];
    while (read(signals.wake, bytes, sizeof bytes) > 0) {
    }
}

namespace {

// Async-signal-safe: runs between fork and exec.
void restoreSignalsForChild(const StopSignals& signals) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        const struct sigaction& started = signals.startedWith[i];
        sigaction(kStopSignals[i], started.sa_handler == SIG_IGN ? &started : &byDefault, nullptr);
    }
    sigaction(SIGCHLD, &byDefault, nullptr);
    sigaction(SIGPIPE, signals.pipeStartedWith.sa_handler == SIG_IGN ? &signals.pipeStartedWith : &byDefault, nullptr);
    sigprocmask(SIG_SETMASK, &signals.maskStartedWith, nullptr);
}

}  // namespace

Forked forkBatchChild(const StopSignals& signals) {
    Forked forked;
    sigprocmask(SIG_BLOCK, &signals.stopSet, nullptr);
    if (stopSignal != 0) {
        sigprocmask(SIG_UNBLOCK, &signals.stopSet, nullptr);
        forked.stopped = true;
        return forked;
    }
    pid_t parent = getpid();
    forked.pid = fork();
    if (forked.pid == 0) {
        restoreSignalsForChild(signals);
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The batch died before that: nothing would end this child with it.
        if (getppid() != parent) _exit(127);
        return forked;
    }
    if (forked.pid < 0) forked.error = errno;
    // Also here, so that the group exists before the batch may have to kill it.
    if (forked.pid > 0) setpgid(forked.pid, forked.pid);
    sigprocmask(SIG_UNBLOCK, &signals.stopSet, nullptr);
    return forked;
}
