// A neighbour, another user who shares directories with the batch's user,
// tries to redirect, block or empty the batch: links on the way to SOURCE,
// TARGET and the report, a link or FIFO at the report's name, locks on
// TARGET, names that look like working directories, and a live batch of a
// second host with the same host name. Races are made deterministic by a
// --quorbex wrapper that does the neighbour's step at its first call.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNeighbour = 4243;  // no name needed: setpriv takes the number

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string asUser(int user, const std::string& command) {
    std::string id = std::to_string(user);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups sh -c " + quoted(command);
}

// The neighbour's step, run now; true when it worked.
bool neighbourDoes(const std::string& command) { return std::system(asUser(kNeighbour, command).c_str()) == 0; }

// A shared directory of a group, as such directories often are: writable by
// all its members and not sticky, so the kernel's link protection never applies.
std::string groupDirectory(const ScratchDirectory& dir, const std::string& name) {
    std::string path = dir.pathOf(name);
    fs::create_directories(path);
    chmod(path.c_str(), 0777);
    return path;
}

#define NEEDS_ANOTHER_USER()                                                                              \
    QUORBEX_NEEDS(geteuid() == 0, "root, to act as other users");                                         \
    QUORBEX_NEEDS(canRun("/usr/bin/setpriv"), "setpriv (util-linux)");                                   \
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_BATCH_BINARY}), std::string("a way for other users to run ") + \
                                                            QUORBEX_BATCH_BINARY)

std::string linkRefusal(const std::string& link) {
    return "quorbex-batch: '" + link + "' is a link in a directory other users can change; name the directory it points to\n";
}

struct LinkCase {
    std::string source;
    std::string target;
    std::string report;   // "" for none
    std::string refused;  // the link named, or "" when the links are followed
    const char* why;
};

