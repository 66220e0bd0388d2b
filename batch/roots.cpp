// The directories the command line names, opened by the trusted steps: a
// link that another user could have planted ends the batch before anything
// is done. The report is written into a new file beside its name and renamed
// onto it at the end, so a link at its name is replaced, never written
// through; what no file can replace (a directory, a FIFO, a device) is
// refused at once.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"
#include "trusted_path.h"

namespace {

[[noreturn]] void cannotStart(const char* what, const std::string& name) {
    say("quorbex-batch: cannot %s '%s': %s\n", what, shownName(name).c_str(), std::strerror(errno));
    std::exit(kCannotStart);
}

[[noreturn]] void refuseLink(const std::string& link) {
    say("quorbex-batch: '%s' is a link in a directory other users can change; name the directory it points to\n",
        shownName(link).c_str());
    std::exit(kCannotStart);
}

int openGivenDirectory(const char* what, const std::string& path, bool create, int flags) {
    std::string refused;
    int directory = openTrustedDirectory(path, create, flags, refused);
    if (directory < 0 && !refused.empty()) refuseLink(refused);
    if (directory < 0 && what != nullptr) cannotStart(what, path);
    return directory;
}

void openReportDirectory(const Options& options, Roots& roots) {
    const std::string& report = options.report;
    if (report.empty() || report == "-") return;
    std::string refused;
    roots.reportDirectory = openTrustedParent(report, O_PATH, roots.reportName, refused);
    if (roots.reportDirectory < 0 && !refused.empty()) refuseLink(refused);
    if (roots.reportDirectory < 0) cannotStart("write the report", report);
    struct stat status;
    if (fstatat(roots.reportDirectory, roots.reportName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
        say("quorbex-batch: cannot write the report '%s': it is %s\n", shownName(report).c_str(),
            kindName(status.st_mode));
        std::exit(kCannotStart);
    }
}

}  // namespace

Roots openRoots(const Options& options) {
    Roots roots;
    roots.null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // The children's standard input and output.
    if (roots.null < 0) cannotStart("open", "/dev/null");
    roots.source = openGivenDirectory("read", options.source, false, O_RDONLY);
    if (fstat(roots.source, &roots.sourceRoot) != 0) cannotStart("read", options.source);
    openReportDirectory(options, roots);
    // A dry run makes nothing, TARGET neither.
    roots.target = openGivenDirectory(nullptr, options.target, !options.dryRun, O_RDONLY);
    if (roots.target < 0 && !(options.dryRun && errno == ENOENT)) cannotStart("make", options.target);
    if (roots.target >= 0) {
        fstat(roots.target, &roots.targetRoot);
        roots.inPlace = sameFile(roots.targetRoot, roots.sourceRoot);
    }
    return roots;
}

bool createReportFile(const Options& options, const Roots& roots, TemporaryFile& report) {
    std::string failure;
    if (roots.reportDirectory < 0 || createTemporaryFile(roots.reportDirectory, report, failure)) return true;
    say("quorbex-batch: cannot write the report '%s': %s\n", shownName(options.report).c_str(), failure.c_str());
    return false;
}
