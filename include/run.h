// The whole run of the converter, from banner to exit status.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "conversion_outcome.h"

// Longer names are refused rather than cut, since a cut name is another file.
constexpr std::size_t kMaxNameLength = 143;

// The arguments are the command-line words after the program name.
int run(const std::vector<std::string>& arguments);
