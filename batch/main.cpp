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
#include "temporary_file.h"
#include "trusted_path.h"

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

[[noreturn]] void cannotStart(const char* what, const std::string& name) {
    say("quorbex-batch: cannot %s '%s': %s\n", what, shownName(name).c_str(), std::strerror(errno));
    std::exit(kCannotStart);
}

[[noreturn]] void refuseLink(const std::string& link) {
    say("quorbex-batch: '%s' is a link in a directory other users can change; name the directory it points to\n",
        shownName(link).c_str());
    std::exit(kCannotStart);
}

// A path given on the command line, opened by the trusted steps: a link that
// another user could have planted ends the batch before anything is done.
int openGivenDirectory(const char* what, const std::string& path, bool create, int flags) {
    std::string refused;
    int directory = openTrustedDirectory(path, create, flags, refused);
    if (directory < 0 && !refused.empty()) refuseLink(refused);
    if (directory < 0 && what != nullptr) cannotStart(what, path);
    return directory;
}

// The report is written into a new file beside its name and renamed onto it
// at the end, so a link at its name is replaced, never written through; what
// no file can replace (a directory, a FIFO, a device) is refused at once.
void prepareReport(Batch& batch) {
    const std::string& report = batch.options.report;
    if (report.empty() || report == "-") return;
    std::string refused;
    batch.reportDirectory = openTrustedParent(report, O_PATH, batch.reportName, refused);
    if (batch.reportDirectory < 0 && !refused.empty()) refuseLink(refused);
    if (batch.reportDirectory < 0) cannotStart("write the report", report);
    struct stat status;
    if (fstatat(batch.reportDirectory, batch.reportName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        say("quorbex-batch: cannot write the report '%s': it is %s\n", shownName(report).c_str(),
            kindName(status.st_mode));
        std::exit(kCannotStart);
    }
}

// Made once nothing else can refuse the start, so that a refusal leaves no file behind.
bool createReportFile(Batch& batch) {
    std::string failure;
    if (batch.reportDirectory < 0 || createTemporaryFile(batch.reportDirectory, batch.reportFile, failure)) return true;
    say("quorbex-batch: cannot write the report '%s': %s\n", shownName(batch.options.report).c_str(), failure.c_str());
    return false;
}

void openDirectories(Batch& batch) {
    const Options& options = batch.options;
    batch.sourceFd = openGivenDirectory("read", options.source, false, O_RDONLY);
    if (fstat(batch.sourceFd, &batch.sourceRoot) != 0) cannotStart("read", options.source);
    prepareReport(batch);
    // A dry run makes nothing, TARGET neither.
    batch.targetFd = openGivenDirectory(nullptr, options.target, !options.dryRun, O_RDONLY);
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
    batch.options = parseOptions(argc, argv);
    installSignalHandlers();
    batch.nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    openDirectories(batch);

    if (batch.options.dryRun) {
        lookAtLetterCase(batch);
    } else if (!prepareWorkArea(batch)) {
        removeWorkArea(batch);
        return kCannotStart;
    }
    if (!createReportFile(batch)) {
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
