// Finding --help and --version, and ending their answer.
#include <cstdio>

#include "console.h"
#include "help_and_version.h"
#include "run.h"

// Lets the first of --help and --version decide, short of the end marker, and reports whether the
// answer reached standard output.
Request findRequest(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == kEndOfSwitches) break;
        if (argument == "--help") return Request::Help;
        if (argument == "--version") return Request::Version;
    }
    return Request::Work;
}

int finishStandardOutput() {
    // The flush brings out late write errors; ferror remembers earlier ones.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        consolePrint("Can not write to standard output.\n");
        return kExitFailure;
    }
    return kExitSuccess;
}
