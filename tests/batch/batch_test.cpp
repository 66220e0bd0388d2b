// quorbex-batch over small trees, checked against plain quorbex runs of the same inputs.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "digitizer_builder.h"
#include "machine_needs.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

struct TreeFile {
    std::string path;  // below SOURCE
    std::uint16_t number;
    std::string output;  // below TARGET, without extension
};

// Converted: nested, long names alike in their first 8 characters, a space,
// a leading "-", two dots, no extension, a non-ASCII name, a name that
// is only a dot and letters (no extension: the picture needs a name).
const TreeFile kConverted[] = {
    {"a/b/c/scan_long_name_0001.DIG", 1, "a/b/c/scan_long_name_0001"},
    {"a/b/c/scan_long_name_0002.DIG", 2, "a/b/c/scan_long_name_0002"},
    {"a/scan_long_name_0001.dig", 3, "a/scan_long_name_0001"},
    {"with space/two words.dig", 4, "with space/two words"},
    {"-lead/-x.dig", 5, "-lead/-x"},
    {"archive.tar.dig", 6, "archive.tar"},
    {"noextension", 7, "noextension"},
    {"\xC3\xA4rger.dig", 8, "\xC3\xA4rger"},
    {"sub/.dig", 12, "sub/.dig"},
};

// What buildTree has to hand on: treeFailures runs plain quorbex on these same bytes to learn the
// message the batch should repeat.
struct Tree {
    std::string truncated;  // a digitizer file cut short
};

// SOURCE as the tree tests use it.
Tree buildTree(const std::string& source) {
    // The tree decides the counts the tests spell out: 9 converted from the table, 1 failed
    // (truncated.dig), 2 clashing (the SCAN pair), 3 not digitizer files (notes.txt, tiny.dig,
    // older.dig) and 1 skipped (the link). Adding a file here changes those numbers in the tree
    // tests and in the shard totals.
    for (const TreeFile& file : kConverted) writeWhole(source + "/" + file.path, digitizerNumber(file.number));
    Tree tree;
    // 300 bytes are enough for the file to be taken as a digitizer file, so it counts as failed
    // and not among the files of another kind.
    tree.truncated = digitizerNumber(9).substr(0, 300);
    writeWhole(source + "/a/truncated.dig", tree.truncated);
    writeWhole(source + "/notes.txt", "not a picture\n");
    // The bare word without the rest of a signature; like the differing signature of older.dig, it
    // is counted as not a digitizer file and gets no line of its own.
    writeWhole(source + "/tiny.dig", "DIGITIZER");
    TestDigitizer older;
    older.signature = "DIGITIZER 3 Ver1";
    writeWhole(source + "/older.dig", buildDigitizerFile(older));
    // These two names differ only in the case of the extension, so both would give b/SCAN. They
    // need a file system that tells upper from lower case; elsewhere the second write would
    // replace the first.
    writeWhole(source + "/b/SCAN.DIG", digitizerNumber(10));
    writeWhole(source + "/b/SCAN.dig", digitizerNumber(11));
    fs::create_symlink(source + "/archive.tar.dig", source + "/linked.dig");
    return tree;
}

// Checks target both ways: each expected file and directory must be there with the bytes of a
// plain run, and nothing else may be. The second half is what catches a leftover working
// directory, an output of a clashing or truncated file, or a block list made despite --no-dbl.
void expectConvertedTree(const std::string& target, bool noBlockList = false) {
    std::map<std::string, std::string> expected;
    for (const TreeFile& file : kConverted) {
        SCOPED_TRACE(file.path);
        Plain plain = convertPlainly(digitizerNumber(file.number), noBlockList);
        ASSERT_EQ(plain.exitStatus, 0);
        expected[file.output + ".lbm"] = plain.picture;
        if (!noBlockList) expected[file.output + ".dbl"] = plain.blockList;
        // Walks up from the output's directory, so "a/b/c/scan_long_name_0001" expects "a/b/c/",
        // "a/b/" and "a/"; snapshot lists each directory as an entry of its own. Outputs at the
        // top have an empty parent and add nothing.
        for (fs::path dir = fs::path(file.output).parent_path(); !dir.empty(); dir = dir.parent_path()) {
            expected[dir.generic_string() + "/"] = "";
        }
    }
    std::map<std::string, std::string> found = snapshot(target);
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        // Comes before found[name], which would insert an empty entry for a missing name. As an
        // ASSERT it leaves this function only; the calling test goes on.
        ASSERT_EQ(found.count(name), 1u) << "missing";
        // Compared inside EXPECT_TRUE so that a difference does not print whole binary pictures.
        EXPECT_TRUE(found[name] == bytes) << "differs from a plain quorbex run";
    }
    for (const auto& entry : found) EXPECT_EQ(expected.count(entry.first), 1u) << "unexpected " << entry.first;
}

