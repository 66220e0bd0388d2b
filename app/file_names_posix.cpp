// Files by name on POSIX systems, where a name is its bytes.
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "file_names.h"

std::FILE* openNamedFile(const std::string& name, const char* mode) { return std::fopen(name.c_str(), mode); }

bool nameIsTaken(const std::string& name) {
    struct stat status;
    return lstat(name.c_str(), &status) == 0;
}

bool namesSameFile(const std::string& first, const std::string& second) {
    std::error_code ignored;
    return std::filesystem::equivalent(first, second, ignored);
}

bool removeNamedFile(const std::string& name) { return std::remove(name.c_str()) == 0; }
