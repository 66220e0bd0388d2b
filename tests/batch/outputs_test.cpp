// What an output's name may hold before a run, and what the run then does
// with it: up to date, converted again, or left alone; in place too.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// An odd second on purpose: cut to a multiple of two it becomes 1700000000, one less, so the rows
// about coarse stamps have something to tell apart.
const long kInputTime = 1700000001;

// One thing done to SOURCE or TARGET between two runs over the same input, and whether the second
// run must then convert that input again.
struct TargetCase {
    std::function<void(const std::string& source, const std::string& target)> change;
    bool convertedAgain;
    const char* why;
};

// One input converted once, then something changed before a second run.
TEST(BatchUpToDate, OnlyWholeStampedOutputsAreUpToDate) {
    // A failed ASSERT in here leaves the lambda alone, not the test; the row then goes on with the
    // file as it was.
    auto truncateTo = [](const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0); };
    const TargetCase kCases[] = {
        {[](const std::string&, const std::string&) {}, false, "nothing changed"},
        {[&](const std::string&, const std::string& t) { truncateTo(t + "/x.lbm", 0); }, true, "an empty picture"},
        {[&](const std::string&, const std::string& t) { truncateTo(t + "/x.lbm", 72503); }, true, "a picture cut short"},
        {[&](const std::string&, const std::string& t) { truncateTo(t + "/x.dbl", 20); }, true, "a partial block list"},
        {[](const std::string&, const std::string& t) { fs::remove(t + "/x.dbl"); }, true, "the block list missing"},
        {[](const std::string&, const std::string& t) {
             // The length and the second of the stamp are those of a real picture, so the bytes
             // have to give the file away.
             writeWhole(t + "/x.lbm", std::string(72504, 'x'));
             setModificationTime(t + "/x.lbm", kInputTime);
         },
         true, "a foreign file of the picture's size and time"},
        {[](const std::string&, const std::string& t) { setModificationTime(t + "/x.lbm", kInputTime - 10); }, true,
         "the picture's stamp is older"},
        {[](const std::string& s, const std::string&) {
             // The checks below read the input again after the second run, so they expect the
             // outputs of this new content, not those of the first run.
             writeWhole(s + "/x.dig", digitizerNumber(2));
             setModificationTime(s + "/x.dig", kInputTime + 60);
         },
         true, "the input changed"},
        {[](const std::string&, const std::string& t) {
             // The input's 1700000001.5 cut to an even second is 1700000000, which is kInputTime -
             // 1. Both outputs must still count as up to date, or every run on such a file system
             // would convert odd-second inputs again.
             setModificationTime(t + "/x.lbm", kInputTime - 1);
             setModificationTime(t + "/x.dbl", kInputTime - 1);
         },
         false, "stamps cut to two seconds, as FAT keeps them"},
        {[](const std::string&, const std::string& t) {
             // 1700000002 is the next even second after the cut stamp 1700000000. Rounding down
             // cannot give it, so the tolerance must not reach this far.
             setModificationTime(t + "/x.lbm", kInputTime + 1);
             setModificationTime(t + "/x.dbl", kInputTime + 1);
         },
         true, "a stamp two seconds on is another time"},
    };
    for (const TargetCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        // The half second makes the nanosecond comparison at the end of the loop mean something: a
        // stamp copied in whole seconds would fail there.
        setModificationTime(source + "/x.dig", kInputTime, 500000000);
        ASSERT_EQ(runBatch(dir, {source, target}).exitStatus, 0);
        row.change(source, target);
        // Taken after the change, so a difference later on comes from the second run and not from
        // what the row did itself.
        ino_t before = inodeOf(target + "/x.lbm");
        BatchResult result = runBatch(dir, {source, target});
        EXPECT_EQ(result.exitStatus, 0);
        // The flags serve as counts: a row that converts again expects 1 converted and 0 up to
        // date, any other row 0 and 1.
        EXPECT_EQ(result.standardError, summaryLine(row.convertedAgain, !row.convertedAgain, 0, 0, 0, 0));
        // A conversion puts a new file at the name, which shows as another inode; an output that
        // is up to date must keep its own.
        EXPECT_EQ(inodeOf(target + "/x.lbm") != before, row.convertedAgain);
        // Checked for both kinds of row: whether converted again or left alone, the outputs must
        // match what the input holds now.
        Plain plain = convertPlainly(readWhole(source + "/x.dig"));
        EXPECT_TRUE(readWhole(target + "/x.lbm") == plain.picture);
        EXPECT_TRUE(readWhole(target + "/x.dbl") == plain.blockList);
        if (row.convertedAgain) {
            struct stat input, picture;
            stat((source + "/x.dig").c_str(), &input);
            stat((target + "/x.lbm").c_str(), &picture);
            EXPECT_EQ(picture.st_mtim.tv_sec, input.st_mtim.tv_sec) << "the new picture carries the input's time";
            EXPECT_EQ(picture.st_mtim.tv_nsec, input.st_mtim.tv_nsec);
        }
    }
}