// What every run over the tree reports besides its counts: quorbex's own
// message under the input's path, and one line for the clash.
std::string treeFailures(const Tree& tree) {
    // The plain run gets the input under the same relative path as in the tree, so a message that
    // mentions the path would still agree. The two lines stand in path order, which the tests
    // compare exactly.
    return "a/truncated.dig: " + convertPlainly(tree.truncated, false, "a/truncated.dig").lastLine +
           "\nb/SCAN.DIG: gives the same name as b/SCAN.dig; neither is converted\n";
}

// values follows the parameter order of summaryLine, not the order of the printed line: failed is
// values[2] although it is printed last.
struct SummaryCounts {
    int values[6] = {};  // converted, up to date, failed, clashing, not digitizer files, skipped
    std::string reasons;  // of the failures, as the summary counts them
    std::string lines;    // ahead of the summary
};

// The summary, the last line, and what stands ahead of it.
SummaryCounts readSummary(const std::string& standardError) {
    SummaryCounts counts;
    // The search starts at size - 2 to step over the final newline. For "a\nb\n" it starts at
    // index 2, finds the newline at 1, and the last line begins at 2. Text shorter than two
    // characters is sorted out first, as the subtraction would wrap around.
    std::size_t start = standardError.size() < 2 ? std::string::npos : standardError.rfind('\n', standardError.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    const std::string last = standardError.substr(start);
    int* v = counts.values;
    int length = 0;
    // The pointers go in printed order, so v[2] comes last. %n stores how many characters were
    // read up to "failed" and does not count in the return value, hence 6 and not 7. If the line
    // does not match that far, length stays 0.
    int read = std::sscanf(last.c_str(),
                           "quorbex-batch: %d converted, %d up to date, %d clashing, %d not digitizer files, "
                           "%d skipped, %d failed%n",
                           &v[0], &v[1], &v[3], &v[4], &v[5], &v[2], &length);
    EXPECT_EQ(read, 6) << standardError;
    if (last.compare(static_cast<std::size_t>(length), 2, ": ") == 0) {
        // The 3 taken off are the ": " and the final newline. With "1 is truncated." behind it,
        // the line is length + 18 characters long, which leaves the 15 of the reason.
        counts.reasons = last.substr(static_cast<std::size_t>(length) + 2, last.size() - length - 3);
    }
    // sscanf is lenient about spaces and about what follows the last number, so the line is built
    // again from the values and compared whole.
    EXPECT_EQ(last, summaryLine(v[0], v[1], v[2], v[3], v[4], v[5], counts.reasons));
    counts.lines = standardError.substr(0, start);
    return counts;
}

TEST(BatchTree, EveryFileUnderItsFullNameAndEachFailureWithQuorbexsMessage) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    Tree tree = buildTree(source);
    std::map<std::string, std::string> before = snapshot(source);

    // The same expected text holds for three jobs here and for the default number in the later
    // runs, so the failure lines must come in path order however the conversions overlap.
    BatchResult first = runBatch(dir, {"-j", "3", source, target});
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(first.standardError, treeFailures(tree) + summaryLine(9, 0, 1, 2, 3, 1, "1 is truncated."));
    expectConvertedTree(target);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";

    SCOPED_TRACE("a second run finds every picture up to date and touches none");
    std::string picture = target + "/a/b/c/scan_long_name_0001.lbm";
    // Taken before the second run. An unchanged inode there shows that the picture was not
    // replaced by a new file with the same bytes, which comparing contents could not tell.
    ino_t firstInode = inodeOf(picture);
    BatchResult second = runBatch(dir, {source, target});
    // Status 1 again although nothing is converted: the truncated file is tried once more and the
    // clash is still there. Only the 9 good files move from converted to up to date.
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.standardError, treeFailures(tree) + summaryLine(0, 9, 1, 2, 3, 1, "1 is truncated."));
    EXPECT_EQ(inodeOf(picture), firstInode);
    expectConvertedTree(target);

    SCOPED_TRACE("--force converts again and replaces");
    BatchResult forced = runBatch(dir, {"--force", source, target});
    EXPECT_EQ(forced.exitStatus, 1);
    EXPECT_EQ(forced.standardError, treeFailures(tree) + summaryLine(9, 0, 1, 2, 3, 1, "1 is truncated."));
    // A different inode means that --force put a new file at the name instead of writing into the
    // old one.
    EXPECT_NE(inodeOf(picture), firstInode);
    expectConvertedTree(target);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";
}

