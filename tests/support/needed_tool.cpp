/*
 * Tells whether a program can be executed: a name with a slash is taken as a path, any other is
 * tried in the PATH directories, with empty entries passed over.
 */
#include "needed_tool.h"

#include <sstream>

#include <unistd.h>

bool programOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::istringstream directories(path != nullptr ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}