// SOURCE = TARGET: digitizer files named like outputs are clashes, with and
// without --force; a file of the user's at an output name is in the way; no
// file that was there before changes.
TEST(BatchInPlace, NoInputIsEverTouched) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "--force" : "plain");
        ScratchDirectory dir;
        std::string archive = dir.pathOf("archive");
        // Content decides what is an input, not the ending: x.dbl and y.lbm hold digitizer data,
        // and each would have one of its own outputs written over it. The notes in w.dbl block
        // w.dig, which leaves z.dig as the one file that can be converted.
        writeWhole(archive + "/x.dbl", digitizerNumber(1));
        writeWhole(archive + "/y.lbm", digitizerNumber(2));
        writeWhole(archive + "/z.dig", digitizerNumber(3));
        writeWhole(archive + "/w.dig", digitizerNumber(4));
        writeWhole(archive + "/w.dbl", "my own notes\r\n");
        std::map<std::string, std::string> before = snapshot(archive);
        std::vector<std::string> arguments = {archive, archive};
        if (force) arguments.insert(arguments.begin(), "--force");
        BatchResult result = runBatch(dir, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // Four inputs are accounted for: z converted, w failed, x and y clashes. The complaints
        // come in the order of the names, before the summary.
        EXPECT_EQ(result.standardError,
                  "w.dig: in the way: w.dbl is a file of the source that is no block list\n"
                  "x.dbl: its block list would take its own name; not converted\n"
                  "y.lbm: its picture would take its own name; not converted\n" +
                      summaryLine(1, 0, 1, 2, 0, 0, "1 in the way: ... is a file of the source that is no block list"));
        std::map<std::string, std::string> after = snapshot(archive);
        for (const auto& [name, bytes] : before) {
            SCOPED_TRACE(name);
            // Looking up a name that is gone gives empty bytes, and none of the files written
            // above is empty, so a removed file fails here just like a changed one.
            EXPECT_TRUE(after[name] == bytes) << "changed";
        }
        Plain plain = convertPlainly(digitizerNumber(3));
        EXPECT_TRUE(after["z.lbm"] == plain.picture);
        EXPECT_TRUE(after["z.dbl"] == plain.blockList);
        // The two new entries are z's outputs. So w.dig got no picture either, although just its
        // block list's name was taken.
        EXPECT_EQ(after.size(), before.size() + 2);

        SCOPED_TRACE("the run's own outputs are no entries of the archive the next time");
        BatchResult again = runBatch(dir, arguments);
        // Cuts out the last line, the summary: the search for a newline starts at size - 2 to skip
        // the one that ends the text. With --force z.dig counts as converted again, without it as
        // up to date; the failure and the two clashes stay the same.
        EXPECT_EQ(again.standardError.substr(again.standardError.rfind('\n', again.standardError.size() - 2) + 1),
                  summaryLine(force, !force, 1, 2, 0, 0, "1 in the way: ... is a file of the source that is no block list"));
    }
}