TEST(BatchTree, NoBlockListsWithNoDbl) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    buildTree(source);
    BatchResult result = runBatch(dir, {"--no-dbl", source, dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    // With true the pictures are compared with a plain run given /d, and a .dbl in the target
    // counts as unexpected.
    expectConvertedTree(dir.pathOf("target"), true);

    SCOPED_TRACE("a normal run then makes the block lists: without them nothing is up to date");
    BatchResult normal = runBatch(dir, {source, dir.pathOf("target")});
    // All 9 are converted again: a picture without its block list does not count as up to date
    // when block lists are wanted.
    EXPECT_EQ(readSummary(normal.standardError).values[0], 9);
    expectConvertedTree(dir.pathOf("target"));
}

TEST(BatchTree, AllConvertedIsStatusZero) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("source/read.me"), "text");
    // Also covers a SOURCE with a trailing slash and a TARGET whose parents are missing and have
    // to be made. read.me counts as not a digitizer file and does not spoil status 0.
    BatchResult result = runBatch(dir, {dir.pathOf("source") + "/", dir.pathOf("new/deep/target")});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(1, 0, 0, 0, 1, 0));
    EXPECT_EQ(readWhole(dir.pathOf("new/deep/target/x.lbm")), convertPlainly(digitizerNumber(1)).picture);
}

// kind is used twice: it selects what the test puts at the output's name, and it is the wording
// expected in the batch's message, so the two must stay in step.
struct InTheWayCase {
    const char* output;  // x.lbm or x.dbl
    const char* kind;    // what stands there
    const char* why;
};

// Whatever stands at an output's name that is no file is left as it is and
// never followed; nothing of the conversion is placed, and once it is gone
// the next run converts.
TEST(BatchTree, WhatIsInTheWayFailsAndTheRerunConverts) {
    const InTheWayCase kCases[] = {
        {"x.lbm", "a directory", "a directory at the picture's name"},
        {"x.dbl", "a directory", "a block list in the way must not leave the picture alone"},
        {"x.lbm", "a symbolic link", "a link to a file of someone else's"},
        {"x.dbl", "a symbolic link", "a dangling link: it would make a file where it points"},
        {"x.lbm", "a FIFO", "a FIFO: opening it to look would hang"},
    };
    for (const InTheWayCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        std::string target = dir.pathOf("target");
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        fs::create_directories(target);
        std::string inTheWay = target + "/" + row.output;
        std::string kind = row.kind;
        if (kind == "a directory") {
            // A file inside makes the directory non-empty, so the snapshot would show if the batch
            // had cleared it away.
            writeWhole(inTheWay + "/keep", "kept");
        } else if (kind == "a FIFO") {
            ASSERT_EQ(mkfifo(inTheWay.c_str(), 0600), 0);
        } else {
            writeWhole(dir.pathOf("elsewhere"), "not the batch's");
            // The link at x.dbl dangles, while the one at x.lbm points to a file with contents.
            // Opening the first for writing would make "nothing-here", and opening the second
            // would overwrite "elsewhere"; both are looked at after the run.
            fs::create_symlink(std::string(row.output) == "x.dbl" ? dir.pathOf("nothing-here") : dir.pathOf("elsewhere"),
                               inTheWay);
        }
        std::map<std::string, std::string> before = snapshot(target);
        // --force is given to show that even replacing outputs stops at something that is not a
        // file.
        BatchResult result = runBatch(dir, {"--force", dir.pathOf("source"), target});
        EXPECT_EQ(result.exitStatus, 1);
        // The file's own line names the output, while the reason in the summary has "..." in its
        // place.
        EXPECT_EQ(result.standardError, "x.dig: in the way: " + std::string(row.output) + " in the target is " + kind +
                                            "\n" + summaryLine(0, 0, 1, 0, 0, 0, "1 in the way: ... in the target is " + kind));
        // Covers the other output too: with x.dbl blocked, no x.lbm may appear, and no working
        // directory may stay behind.
        EXPECT_TRUE(snapshot(target) == before) << "TARGET changed";
        // In the rows without a link "elsewhere" was never written, and readWhole gives "" for a
        // missing file.
        EXPECT_EQ(readWhole(dir.pathOf("elsewhere")), kind == "a symbolic link" ? "not the batch's" : "");
        EXPECT_FALSE(fs::exists(dir.pathOf("nothing-here")));

        // remove_all takes away a link itself and not what it points to. The rerun goes without
        // --force, so the failed run must have left nothing that passes for an up to date output.
        fs::remove_all(inTheWay);
        BatchResult rerun = runBatch(dir, {dir.pathOf("source"), target});
        EXPECT_EQ(rerun.exitStatus, 0);
        EXPECT_EQ(rerun.standardError, summaryLine(1, 0, 0, 0, 0, 0));
        Plain plain = convertPlainly(digitizerNumber(1));
        std::map<std::string, std::string> expected = {{"x.lbm", plain.picture}, {"x.dbl", plain.blockList}};
        EXPECT_TRUE(snapshot(target) == expected);
    }
}

