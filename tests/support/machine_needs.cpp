/*
 * Answers whether the machine offers what a test needs, by trying it: access() on programs, a
 * terminal opened and closed, a child process that becomes nobody. The answers feed rowMayRun or
 * QUORBEX_NEEDS, which turn a false one into a skip, or into a failure in CI.
 */
#include "machine_needs.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scratch_directory.h"

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

bool rowMayRun(bool present, const std::string& what, const std::string& row) {
    if (present) return true;
    if (runningInCi()) {
        ADD_FAILURE() << row << ": CI must have " << what << ", and it is missing";
    } else {
        std::printf("[  SKIPPED ROW ] %s: missing here: %s\n", row.c_str(), what.c_str());
    }
    return false;
}

bool canRun(const std::string& program) { return !program.empty() && access(program.c_str(), X_OK) == 0; }

bool programOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return canRun(program);
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        // An empty entry, as in "/bin::/usr/bin", is passed over and does not stand for the
        // current directory.
        if (!directory.empty() && canRun(directory + "/" + program)) return true;
    }
    return false;
}

bool pseudoTerminalOpens() {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    close(master);
    close(slave);
    return true;
}

bool nobodyCanRun(const std::vector<std::string>& programs) {
    ScratchDirectory probe;
    // Nobody needs the execute bit for others to pass through the directory, which the child
    // checks last.
    if (chmod(probe.path().c_str(), 0755) != 0) return false;
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The user goes last: after setuid the child has lost the right to change its groups.
        // _exit leaves the parent's buffers and cleanup alone.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
        for (const std::string& program : programs) {
            if (access(program.c_str(), X_OK) != 0) _exit(1);
        }
        _exit(access(probe.path().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
