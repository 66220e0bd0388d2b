// Files by name on Windows: every call takes the name in UTF-16.
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <windows.h>

#include "file_names.h"
#include "utf8.h"

// Converts each UTF-8 name to UTF-16 through wideName and hands it to a wide Windows call, so no
// code page can alter it. A name that does not convert reaches no file: opening gives null, and
// the other functions answer false.
bool wideName(const std::string& name, std::wstring& wide) {
    std::u16string units;
    if (!utf16FromUtf8(name, units)) return false;
    wide.assign(units.begin(), units.end());
    return true;
}

std::FILE* openNamedFile(const std::string& name, const char* mode) {
    std::wstring wide;
    if (!wideName(name, wide)) {
        // No system call has run that would set errno, so the reason for the null is given here.
        errno = EILSEQ;
        return nullptr;
    }
    std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(wide.c_str(), wideMode.c_str());
}

bool nameIsTaken(const std::string& name) {
    std::wstring wide;
    return wideName(name, wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool namesSameFile(const std::string& first, const std::string& second) {
    std::wstring firstWide;
    std::wstring secondWide;
    if (!wideName(first, firstWide) || !wideName(second, secondWide)) return false;
    // With an error code, a missing file gives false instead of an exception.
    std::error_code ignored;
    return std::filesystem::equivalent(std::filesystem::path(firstWide), std::filesystem::path(secondWide), ignored);
}

bool removeNamedFile(const std::string& name) {
    std::wstring wide;
    return wideName(name, wide) && _wremove(wide.c_str()) == 0;
}
