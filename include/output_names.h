// DOS-style names: drive, directory, 8-character base name, extension of up to
// three characters behind a dot. The base and the extension are each counted
// in characters where they are UTF-8, and in bytes where they are not.
#pragma once

#include <string>

struct SplitName {
    std::string drive;      // empty, or a letter and ':'
    std::string directory;  // up to and including the last '\' or '/'
    std::string base;       // at most 8 characters
    std::string extension;  // empty, or '.' and at most 3 more characters
};

struct OutputNames {
    std::string lbmName;
    std::string dblName;
};

SplitName splitPath(const std::string& name);
std::string makePath(const std::string& drive, const std::string& directory,
                     const std::string& base, const std::string& extension);
OutputNames deriveOutputNames(const std::string& secondName);