// The batch runs as nobody, the victim; its own home holds its private scans
// and pictures. Only links that no other user could have put are followed.
TEST(BatchNeighbour, LinksOnTheWayAreFollowedOnlyWhereNoOtherUserCouldHavePutThem) {
    NEEDS_ANOTHER_USER();
    ScratchDirectory dir;
    chmod(dir.path().c_str(), 0755);
    const std::string share = groupDirectory(dir, "share");
    const std::string home = dir.pathOf("home");
    writeWhole(dir.pathOf("scans/x.dig"), digitizerNumber(1));
    writeWhole(home + "/scans/private.dig", digitizerNumber(2));
    fs::create_directories(home + "/Pictures");
    fs::create_directories(home + "/Other");
    ASSERT_EQ(std::system(("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " " + quoted(home)).c_str()), 0);
    ASSERT_TRUE(neighbourDoes("ln -s " + quoted(home + "/Pictures") + " " + quoted(share + "/pictures") + " && ln -s " +
                              quoted(home + "/scans") + " " + quoted(share + "/scans") + " && ln -s " + quoted(home) +
                              " " + quoted(share + "/up") + " && ln -s " + quoted(home) + " " +
                              quoted(share + "/reports")));
    fs::create_symlink(home + "/Pictures", share + "/rootlink");
    ASSERT_EQ(std::system(asUser(kNobody, "ln -s Other " + quoted(home + "/mine")).c_str()), 0);
    // Writable by its group alone, and the neighbour's own: neither safe from the neighbour.
    const std::string groupOnly = dir.pathOf("group");
    fs::create_directories(groupOnly);
    chmod(groupOnly.c_str(), 0775);
    fs::create_symlink(home + "/Pictures", groupOnly + "/pictures");
    ASSERT_EQ(lchown((groupOnly + "/pictures").c_str(), kNeighbour, kNeighbour), 0);
    const std::string neighbours = dir.pathOf("neighbour");
    fs::create_directories(neighbours);
    ASSERT_EQ(chown(neighbours.c_str(), kNeighbour, kNeighbour), 0);
    ASSERT_TRUE(neighbourDoes("ln -s " + quoted(home + "/Pictures") + " " + quoted(neighbours + "/pictures")));
    // A neighbour's link in a directory only the user can change is the user's to keep.
    fs::create_symlink("Other", home + "/given");
    ASSERT_EQ(lchown((home + "/given").c_str(), kNeighbour, kNeighbour), 0);

    const std::string scans = dir.pathOf("scans");
    const LinkCase kCases[] = {
        {scans, share + "/pictures", "", share + "/pictures", "TARGET a neighbour's link in a group directory"},
        {share + "/scans", share + "/made", "", share + "/scans", "SOURCE a neighbour's link in a group directory"},
        {scans, share + "/up/Pictures", "", share + "/up", "a neighbour's link further up the path"},
        {scans, share + "/made", share + "/reports/r.txt", share + "/reports", "the report's directory"},
        {scans, share + "/rootlink", "", "", "root's link in a group directory: followed"},
        {scans, home + "/mine", "", "", "the user's own link in the user's own directory: followed"},
        {scans, groupOnly + "/pictures", "", groupOnly + "/pictures", "a directory writable by its group"},
        {scans, neighbours + "/pictures", "", neighbours + "/pictures", "the neighbour's own directory"},
        {scans, home + "/given", "", "", "a neighbour's link in the user's own directory: followed"},
    };
    for (const LinkCase& row : kCases) {
        SCOPED_TRACE(row.why);
        std::map<std::string, std::string> before = snapshot(home);
        BatchRequest request;
        request.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        request.errorFile = dir.pathOf("errors.txt");
        if (!row.report.empty()) request.arguments = {"--report", row.report};
        request.arguments.insert(request.arguments.end(), {row.source, row.target});
        BatchResult result = runBatch(request);
        if (row.refused.empty()) {
            EXPECT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_EQ(readWhole(row.target + "/x.lbm"), convertPlainly(digitizerNumber(1)).picture);
        } else {
            EXPECT_EQ(result.exitStatus, 2);
            EXPECT_EQ(result.standardError, linkRefusal(row.refused));
            EXPECT_TRUE(snapshot(home) == before) << "the victim's home changed";
            EXPECT_FALSE(fs::exists(share + "/made"));
        }
    }
}

// The report goes into a new file beside its name, renamed onto it: a link
// there is replaced, also one swapped in while the batch runs, and no file
// of the victim's is written through it. What no file can replace is
// refused before anything is converted.
TEST(BatchNeighbour, TheReportIsPlacedNeverWrittenThroughItsName) {
    NEEDS_ANOTHER_USER();
    struct ReportCase {
        std::string before;  // the neighbour's step before the run
        std::string during;  // and at the wrapper's first call
        int exitStatus;
        const char* refusal;  // behind "cannot write the report 'FILE': "
        const char* why;
    };
    const ReportCase kCases[] = {
        {"ln -s ../home/bashrc report.txt", "", 0, nullptr, "a link planted before the run"},
        {"", "rm -f report.txt && ln -s ../home/bashrc report.txt", 0, nullptr, "a link swapped in while it runs"},
        {"mkfifo report.txt", "", 2, "it is a FIFO", "a FIFO, which would hang the batch"},
        {"mkdir report.txt", "", 2, "it is a directory", "a directory"},
    };
    for (const ReportCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        chmod(dir.path().c_str(), 0755);
        const std::string share = groupDirectory(dir, "share");
        const std::string report = share + "/report.txt";
        writeWhole(dir.pathOf("home/bashrc"), "the victim's own\n");
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        if (!row.during.empty()) writeWhole(report, "an old report\n");
        if (!row.before.empty()) {
            ASSERT_TRUE(neighbourDoes("cd " + quoted(share) + " && " + row.before));
        }
        std::string step = row.during.empty() ? ":" : asUser(kNeighbour, "cd " + quoted(share) + " && " + row.during);
        BatchRequest request;
        request.prefix = {"timeout", "60"};
        request.arguments = {"--report", report, "--quorbex", writeWrapper(dir, step), dir.pathOf("source"),
                             dir.pathOf("target")};
        request.errorFile = dir.pathOf("errors.txt");
        BatchResult result = runBatch(request);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(readWhole(dir.pathOf("home/bashrc")), "the victim's own\n");
        if (row.refusal != nullptr) {
            EXPECT_EQ(result.standardError,
                      "quorbex-batch: cannot write the report '" + report + "': " + row.refusal + "\n");
            EXPECT_FALSE(fs::exists(dir.pathOf("target"))) << "something was done before the refusal";
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
            EXPECT_EQ(readWhole(report), "converted\tx.dig\tx.lbm\n");
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(share)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"report.txt"}) << "the report's new file stayed behind";
    }
}

// Holds flocks, as the neighbour, on TARGET and on every file and directory
// below it that it can open, until killed; returns its pid once they are held.
pid_t holdLocksOnEverything(const std::string& target, int& held) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kNeighbour) != 0 || setuid(kNeighbour) != 0) _exit(2);
        int count = 0;
        std::vector<std::string> paths = {target};
        std::error_code error;
        for (fs::recursive_directory_iterator it(target, fs::directory_options::skip_permission_denied, error), end;
             it != end; it.increment(error)) {
            paths.push_back(it->path());
        }
        for (const std::string& path : paths) {
            int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (file >= 0 && (flock(file, LOCK_EX | LOCK_NB) == 0 || flock(file, LOCK_SH | LOCK_NB) == 0)) ++count;
        }
        ssize_t ignored = write(ready[1], &count, sizeof count);
        (void)ignored;
        pause();
        _exit(0);
    }
    close(ready[1]);
    held = 0;
    if (read(ready[0], &held, sizeof held) != sizeof held) held = -1;
    close(ready[0]);
    return child;
}