// Read-only for the batch's user, with a file and a directory it cannot read at all.
TEST(BatchTree, ReadOnlySourceIsConvertedAndWhatCannotBeReadIsListed) {
    // Root is needed to give TARGET to another user and to start the batch as that user; root
    // itself would not be held back by the modes set below.
    QUORBEX_NEEDS(geteuid() == 0, "root, to run the batch as another user");
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_BATCH_BINARY}),
                  std::string("a way for nobody to run ") + QUORBEX_BATCH_BINARY);
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/sub/y.dig", digitizerNumber(2));
    writeWhole(source + "/secret.dig", digitizerNumber(3));
    writeWhole(source + "/locked/z.dig", digitizerNumber(4));
    fs::create_directory(target);
    // TARGET goes to user 65534, the one the batch runs as, so that it can write there. The
    // scratch directory is opened to 0755 below because that user has to pass through it to reach
    // both trees.
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    chmod(dir.path().c_str(), 0755);
    for (const char* path : {"/x.dig", "/sub/y.dig"}) chmod((source + path).c_str(), 0444);
    for (const char* path : {"", "/sub"}) chmod((source + path).c_str(), 0555);
    // Mode 0 comes after the files have been written. The snapshots still see everything, since
    // the test itself runs as root and the modes do not bind it.
    for (const char* path : {"/secret.dig", "/locked"}) chmod((source + path).c_str(), 0);
    std::map<std::string, std::string> before = snapshot(source);
    BatchRequest request;
    request.arguments = {source, target};
    // setpriv replaces itself with the batch, so the pid being waited for stays the same. Clearing
    // the groups keeps the runner's group rights from opening what should be closed.
    request.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    // A directory that cannot be read is one failure with a "/" behind its name; z.dig inside it
    // is never seen and not counted. That makes 2 converted and 2 failed out of four files, and
    // both failures share one reason.
    EXPECT_EQ(result.standardError, "locked/: cannot be read: Permission denied\n"
                                    "secret.dig: cannot be read: Permission denied\n" +
                                        summaryLine(2, 0, 2, 0, 0, 0, "2 cannot be read: Permission denied"));
    EXPECT_EQ(readWhole(target + "/x.lbm"), convertPlainly(digitizerNumber(1)).picture);
    EXPECT_EQ(readWhole(target + "/sub/y.dbl"), convertPlainly(digitizerNumber(2)).blockList);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";
}

// A private directory left by a batch killed outright, and TARGET inside SOURCE.
TEST(BatchTree, LeftoverWorkDirectoryAndTargetInsideSourceAreNeitherConvertedNorTouched) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    // Two such directories, one in TARGET and one right below SOURCE, each holding a valid
    // digitizer file that would raise the converted count if the batch went in.
    std::string leftover = source + "/out/.quorbex-batch-work.otherhost.77.0123456789abcdef/0/stale.dig";
    writeWhole(leftover, digitizerNumber(2));
    writeWhole(source + "/.quorbex-batch-work.h.1.2/y.dig", digitizerNumber(3));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        BatchResult result = runBatch(dir, {source, source + "/out"});
        EXPECT_EQ(result.exitStatus, 0);
        // The second run finds x.dig up to date and counts 0 files that are not digitizer files,
        // so the outputs in source/out are not taken for inputs either.
        EXPECT_EQ(result.standardError, summaryLine(run == 0 ? 1 : 0, run == 0 ? 0 : 1, 0, 0, 0, 0));
    }
    EXPECT_EQ(readWhole(leftover), digitizerNumber(2));
    std::map<std::string, std::string> expected = {
        {"x.lbm", convertPlainly(digitizerNumber(1)).picture},
        {"x.dbl", convertPlainly(digitizerNumber(1)).blockList},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/", ""},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/0/", ""},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/0/stale.dig", digitizerNumber(2)},
    };
    EXPECT_TRUE(snapshot(source + "/out") == expected);
}