// Outputs whose input is gone are left alone and told as orphans, in place
// and in a TARGET of its own.
TEST(BatchInPlace, OutputsWithoutTheirInputAreOrphans) {
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "TARGET of its own");
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        // In place the walk of SOURCE meets the leftover outputs as well, yet they must be told as
        // orphans there too and not as files that are no digitizer files.
        std::string target = inPlace ? source : dir.pathOf("target");
        writeWhole(source + "/sub/gone.dig", digitizerNumber(1));
        writeWhole(source + "/kept.dig", digitizerNumber(2));
        ASSERT_EQ(runBatch(dir, {source, target}).exitStatus, 0);
        fs::remove(source + "/sub/gone.dig");
        // It has an output's ending but not a picture's content, so it is no orphan. In place it
        // is listed as a file of SOURCE that is no digitizer file; in a TARGET of its own it is
        // not mentioned at all.
        writeWhole(target + "/sub/drawn.lbm", "a picture of the user's own, no output");
        std::map<std::string, std::string> before = snapshot(target);
        // The report lies outside both directories, so writing it cannot disturb the comparison of
        // the snapshots.
        std::string report = dir.pathOf("report.txt");
        BatchResult result = runBatch(dir, {"--report", report, source, target});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, "quorbex-batch: 2 outputs in the target no input gives, left alone\n" +
                                            summaryLine(0, 1, 0, 0, inPlace ? 1 : 0, 0));
        // The entries of SOURCE come first and the orphans after them, each group in the order of
        // its paths.
        EXPECT_EQ(readWhole(report), std::string("up-to-date\tkept.dig\tkept.lbm\n") +
                                         (inPlace ? "not-digitizer\tsub/drawn.lbm\t\n" : "") +
                                         "orphan\tsub/gone.dbl\tno input gives this name\n"
                                         "orphan\tsub/gone.lbm\tno input gives this name\n");
        EXPECT_TRUE(snapshot(target) == before);
    }
}

// --full-names keeps the whole name, so stems never clash; what an earlier
// run without it made is then an orphan.
TEST(BatchNames, FullNamesKeepTheWholeName) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/SCAN.DIG", digitizerNumber(1));
    ASSERT_EQ(runBatch(dir, {source, target}).exitStatus, 0);
    // Differs from the first input in case alone, so the file system under the scratch directory
    // must tell case apart. Both names now lead to SCAN.lbm and SCAN.dbl.
    writeWhole(source + "/SCAN.dig", digitizerNumber(2));
    // Both inputs count as clashes, even SCAN.DIG, whose outputs from the first run are still
    // there. Those outputs are not told as orphans, since inputs still give their names.
    EXPECT_EQ(runBatch(dir, {source, target}).standardError,
              "SCAN.DIG: gives the same name as SCAN.dig; neither is converted\n" + summaryLine(0, 0, 0, 2, 0, 0));
    BatchResult result = runBatch(dir, {"--full-names", source, target});
    EXPECT_EQ(result.exitStatus, 0);
    // The two orphans are SCAN.lbm and SCAN.dbl of the first run: with full names the inputs give
    // SCAN.DIG.lbm, SCAN.dig.lbm and their block lists instead.
    EXPECT_EQ(result.standardError,
              "quorbex-batch: 2 outputs in the target no input gives, left alone\n" + summaryLine(2, 0, 0, 0, 0, 0));
    // The number ties each name to the content written for it above, so outputs swapped between
    // the two inputs would be noticed.
    for (std::uint16_t number : {1, 2}) {
        std::string name = number == 1 ? "SCAN.DIG" : "SCAN.dig";
        SCOPED_TRACE(name);
        Plain plain = convertPlainly(digitizerNumber(number));
        EXPECT_TRUE(readWhole(target + "/" + name + ".lbm") == plain.picture);
        EXPECT_TRUE(readWhole(target + "/" + name + ".dbl") == plain.blockList);
    }
}

}  // namespace
