// The digitizer file a file manager hands the thumbnailer, which may be
// anything with a name.
#pragma once

#include <string>

// Opens name as runFiles.digitizer when it is a regular file, or stops the
// run: a FIFO, a device, a socket or a directory is refused without a read,
// and never waited for.
void openRegularInput(const std::string& name);
