// Unlike quorbex, which reads pipes, the thumbnailer must never hang a file
// manager: a FIFO without a writer blocks an open, a device may never end.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "run_state.h"

namespace {

[[noreturn]] void refuseAsNoFile(const std::string& name) {
    stopRun("'%s' is not a regular file.\n", shownName(name).c_str());
}

}  // namespace

void openRegularInput(const std::string& name) {
    // Looked at first, so that a device is not even opened: opening some has effects.
    struct stat named;
    if (stat(name.c_str(), &named) != 0) stopRun("'%s' is not available.\n", shownName(name).c_str());
    if (!S_ISREG(named.st_mode)) refuseAsNoFile(name);
    // O_NONBLOCK: the name may have become a FIFO since.
    int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) stopRun("'%s' is not available.\n", shownName(name).c_str());
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        refuseAsNoFile(name);
    }
    runFiles.digitizer = fdopen(fd, "rb");
    if (runFiles.digitizer == nullptr) {
        close(fd);
        stopRun("Not enough memory for quorbex-thumbnailer.\n");
    }
}
