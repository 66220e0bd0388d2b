// Tests that need a program the machine may lack: without it they skip and
// say so, but in CI, which installs every tool, they fail.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// True when PATH (or the absolute name itself) leads to an executable program.
bool programOnPath(const std::string& program);

#define SKIP_WITHOUT_TOOL(present, tool)                                                  \
    do {                                                                                  \
        if (!(present)) {                                                                 \
            if (std::getenv("CI") != nullptr) FAIL() << (tool) << " is needed in CI";     \
            GTEST_SKIP() << (tool) << " is not installed";                                \
        }                                                                                 \
    } while (0)