// Three shards at once into one TARGET: each file once, each clash reported by one shard.
TEST(BatchShards, ThreeShardsConvertEachFileExactlyOnce) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    Tree tree = buildTree(source);
    // Sized before the loop: each shard's request must still be there, with its errorFile, when
    // finishBatch reads the errors of that shard.
    std::vector<BatchRequest> requests(3);
    std::vector<pid_t> pids;
    for (int k = 1; k <= 3; ++k) {
        BatchRequest& request = requests[k - 1];
        request.arguments = {"-j", "2", "--shard", std::to_string(k) + "/3", source, target};
        request.errorFile = dir.pathOf("shard" + std::to_string(k) + ".txt");
        // All three are started before the first is waited for, so they really share TARGET while
        // they run.
        pids.push_back(startBatch(request));
    }
    int totals[6] = {};
    std::vector<std::string> failureLines;
    for (int k = 1; k <= 3; ++k) {
        BatchResult result = finishBatch(pids[k - 1], requests[k - 1]);
        SummaryCounts counts = readSummary(result.standardError);
        for (int i = 0; i < 6; ++i) totals[i] += counts.values[i];
        // Each shard's status speaks for its own share: 1 if it had a failure or told of a clash,
        // else 0, whatever the other shards met.
        EXPECT_EQ(result.exitStatus, counts.values[2] + counts.values[3] == 0 ? 0 : 1);
        const std::string& rest = counts.lines;
        // Each line keeps its newline. For "x\ny\n" the starts are 0 and 2, and then 4, the size,
        // ends the loop.
        for (std::size_t at = 0; at < rest.size(); at = rest.find('\n', at) + 1) {
            failureLines.push_back(rest.substr(at, rest.find('\n', at) + 1 - at));
        }
    }
    const int kExpected[6] = {9, 0, 1, 2, 3, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(totals[i], kExpected[i]) << "count " << i;
    // Which shard reports which line is not fixed here, so the lines are sorted. That gives the
    // order of treeFailures, where "a/" comes before "b/".
    std::sort(failureLines.begin(), failureLines.end());
    std::string joined;
    for (const std::string& line : failureLines) joined += line;
    EXPECT_EQ(joined, treeFailures(tree));
    expectConvertedTree(target);
}

// A file's share is its own: a shard started after files were added (or
// before) still converts every file of its share that it finds, and the
// files that were there for both are all converted between them.
TEST(BatchShards, SharesDoNotMoveWhenFilesAreAdded) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    std::vector<std::string> first, added;
    for (int i = 0; i < 12; ++i) {
        // The first files are f0, f2 up to f22 and the added ones f1, f3 up to f23. Were shares
        // dealt out by position in the list, the added names would shift the old files, and some
        // of them could be missed by both runs.
        first.push_back("f" + std::to_string(i * 2) + ".dig");
        added.push_back("f" + std::to_string(i * 2 + 1) + ".dig");  // between them in every order
    }
    for (std::size_t i = 0; i < first.size(); ++i) writeWhole(source + "/" + first[i], digitizerNumber(static_cast<std::uint16_t>(i)));
    BatchResult one = runBatch(dir, {"--shard", "1/2", source, target});
    EXPECT_EQ(one.exitStatus, 0) << one.standardError;
    for (std::size_t i = 0; i < added.size(); ++i) {
        writeWhole(source + "/" + added[i], digitizerNumber(static_cast<std::uint16_t>(100 + i)));
    }
    BatchResult two = runBatch(dir, {"--shard", "2/2", source, target});
    EXPECT_EQ(two.exitStatus, 0) << two.standardError;
    for (const std::string& name : first) {
        SCOPED_TRACE(name);
        // Shard 1 saw only the first files and shard 2 saw all of them; an old file without a
        // picture here has changed its share between the two runs.
        EXPECT_TRUE(fs::exists(target + "/" + name.substr(0, name.size() - 4) + ".lbm")) << "missed by both shards";
    }
    SCOPED_TRACE("shard 1 again converts only the added files of its share");
    BatchResult again = runBatch(dir, {"--shard", "1/2", source, target});
    SummaryCounts counts = readSummary(again.standardError);
    // As many up to date now as shard 1 converted at first: its old files are still its own, and
    // none has come over from the other share.
    EXPECT_EQ(counts.values[1], readSummary(one.standardError).values[0]) << "its own files are up to date";
    // Shard 2 has made its part of the added files before and shard 1 has just made the rest, so
    // by now each must have a picture.
    for (const std::string& name : added) {
        EXPECT_TRUE(fs::exists(target + "/" + name.substr(0, name.size() - 4) + ".lbm")) << name;
    }
}

