// What a test needs of the machine beyond the build: a program of another
// package, a pseudo-terminal, another user to run as. Debian's build machines
// may lack them, so there such a test is skipped with its reason; CI has them
// all, so with CI set their absence is a failure.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

// The user a test that runs as root drops to.
constexpr int kNobody = 65534;

// True when the environment says this is CI (CI set and not empty).
bool runningInCi();

// Stops the test unless `present`: skipped, or failed in CI. `what` names the need.
#define QUORBEX_NEEDS(present, what)                                                      \
    do {                                                                                  \
        if (!(present)) {                                                                 \
            if (runningInCi()) FAIL() << "CI must have " << (what) << ", and it is missing"; \
            GTEST_SKIP() << "missing here: " << (what);                                   \
        }                                                                                 \
    } while (false)

// The same for one row of a table: false, after saying that the row is
// skipped and why (or failing, in CI), when the need is missing.
bool rowMayRun(bool present, const std::string& what, const std::string& row);

// True when the program at this path can be run (an empty path cannot).
bool canRun(const std::string& program);

// True when PATH (or the absolute name itself) leads to a program that can be run.
bool programOnPath(const std::string& program);

// True when a pseudo-terminal can be opened.
bool pseudoTerminalOpens();

// True when the user nobody, dropped to from root with no other groups, can
// run every one of the programs and reach the tests' temporary directories;
// a build tree below a private directory (a home of mode 0700) is out of reach.
bool nobodyCanRun(const std::vector<std::string>& programs);
