// The scratch file: how runs in one directory take turns at it, and how it is
// opened. The lock is held from just before the scratch file is opened until
// it has been removed; the operating system drops it when the process ends,
// however it ends.
// On POSIX it is a flock on the current directory: one on the scratch file
// would have to outlive the file's removal, and closing a removed file costs
// more than the rest of a typical run's file work. Where the directory cannot
// be locked, the scratch file itself is.
#pragma once

#include <cstdio>

// Waits, without a message and without a time limit, until no other run holds
// the lock. Where the file system has no locks, the run goes on without one.
void lockScratchFile();

// The scratch file, emptied, for writing and then reading back through this
// one stream. Null unless the name holds nothing or a regular file of this
// user's own that no other name shares: a link is not followed, a FIFO or a
// device is not waited on, and what is there is left as it is.
std::FILE* openScratchFile();

// Called once the scratch file has been removed.
void unlockScratchFile();
