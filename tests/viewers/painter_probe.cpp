// Stands in for the painter to see how the plugins start it: writes every
// descriptor it holds and its blocked and ignored signals to the file
// $QUORBEX_PROBE_REPORT, then runs the real painter $QUORBEX_PROBE_PAINTER
// in its place, so that the viewer still gets its picture.
#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

int main(int, char** argv) {
    const char* reportPath = std::getenv("QUORBEX_PROBE_REPORT");
    const char* painter = std::getenv("QUORBEX_PROBE_PAINTER");
    if (reportPath == nullptr || painter == nullptr) return 125;
    std::string report;
    DIR* descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) return 125;
    for (dirent* entry; (entry = readdir(descriptors)) != nullptr;) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == dirfd(descriptors)) continue;
        char target[4096];
        ssize_t size = readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
        std::string kind = size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?";
        // "pipe:[inode]": only the kind matters.
        if (kind.compare(0, 5, "pipe:") == 0) kind = "pipe";
        report += "fd " + name + " " + kind + "\n";
    }
    closedir(descriptors);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "SigBlk:") == 0 || line.compare(0, 7, "SigIgn:") == 0) report += line + "\n";
    }
    std::ofstream(reportPath) << report;
    execv(painter, argv);
    return 126;
}