// Files that clash fall in one share, and that shard names them all in one line.
TEST(BatchShards, AClashIsToldWholeByOneShard) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/d/scan.DIG", digitizerNumber(1));
    writeWhole(source + "/d/scan.dig", digitizerNumber(2));
    // Three files that would all give d/scan. With three, the message lists the others and ends in
    // "none is converted", where a pair has "neither is converted".
    writeWhole(source + "/d/scan.bak", digitizerNumber(3));
    int telling = 0;
    int clashing = 0;
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("shard " + std::to_string(k));
        BatchResult result = runBatch(dir, {"--shard", std::to_string(k) + "/4", source, dir.pathOf("target")});
        SummaryCounts counts = readSummary(result.standardError);
        clashing += counts.values[3];
        // The shards without the clash must be silent about it, even though they go over the same
        // SOURCE.
        if (counts.values[3] == 0) {
            EXPECT_EQ(counts.lines, "");
            continue;
        }
        ++telling;
        EXPECT_EQ(counts.values[3], 3);
        // The line stands under the first name in byte order, where upper case comes before lower,
        // and lists the others in the same order.
        EXPECT_EQ(counts.lines, "d/scan.DIG: gives the same name as d/scan.bak, d/scan.dig; none is converted\n");
        EXPECT_EQ(result.exitStatus, 1);
    }
    EXPECT_EQ(telling, 1);
    EXPECT_EQ(clashing, 3);
    // Not even the directory is made when none of its files is converted.
    EXPECT_FALSE(fs::exists(dir.pathOf("target/d")));
}

// The stop of every signal: no conversion after it, nothing partial in
// TARGET, no working directory, the summary, and 128 + the signal's number.
TEST(BatchSignals, EveryStopSignalStopsCleanly) {
    const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal : kSignals) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        // With one job the names set the order: a_first is finished, m_stall is running and z_last
        // has not begun when the signal comes.
        writeWhole(source + "/a_first.dig", digitizerNumber(1));
        writeWhole(source + "/m_stall.dig", digitizerNumber(2));
        writeWhole(source + "/z_last.dig", digitizerNumber(3));
        // The wrapper makes this file after the real quorbex has run for m_stall, and then becomes
        // a sleep of 60 seconds. Waiting for the mark before the signal makes sure it hits a
        // running conversion whose output already exists.
        std::string mark = dir.pathOf("stalled");
        // The stalled conversion has written its picture in its slot.
        std::string wrapper = writeWrapper(
            dir, "case \"$INPUT\" in *m_stall*) '" + quorbexCommand().back() + "' \"$@\" 2>/dev/null; : > '" + mark +
                     "'; exec sleep 60;; esac");
        BatchRequest request;
        request.arguments = {"-j", "1", "--quorbex", wrapper, source, target};
        request.errorFile = dir.pathOf("errors.txt");
        pid_t pid = startBatch(request);
        ASSERT_TRUE(waitForFile(mark));
        kill(pid, signal);
        BatchResult result = finishBatch(pid, request);
        // The batch must catch the signal and exit by itself, 130 for SIGINT for example; had the
        // signal ended it, exitStatus would be -1.
        EXPECT_EQ(result.exitStatus, 128 + signal);
        // The two not converted are the stalled file and the one never started. Neither counts as
        // failed in the summary.
        EXPECT_EQ(result.standardError, "quorbex-batch: stopped, 2 not converted\n" + summaryLine(1, 0, 0, 0, 0, 0));
        // One call each for a_first and m_stall; a third would mean that z_last was started after
        // the stop.
        EXPECT_EQ(wrapperCalls(dir), 2);
        Plain plain = convertPlainly(digitizerNumber(1));
        std::map<std::string, std::string> expected = {{"a_first.lbm", plain.picture},
                                                       {"a_first.dbl", plain.blockList}};
        // The picture of m_stall must not turn up, although quorbex had written it before the
        // signal.
        EXPECT_TRUE(snapshot(target) == expected);
    }
}

// nohup or "&" in a script start the batch with SIGINT ignored; it stays so.
TEST(BatchSignals, AnIgnoredInterruptStaysIgnored) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    for (int i = 0; i < 3; ++i) writeWhole(source + "/x" + std::to_string(i) + ".dig", digitizerNumber(static_cast<std::uint16_t>(i)));
    BatchRequest request;
    // $PPID is the batch, the wrapper's parent, so it gets a SIGINT during each of the three
    // conversions. The wrapper then goes on to the real quorbex, and all three must still succeed.
    request.arguments = {"-j", "1", "--quorbex", writeWrapper(dir, "kill -INT $PPID"), source, dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    request.ignoreInterrupt = true;
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(3, 0, 0, 0, 0, 0));
}

