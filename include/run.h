// The whole run of the converter, from banner to exit status.
#pragma once

#include <string>
#include <vector>

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitScratchNotRemoved = 255;

// The arguments are the command-line words after the program name.
int run(const std::vector<std::string>& arguments);
