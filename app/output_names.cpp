// The picture and block list names, derived from the one name the user gives.
#include "output_names.h"

namespace {

// Cuts the user's one name into drive, directory, base and extension, then joins the parts twice,
// so that picture and block list share directory and base. The base is cut to eight characters and
// the extension to a dot and three.
constexpr std::size_t kMaxBaseLength = 8;
constexpr std::size_t kMaxExtensionLength = 4;  // the dot included

bool isSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The directory is kept whole: cutting it would name another directory.
SplitName splitPath(const std::string& name) {
    SplitName split;
    std::size_t restStart = 0;
    if (name.size() >= 2 && name[1] == ':') {
        split.drive = name.substr(0, 2);
        restStart = 2;
    }
    std::size_t baseStart = restStart;
    std::size_t lastDot = std::string::npos;
    for (std::size_t i = restStart; i < name.size(); ++i) {
        if (isSeparator(name[i])) baseStart = i + 1;
        // A dot in a directory is recorded too; the test against baseStart below discards it, as
        // in "a.b/pic".
        if (name[i] == '.') lastDot = i;
    }
    split.directory = name.substr(restStart, baseStart - restStart);
    if (lastDot != std::string::npos && lastDot >= baseStart) {
        // "pictures01.tiff" gives the base "pictures" and the extension ".tif".
        split.base = name.substr(baseStart, lastDot - baseStart).substr(0, kMaxBaseLength);
        split.extension = name.substr(lastDot, kMaxExtensionLength);
    } else {
        split.base = name.substr(baseStart, kMaxBaseLength);
    }
    return split;
}

std::string makePath(const std::string& drive, const std::string& directory,
                     const std::string& base, const std::string& extension) {
    std::string path;
    if (!drive.empty()) {
        path += drive[0];
        path += ':';
    }
    if (!directory.empty()) {
        path += directory;
        if (!isSeparator(directory.back())) path += '\\';
    }
    path += base;
    if (!extension.empty()) {
        if (extension[0] != '.') path += '.';
        path += extension;
    }
    return path;
}

OutputNames deriveOutputNames(const std::string& secondName) {
    SplitName split = splitPath(secondName);
    // Only a missing extension is filled in: "pic." has the extension "." and so stays "pic.".
    if (split.extension.empty()) split.extension = ".lbm";
    OutputNames names;
    names.lbmName = makePath(split.drive, split.directory, split.base, split.extension);
    names.dblName = makePath(split.drive, split.directory, split.base, ".dbl");
    return names;
}
