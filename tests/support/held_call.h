// One call of a program held by the fault library (tests/faults) until the
// test has done the other side's step: the library waits at CALL:GLOB[:N],
// as QUORBEX_HOLD takes it, and the test lets it go on.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "scratch_directory.h"

class HeldCall {
public:
    // preload: the environment that preloads the library, with its faults.
    HeldCall(const std::string& call, std::vector<std::string> preload);
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    // The environment for the program: the library, the hold and the faults.
    const std::vector<std::string>& environment() const { return environment_; }
    // Raises these signals in the held process, in this order, when the call comes.
    void raiseThere(const std::vector<int>& signals);
    // Lets the call go on at once, without waiting for the test.
    void dontWait() const;
    // Waits until the call is held, or the program has ended; false then.
    bool waitUntilHeld(pid_t program);
    const std::string& path() const { return path_; }  // of the call held
    pid_t pid() const { return pid_; }                 // of the process that waits
    void release() const;

private:
    ScratchDirectory directory_;
    std::vector<std::string> environment_;
    std::string path_;
    pid_t pid_ = -1;
};

// Whether the process has ended (a zombie counts as ended).
bool processEnded(pid_t pid);
