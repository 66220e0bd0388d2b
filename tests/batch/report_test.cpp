// Every entry accounted for: the summary's counts, --report, --dry-run and
// --exclude, and a second batch over one TARGET.
#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Links, a FIFO, a clash, an orphan, a name with a TAB and one with a
// backslash: one line each, in the walk's order, the orphan last.
void buildMixedTree(const std::string& source, const std::string& target) {
    // The name holds a real TAB, which the report has to write as backslash and t to keep its
    // columns apart.
    writeWhole(source + "/a\tb.dig", digitizerNumber(1));
    writeWhole(source + "/back\\slash.txt", "text");
    // The two names differ in their extension alone, so both would give c/SCAN.lbm.
    writeWhole(source + "/c/SCAN.DIG", digitizerNumber(2));
    writeWhole(source + "/c/SCAN.dig", digitizerNumber(3));
    // A link's relative target is looked up from the link's own directory, so this one leads to an
    // existing input and is skipped all the same; the next one leads nowhere.
    fs::create_symlink("a\tb.dig", source + "/link.dig");
    fs::create_symlink("nowhere", source + "/dangling");
    mkfifo((source + "/pipe").c_str(), 0600);
    writeWhole(source + "/short.dig", digitizerNumber(4).substr(0, 100));
    // The orphan is a real converted picture, and no input in the source has the stem old/gone.
    Plain plain = convertPlainly(digitizerNumber(5));
    writeWhole(target + "/old/gone.lbm", plain.picture);
}

// What a first run reports: status, entry and detail with a TAB between them and a newline after
// each line. TABs and backslashes in names are escaped, so a raw TAB is a column's end. A file
// that is no digitizer file has an empty detail, hence the TAB right before its newline.
const char kMixedReport[] =
    "converted\ta\\tb.dig\ta\\tb.lbm\n"
    "not-digitizer\tback\\\\slash.txt\t\n"
    "clash\tc/SCAN.DIG\tgives the same name as c/SCAN.dig; neither is converted\n"
    "clash\tc/SCAN.dig\tgives the same name as c/SCAN.DIG; neither is converted\n"
    "skipped\tdangling\ta symbolic link\n"
    "skipped\tlink.dig\ta symbolic link\n"
    "skipped\tpipe\ta FIFO\n"
    "failed\tshort.dig\t'short.dig' is truncated.\n"
    "orphan\told/gone.lbm\tno input gives this name\n";

TEST(BatchReport, EveryEntryHasOneLine) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    buildMixedTree(source, target);
    std::string report = dir.pathOf("report.txt");
    BatchResult result = runBatch(dir, {"--report", report, source, target});
    EXPECT_EQ(result.exitStatus, 1);
    // The console: the failures, then the clashes, the summary last; the report keeps the walk's order.
    EXPECT_EQ(result.standardError, "short.dig: 'short.dig' is truncated.\n"
                                    "c/SCAN.DIG: gives the same name as c/SCAN.dig; neither is converted\n"
                                    "quorbex-batch: 1 output in the target no input gives, left alone\n" +
                                        summaryLine(1, 0, 1, 2, 1, 3, "1 is truncated."));
    EXPECT_EQ(readWhole(report), kMixedReport);

    SCOPED_TRACE("--report - writes it to standard output");
    // A request is filled in by hand here because standard output has to go to a file that can be
    // read back.
    BatchRequest request;
    request.arguments = {"--report", "-", source, target};
    request.errorFile = dir.pathOf("errors.txt");
    request.outputFile = dir.pathOf("output.txt");
    EXPECT_EQ(runBatch(request).exitStatus, 1);
    std::string again = kMixedReport;
    // The second run finds the first run's output in place, so only the first line changes: its
    // status, the nine characters up to the first TAB, becomes "up-to-date". The clashes, the
    // skipped entries, the failure and the orphan come out as before.
    again.replace(0, again.find('\t'), "up-to-date");
    EXPECT_EQ(readWhole(request.outputFile), again);
}

// With shards every entry is in exactly one shard's report.
TEST(BatchReport, ShardsSplitTheReport) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    buildMixedTree(source, target);
    // A multiset keeps duplicates, so an entry reported by two shards makes the comparison fail
    // just as a missing one does.
    std::multiset<std::string> lines;
    for (int k = 1; k <= 3; ++k) {
        std::string report = dir.pathOf("report" + std::to_string(k));
        // A dry run leaves TARGET as it is, so each of the three shards plans over the same state.
        runBatch(dir, {"--dry-run", "--report", report, "--shard", std::to_string(k) + "/3", source, target});
        std::string text = readWhole(report);
        // Each slice runs from one line's start through its newline. The step counts on the text
        // ending in a newline: find would otherwise give npos, and npos + 1 wraps to 0 and starts
        // over.
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            lines.insert(text.substr(at, text.find('\n', at) + 1 - at));
        }
    }
    std::string expected = kMixedReport;
    std::multiset<std::string> wanted;
    for (std::size_t at = 0; at < expected.size(); at = expected.find('\n', at) + 1) {
        std::string line = expected.substr(at, expected.find('\n', at) + 1 - at);
        // A dry run says "convert" where a real one says "converted"; substr(9) drops that
        // nine-letter word and keeps the TAB and the rest.
        if (line.rfind("converted\t", 0) == 0) line = "convert" + line.substr(9);
        // The cut file is found out only by converting it, so a dry run still plans it as a
        // conversion to short.lbm.
        if (line.rfind("failed\tshort", 0) == 0) line = "convert\tshort.dig\tshort.lbm\n";
        wanted.insert(line);
    }
    EXPECT_TRUE(lines == wanted);
}