// The signal comes while the batch goes through files that are up to date:
// the look at the stop comes before each of them, so the one conversion
// left behind them never starts.
TEST(BatchSignals, AStopWhileSkippingStartsNothingAfterIt) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    const std::string bytes = digitizerNumber(7);
    writeWhole(dir.pathOf("one.dig"), bytes);
    Plain plain = convertPlainly(bytes);
    writeWhole(dir.pathOf("one.lbm"), plain.picture);
    writeWhole(dir.pathOf("one.dbl"), plain.blockList);
    // One common time for the input and its outputs; the test relies on outputs as old as their
    // input being up to date.
    for (const char* name : {"one.dig", "one.lbm", "one.dbl"}) setModificationTime(dir.pathOf(name), 1700000000);
    fs::create_directories(source + "/m");
    fs::create_directories(target + "/m");
    for (int i = 0; i < 3000; ++i) {
        std::string stem = "m/" + std::to_string(10000 + i);
        // Hard links share contents and modification time with the three files made above, so 3000
        // up to date inputs cost neither a conversion nor a write of their own.
        fs::create_hard_link(dir.pathOf("one.dig"), source + "/" + stem + ".dig");
        fs::create_hard_link(dir.pathOf("one.lbm"), target + "/" + stem + ".lbm");
        fs::create_hard_link(dir.pathOf("one.dbl"), target + "/" + stem + ".dbl");
    }
    writeWhole(source + "/a_first.dig", digitizerNumber(1));
    writeWhole(source + "/z_last.dig", digitizerNumber(2));
    BatchRequest request;
    // a_first comes before m/ and its wrapper sends the signal. The second job lets the batch go
    // on through the files of m/ in the meantime.
    request.arguments = {"-j", "2", "--quorbex", writeWrapper(dir, "kill -INT $PPID"), source, target};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 130);
    EXPECT_EQ(wrapperCalls(dir), 1) << "a conversion started after the stop";
    EXPECT_FALSE(fs::exists(target + "/z_last.lbm"));
    SummaryCounts counts = readSummary(result.standardError);
    // How far the batch gets depends on timing, so only an upper bound is checked, and of the line
    // about the stop only its beginning.
    EXPECT_LT(counts.values[1], 3000) << "the files behind the stop were still looked at";
    EXPECT_EQ(counts.lines.rfind("quorbex-batch: stopped, ", 0), 0u) << result.standardError;
}

// Killed outright, the batch leaves its working directory and no conversion;
// the next run removes that directory and says so, once.
TEST(BatchSignals, AKilledBatchsLeftoversGoWithTheNextRun) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/y.dig", digitizerNumber(2));
    std::string pidFile = dir.pathOf("conversion.pid");
    BatchRequest request;
    // The pid is written before the kill, so the file is there once the batch is gone. exec keeps
    // the shell's pid, which makes the recorded number that of the sleep.
    request.arguments = {"-j", "1", "--quorbex",
                         writeWrapper(dir, "echo $$ > '" + pidFile + "'; kill -KILL $PPID; exec sleep 60"), source,
                         target};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult killed = runBatch(request);
    EXPECT_EQ(killed.exitStatus, -1);
    pid_t conversion = static_cast<pid_t>(std::stol(readWhole(pidFile)));
    bool gone = false;
    // Signal 0 only asks whether the process exists. The wait ends after about 30 seconds, well
    // before the sleep of 60 would end by itself, so a conversion that merely ran out cannot pass
    // for one ended with its batch.
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = kill(conversion, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the conversion outlived its batch";
    // The working directory, its slot and its mark.
    std::map<std::string, std::string> left = snapshot(target);
    ASSERT_EQ(left.size(), 3u);
    // The working directory sorts ahead of its own contents. The size check above has to come
    // first, as begin() of an empty map must not be read.
    EXPECT_EQ(left.begin()->first.rfind(".quorbex-batch-work.", 0), 0u);

    BatchResult next = runBatch(dir, {source, target});
    EXPECT_EQ(next.exitStatus, 0);
    EXPECT_EQ(next.standardError, "quorbex-batch: removed 1 working directory left in '" + target +
                                      "' by batches that no longer run\n" + summaryLine(2, 0, 0, 0, 0, 0));
    // Two inputs with a picture and a block list each make 4, so the old working directory and the
    // one of this run are both gone.
    EXPECT_EQ(snapshot(target).size(), 4u) << "only the outputs";
    BatchResult third = runBatch(dir, {source, target});
    // Without the line about the removal, as there is nothing left to remove.
    EXPECT_EQ(third.standardError, summaryLine(0, 2, 0, 0, 0, 0));
}

// message is null where the test does not fix the whole wording; such rows must only begin with
// "quorbex-batch: cannot ".
struct UsageCase {
    std::vector<std::string> arguments;
    const char* message;  // the first line
    bool usage;           // followed by the usage text
    const char* why;
};

