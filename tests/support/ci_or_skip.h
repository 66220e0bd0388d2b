// A test that needs something of the machine (root, a mount, a tool) skips
// without it on a developer's machine; in CI (CI set in the environment) the
// machine must have it, so its absence fails the test instead.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

inline bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

#define SKIP_UNLESS_IN_CI(reason)                                      \
    do {                                                               \
        if (runningInCi()) FAIL() << (reason) << "; CI must run this test"; \
        GTEST_SKIP() << (reason);                                      \
    } while (0)