std::string pagesLine(int written) {
    return "quorbex-batch: index pages: " + std::to_string(written) + " written, 0 removed, 0 left alone, 0 failed\n";
}

// Any reader of TARGET could once make --index wait for ever; now only the
// user's own batches take turns at the pages (pages_wait_faults_test.cpp).
TEST(BatchNeighbour, OnlyTheUsersOwnBatchesMakeThePagesWait) {
    NEEDS_ANOTHER_USER();
    ScratchDirectory dir;
    chmod(dir.path().c_str(), 0755);
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/sub/y.dig", digitizerNumber(2));
    const std::vector<std::string> arguments = {"--format", "ilbm,png", "--index", source, target};
    ASSERT_EQ(runBatch(dir, arguments).exitStatus, 0);

    int held = 0;
    pid_t neighbour = holdLocksOnEverything(target, held);
    ASSERT_GT(neighbour, 0);
    EXPECT_GE(held, 8) << "TARGET, its directory and pages, and the outputs";
    BatchRequest request;
    request.prefix = {"timeout", "60"};
    request.arguments = arguments;
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, pagesLine(2) + summaryLine(0, 2, 0, 0, 0, 0));

}

// A directory of the victim's that the neighbour renamed like a dead batch's
// working directory, private and holding what a slot holds, is no leftover:
// it lacks the mark only a batch makes. And a name like the working
// directory of a live process, a dangling link or the neighbour's own
// directory, is no running batch.
TEST(BatchNeighbour, NamesAloneAreNeitherLeftoversNorRunningBatches) {
    NEEDS_ANOTHER_USER();
    ScratchDirectory dir;
    chmod(dir.path().c_str(), 0755);
    const std::string target = groupDirectory(dir, "target");
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    for (const char* name : {"p.lbm", "p.dbl", "p.png", "quorbex.$$$"}) {
        writeWhole(target + "/keep/0/" + name, std::string("the victim's ") + name);
    }
    chmod((target + "/keep").c_str(), 0700);
    const std::string renamed = workDirectoryName(999999);
    ASSERT_TRUE(neighbourDoes("cd " + quoted(target) + " && mv keep " + quoted(renamed) + " && ln -s nowhere " +
                              quoted(workDirectoryName(1)) + " && mkdir " + quoted(workDirectoryName(getpid()))));
    std::map<std::string, std::string> before = snapshot(target);
    BatchResult result = runBatch(dir, {dir.pathOf("source"), target});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(1, 0, 0, 0, 0, 0));
    std::map<std::string, std::string> after = snapshot(target);
    for (const auto& [name, bytes] : before) {
        EXPECT_TRUE(after.count(name) == 1 && after[name] == bytes) << name << " was touched";
    }
}

// A second host with the same host name (a boot id of its own, bound over
// the real one, stands in for it) sees the live batch of the first by its
// lock: without --shard it refuses, and the first batch's working
// directory stays.
TEST(BatchNeighbour, ALiveBatchOfAnotherHostIsSeenByItsLock) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to bind another boot id");
    QUORBEX_NEEDS(canRun("/usr/bin/unshare"), "unshare (util-linux)");
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(dir.pathOf("boot_id"), "0123abcd-0000-4000-8000-000000000000\n");
    const std::string started = dir.pathOf("started");
    const std::string release = dir.pathOf("release");
    BatchRequest first;
    first.arguments = {"--quorbex",
                       writeWrapper(dir, ": > '" + started + "'; while [ ! -e '" + release + "' ]; do sleep 0.01; done"),
                       source, target};
    first.errorFile = dir.pathOf("first.txt");
    pid_t pid = startBatch(first);
    ASSERT_TRUE(waitForFile(started));
    BatchRequest second;
    second.prefix = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                     "mount --bind " + quoted(dir.pathOf("boot_id")) +
                         " /proc/sys/kernel/random/boot_id && exec \"$0\" \"$@\""};
    second.arguments = {source, target};
    second.errorFile = dir.pathOf("second.txt");
    BatchResult other = runBatch(second);
    writeWhole(release, "");
    BatchResult firstResult = finishBatch(pid, first);
    EXPECT_EQ(other.exitStatus, 2);
    EXPECT_EQ(other.standardError, anotherBatchConverting(pid, target));
    EXPECT_EQ(firstResult.exitStatus, 0);
    EXPECT_EQ(firstResult.standardError, summaryLine(1, 0, 0, 0, 0, 0));
    EXPECT_EQ(readWhole(target + "/x.lbm"), convertPlainly(digitizerNumber(1)).picture);
}

}  // namespace