// The rows share one scratch directory and none may create TARGET, so a row that did would also
// fail those after it. The valid x.dig makes sure that a command line wrongly accepted would have
// something to convert.
TEST(BatchUsage, BadCommandLinesAndUnusableDirectoriesAreStatusTwo) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("file"), "a file where TARGET's directory should be");
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    const UsageCase kCases[] = {
        {{}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "nothing"},
        {{source}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "no TARGET"},
        {{source, target, target}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "three names"},
        {{"-j", "0", source, target}, "quorbex-batch: -j wants a positive number, not '0'", true, "no jobs"},
        {{"-jx", source, target}, "quorbex-batch: -j wants a positive number, not 'x'", true, "not a number"},
        {{source, target, "-j"}, "quorbex-batch: -j needs a value", true, "value missing at the end"},
        {{"--shard", "0/3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '0/3'", true, "K 0"},
        {{"--shard", "4/3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '4/3'", true,
         "K past N"},
        {{"--shard=3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '3'", true, "no N"},
        {{"--fast", source, target}, "quorbex-batch: unknown option '--fast'", true, "unknown option"},
        {{"--forc", source, target}, "quorbex-batch: unknown option '--forc'", true, "a name cut short is no option"},
        {{"--rep", source, target}, "quorbex-batch: unknown option '--rep'", true, "nor one that takes a value"},
        {{source, target, "--report"}, "quorbex-batch: --report needs a value", true, "no report file"},
        {{"--exclude=", source, target}, "quorbex-batch: --exclude wants a pattern", true, "an empty pattern"},
        {{"--format", "gif", source, target}, "quorbex-batch: --format wants ilbm, png, ilbm,png or png,ilbm, not 'gif'", true,
         "an unknown format"},
        {{"--format=", source, target}, "quorbex-batch: --format wants ilbm, png, ilbm,png or png,ilbm, not ''", true,
         "no format"},
        {{"--format", "ilbm,", source, target}, "quorbex-batch: --format wants ilbm, png, ilbm,png or png,ilbm, not 'ilbm,'",
         true, "an empty format behind a comma"},
        {{"--format", "PNG", source, target}, "quorbex-batch: --format wants ilbm, png, ilbm,png or png,ilbm, not 'PNG'", true,
         "formats are lower case"},
        {{"--format", "png,ilbm,png", source, target}, "quorbex-batch: --format names png twice", true,
         "a format twice"},
        {{"--format", "png,ilbm", "--index", "--dry-run", "-j", "1", source, target, "-j"},
         "quorbex-batch: -j needs a value", true, "png,ilbm is taken, and options may follow the names"},
        {{"--index", source, target},
         "quorbex-batch: --index needs png among the formats: --format ilbm,png or --format png", true,
         "pages without PNGs"},
        {{"--timeout", "-1", source, target}, "quorbex-batch: --timeout wants a number of seconds, 0 for none, not '-1'",
         true, "a negative timeout"},
        {{"--timeout=1.5", source, target},
         "quorbex-batch: --timeout wants a number of seconds, 0 for none, not '1.5'", true, "a fraction"},
        {{"--timeout=", source, target}, "quorbex-batch: --timeout wants a number of seconds, 0 for none, not ''", true,
         "no timeout"},
        {{"--quorbex", dir.pathOf("file"), source, target}, "quorbex-batch: found no quorbex binary to run", false,
         "not executable"},
        {{dir.pathOf("missing"), target}, nullptr, false, "SOURCE missing"},
        {{dir.pathOf("file"), target}, nullptr, false, "SOURCE a file"},
        {{source, dir.pathOf("file/target")}, nullptr, false, "TARGET below a file"},
    };
    for (const UsageCase& row : kCases) {
        SCOPED_TRACE(row.why);
        BatchResult result = runBatch(dir, row.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        if (row.message != nullptr) {
            // Only the first line is compared; whether the usage text follows is checked on its
            // own, and must be absent where row.usage is false.
            EXPECT_EQ(result.standardError.substr(0, result.standardError.find('\n')), row.message);
            EXPECT_EQ(result.standardError.find("usage: quorbex-batch [options] SOURCE TARGET\n") != std::string::npos,
                      row.usage);
        } else {
            EXPECT_EQ(result.standardError.rfind("quorbex-batch: cannot ", 0), 0u) << result.standardError;
        }
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(BatchUsage, DoubleDashLetsSourceBeginWithADash) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("-source/x.dig"), digitizerNumber(1));
    BatchRequest request;
    request.errorFile = dir.pathOf("errors.txt");
    // Names that begin with "-" have to be relative, so env -C first changes into the scratch
    // directory and then becomes the batch. The path of the binary is looked up after that change
    // and must not depend on the directory the tests run in.
    request.prefix = {"env", "-C", dir.path()};
    request.arguments = {"--", "-source", "-target"};
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readWhole(dir.pathOf("-target/x.lbm")), convertPlainly(digitizerNumber(1)).picture);
}

}  // namespace
