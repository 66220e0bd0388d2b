// quorbex-batch: converts every digitizer file below SOURCE into TARGET, by
// running the quorbex binary once per file, N at a time. The phases follow
// one another here; batch.h tells what each of them does.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "console.h"

namespace {

// A closed standard descriptor would be taken by the next open, and a data
// file would then receive console text.
void keepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// mkdir -p, for TARGET itself: the user's own path.
bool makeDirectories(const std::string& path) {
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (end == std::string::npos) return true;
    }
}

[[noreturn]] void cannotStart(const char* what, const std::string& name) {
    say("quorbex-batch: cannot %s '%s': %s\n", what, shownName(name).c_str(), std::strerror(errno));
    std::exit(kCannotStart);
}

void openDirectories(Batch& batch) {
    const Options& options = batch.options;
    batch.sourceFd = open(options.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (batch.sourceFd < 0 || fstat(batch.sourceFd, &batch.sourceRoot) != 0) cannotStart("read", options.source);
    if (!options.report.empty()) {
        int report = open(options.report.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (report < 0) cannotStart("write the report", options.report);
        close(report);
    }
    // A dry run makes nothing, TARGET neither.
    if (!options.dryRun && !makeDirectories(options.target)) cannotStart("make", options.target);
    batch.targetFd = open(options.target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (batch.targetFd < 0 && !(options.dryRun && errno == ENOENT)) cannotStart("make", options.target);
    if (batch.targetFd >= 0) {
        fstat(batch.targetFd, &batch.targetRoot);
        batch.inPlace = batch.targetRoot.st_dev == batch.sourceRoot.st_dev &&
                        batch.targetRoot.st_ino == batch.sourceRoot.st_ino;
    }
}

// Without a working directory of its own, a dry run asks TARGET's file system
// about a name that is there already.
void lookAtLetterCase(Batch& batch) {
    std::vector<std::string> names;
    if (batch.targetFd < 0 || !listDirectory(batch.targetFd, names)) return;
    for (const std::string& name : names) {
        if (foldLetterCase(name) != name || name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
            batch.targetFoldsCase = foldsCase(batch.targetFd, name.c_str());
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keepStandardDescriptors();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    Batch batch;
    parseOptions(argc, argv, batch.options);
    installSignalHandlers();
    batch.nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    openDirectories(batch);

    if (batch.options.dryRun) {
        lookAtLetterCase(batch);
    } else if (!prepareWorkArea(batch)) {
        removeWorkArea(batch);
        return kCannotStart;
    }
    beginProgress(batch);
    walkSource(batch);
    planBatch(batch);
    if (!batch.inPlace && stopSignal == 0) {
        Tree outputs;
        walkTargetForOutputs(batch, outputs);
    }
    showProgress(batch, true);
    runConversions(batch);
    removeWorkArea(batch);
    forgetSourceDirectories(batch);
    writePages(batch);
    return reportBatch(batch);
}
