// Runs in one directory take turns at the scratch file. The lock is held from
// just before the scratch file is created until it has been removed; the
// operating system drops it when the process ends, however it ends.
// On POSIX it is a flock on the current directory: one on the scratch file
// would have to outlive the file's removal, and closing a removed file costs
// more than the rest of a typical run's file work. Where the directory cannot
// be locked, the scratch file itself is.
#pragma once

// Waits, without a message and without a time limit, until no other run holds
// the lock. Where the file system has no locks, the run goes on without one.
void lockScratchFile();

// Called once the scratch file has been removed.
void unlockScratchFile();