// A dry run changes nothing anywhere, TARGET not even made, and ends with the
// status the run would end with as far as the walk can tell.
TEST(BatchReport, DryRunChangesNothing) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/sub/y.dig", digitizerNumber(2));
    std::map<std::string, std::string> before = snapshot(source);
    BatchResult missing = runBatch(dir, {"--dry-run", source, dir.pathOf("target")});
    EXPECT_EQ(missing.exitStatus, 0);
    // Written out in full because a dry run's summary says "to convert" in place of "converted".
    EXPECT_EQ(missing.standardError, "quorbex-batch: 2 to convert, 0 up to date, 0 clashing, "
                                     "0 not digitizer files, 0 skipped, 0 failed\n");
    EXPECT_FALSE(fs::exists(dir.pathOf("target")));
    EXPECT_TRUE(snapshot(source) == before);

    // A real run, so that the next dry run has outputs that are up to date beside inputs that are
    // new.
    ASSERT_EQ(runBatch(dir, {source, dir.pathOf("target")}).exitStatus, 0);
    // Differs from sub/y.dig in letter case alone, which is no clash in this TARGET: the plan
    // below gives sub/Y.lbm and sub/y.lbm side by side.
    writeWhole(source + "/sub/Y.dig", digitizerNumber(3));
    writeWhole(source + "/z.dig", digitizerNumber(4));
    // Taken again after the two new inputs were written, or the comparison would blame the dry run
    // for them.
    before = snapshot(source);
    std::map<std::string, std::string> targetBefore = snapshot(dir.pathOf("target"));
    std::string report = dir.pathOf("report.txt");
    BatchResult planned = runBatch(dir, {"--dry-run", "--report", report, source, dir.pathOf("target")});
    EXPECT_EQ(planned.exitStatus, 0);
    EXPECT_EQ(readWhole(report), "convert\tsub/Y.dig\tsub/Y.lbm\n"
                                 "up-to-date\tsub/y.dig\tsub/y.lbm\n"
                                 "up-to-date\tx.dig\tx.lbm\n"
                                 "convert\tz.dig\tz.lbm\n");
    EXPECT_TRUE(snapshot(source) == before) << "a dry run changed SOURCE";
    EXPECT_TRUE(snapshot(dir.pathOf("target")) == targetBefore) << "a dry run changed TARGET";

    // z.DIG and z.dig would both give z.lbm, which the names alone tell, so the dry run already
    // ends with 1.
    writeWhole(source + "/z.DIG", digitizerNumber(5));
    EXPECT_EQ(runBatch(dir, {"--dry-run", source, dir.pathOf("target")}).exitStatus, 1) << "a clash foreseen";
}

// A matching entry is left out of everything; a matching directory is not entered.
TEST(BatchReport, ExcludedEntriesAreLeftOut) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/x.bak", digitizerNumber(2));  // would clash with x.dig
    writeWhole(source + "/old/deep/y.dig", digitizerNumber(3));
    writeWhole(source + "/keep/old.dig", digitizerNumber(4));
    writeWhole(source + "/keep/notes.txt", "text");
    fs::create_directories(source + "/locked");
    // With mode 0 a user other than root cannot list this directory, so a batch that tried to
    // enter it would have a failure to tell.
    chmod((source + "/locked").c_str(), 0);
    std::string report = dir.pathOf("report.txt");
    // A pattern without a slash has to match a whole name: "old" takes the directory old and with
    // it old/deep/y.dig, but leaves keep/old.dig. The pattern with a slash is held against the
    // path from the source and takes keep/notes.txt.
    BatchResult result = runBatch(dir, {"--exclude", "*.bak", "--exclude", "old", "--exclude", "locked",
                                        "--exclude", "keep/*.txt", "--report", report, source, dir.pathOf("target")});
    // Given back before the checks, since removing a tree has to open its directories, which mode
    // 0 denies to a user other than root.
    chmod((source + "/locked").c_str(), 0755);
    EXPECT_EQ(result.exitStatus, 0);
    // Excluded entries show up in no count, neither as skipped nor as files that are no digitizer
    // files.
    EXPECT_EQ(result.standardError, summaryLine(2, 0, 0, 0, 0, 0));
    EXPECT_EQ(readWhole(report), "converted\tkeep/old.dig\tkeep/old.lbm\nconverted\tx.dig\tx.lbm\n");
}

// Without --shard a second batch over the same TARGET refuses while the first runs.
TEST(BatchReport, ASecondBatchOverOneTargetRefuses) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    std::string started = dir.pathOf("started");
    std::string release = dir.pathOf("release");
    BatchRequest first;
    first.arguments = {"--quorbex",
                       writeWrapper(dir, ": > '" + started + "'; while [ ! -e '" + release + "' ]; do sleep 0.01; done"),
                       source, target};
    first.errorFile = dir.pathOf("first.txt");
    pid_t pid = startBatch(first);
    // Once this file exists the first batch is converting, so the second one cannot get ahead of
    // it.
    ASSERT_TRUE(waitForFile(started));
    BatchResult second = runBatch(dir, {source, target});
    // Written before the second result is checked, and before finishBatch: the wrapper ends only
    // once this file exists, so waiting for the first batch earlier would never return.
    writeWhole(release, "");
    BatchResult firstResult = finishBatch(pid, first);
    // A refusal ends with 2, apart from the 1 of a run that had failures or clashes, and its
    // message names the first batch's process and the target.
    EXPECT_EQ(second.exitStatus, 2);
    EXPECT_EQ(second.standardError, anotherBatchConverting(pid, target));
    EXPECT_EQ(firstResult.exitStatus, 0);
    EXPECT_EQ(firstResult.standardError, summaryLine(1, 0, 0, 0, 0, 0));
}

}  // namespace
