// Files by the names the user gave. On POSIX a name is bytes, handed on as
// they are. On Windows the run keeps its names in UTF-8 and gives the system
// UTF-16, never the ANSI calls, whose code page turns what it lacks into
// look-alikes of other files; a name UTF-16 cannot carry (an unpaired
// surrogate's form) names no file at all.
#pragma once

#include <cstdio>
#include <string>

// std::fopen by the name; null where it cannot be opened.
std::FILE* openNamedFile(const std::string& name, const char* mode);

// Asks the file system rather than opening the name: an open would wait on a
// FIFO and fail on a write-only file. A dangling link is a name taken too.
bool nameIsTaken(const std::string& name);

// True when both names lead to one existing file.
bool namesSameFile(const std::string& first, const std::string& second);

bool removeNamedFile(const std::string& name);

#ifdef _WIN32
// The name as Windows takes it; false when it has none.
bool wideName(const std::string& name, std::wstring& wide);
#endif
