// The scratch file on Windows. Its lock is a mutex named after the current
// directory. A lock on the scratch file itself would make its removal fail
// while a waiting run holds it open; an abandoned mutex passes to the next run.
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "run_state.h"
#include "scratch_lock.h"

namespace {

HANDLE scratchMutex = nullptr;

// FNV-1a over the UTF-16 units, low byte first.
std::uint64_t hashOf(const wchar_t* text, DWORD length) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (DWORD i = 0; i < length; ++i) {
        const unsigned unit = static_cast<unsigned>(text[i]) & 0xFFFFu;
        for (unsigned byte : {unit & 0xFFu, unit >> 8}) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

// Mutex names cannot hold "\" and are short, so the directory goes in as a
// hash; in lower case, as the file system ignores case.
bool mutexNameOfCurrentDirectory(std::wstring& name) {
    DWORD size = GetFullPathNameW(L".", 0, nullptr, nullptr);
    if (size == 0) return false;
    std::vector<wchar_t> directory(size);
    DWORD length = GetFullPathNameW(L".", size, directory.data(), nullptr);
    if (length == 0 || length >= size) return false;
    CharLowerBuffW(directory.data(), length);
    std::uint64_t hash = hashOf(directory.data(), length);
    name = L"Local\\quorbex-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    return true;
}

}  // namespace

void lockScratchFile() {
    std::wstring name;
    if (!mutexNameOfCurrentDirectory(name)) return;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    // Without a mutex the run converts as before, unguarded.
    if (mutex == nullptr) return;
    DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // Abandoned: its holder ended without letting go, and the mutex is this run's now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    scratchMutex = mutex;
}

void unlockScratchFile() {
    if (scratchMutex == nullptr) return;
    ReleaseMutex(scratchMutex);
    CloseHandle(scratchMutex);
    scratchMutex = nullptr;
}

namespace {

// The path a handle really leads to, in lower case; empty when unknown.
std::wstring finalPathOf(HANDLE handle) {
    DWORD size = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
    if (size == 0) return L"";
    std::vector<wchar_t> path(size);
    DWORD length = GetFinalPathNameByHandleW(handle, path.data(), size, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= size) return L"";
    CharLowerBuffW(path.data(), length);
    return std::wstring(path.data(), length);
}

// Under wine a POSIX symbolic link is followed and shows no reparse point;
// where the file really is tells.
bool isInCurrentDirectory(HANDLE file) {
    HANDLE directory = CreateFileW(L".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    std::wstring expected = finalPathOf(directory);
    CloseHandle(directory);
    if (expected.empty()) return false;
    std::wstring name;
    if (!wideName(kScratchName, name)) return false;
    if (expected.back() != L'\\') expected += L'\\';
    return finalPathOf(file) == expected + name;
}

}  // namespace

// A reparse point (a symbolic link, a junction) planted under the name is
// opened as itself and refused, as is a directory, a device or a pipe, and a
// file that another name shares: nothing is written through them. A new file
// is made only where nothing is, not even a dangling link.
std::FILE* openScratchFile() {
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    std::wstring name;
    if (!wideName(kScratchName, name)) return nullptr;
    HANDLE file = CreateFileW(name.c_str(), access, sharing, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        file = CreateFileW(name.c_str(), access, sharing, nullptr, CREATE_NEW, flags, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION opened;
    bool ownFile = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &opened) &&
                   (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                   opened.nNumberOfLinks == 1 && isInCurrentDirectory(file);
    // Emptied through the handle that was checked.
    if (!ownFile || !SetEndOfFile(file)) {
        CloseHandle(file);
        return nullptr;
    }
    int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* scratch = _fdopen(descriptor, "w+b");
    if (scratch == nullptr) _close(descriptor);
    return scratch;
}
