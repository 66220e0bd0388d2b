// --help and --version, which quorbex and quorbex-thumbnailer answer on
// standard output before they look at the rest of the command line.
#pragma once

#include <string>
#include <vector>

// Every word after it is a name.
constexpr char kEndOfSwitches[] = "--";

enum class Request { Work, Help, Version };

// The first "--help" or "--version" ahead of any "--" decides.
Request findRequest(const std::vector<std::string>& arguments);

// The exit status of an answer; standard output may be a full disk or a
// closed pipe, and then the console says so.
int finishStandardOutput();
