// One file's outcome where what its names hold, what quorbex ends with, or
// what a neighbour does decides it: each told in the report as it is.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
    BatchResult result;
    std::string report;
};

Outcome runWith(const ScratchDirectory& dir, std::vector<std::string> options, const std::string& wrapperBody = "") {
    if (!wrapperBody.empty()) options.insert(options.end(), {"--quorbex", writeWrapper(dir, wrapperBody)});
    options.insert(options.end(), {"-j", "1", "--report", dir.pathOf("report.txt"), dir.pathOf("source"),
                                   dir.pathOf("target")});
    return {runBatch(dir, options), readWhole(dir.pathOf("report.txt"))};
}

// The names in the directory, sorted, a directory's with "/" behind it.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        bool isDirectory = entry.is_directory() && !entry.is_symlink();
        names.push_back(entry.path().filename().string() + (isDirectory ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An output's name that is another name of a file of SOURCE: the input's
// own would be written over (a clash), another file's is in the way; the
// file itself is never touched.
TEST(BatchOutcomes, AnOutputNameThatIsAFileOfTheSourceUnderAnotherName) {
    struct LinkCase {
        const char* linkedTo;
        std::string line;
        int exitStatus;
        const char* why;
    };
    const LinkCase kCases[] = {
        {"y.dig", "clash\tx.dig\tits picture would be written over the input y.dig; not converted\n", 1,
         "a hard link to another input"},
        {"notes.txt", "failed\tx.dig\tin the way: x.lbm is a file of the source that is no picture\n", 1,
         "a hard link to a file that is no digitizer file"},
    };
    for (const LinkCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        writeWhole(source + "/notes.txt", "text");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        writeWhole(source + "/y.dig", digitizerNumber(2));
        fs::create_directories(dir.pathOf("target"));
        fs::create_hard_link(source + "/" + row.linkedTo, dir.pathOf("target/x.lbm"));
        std::map<std::string, std::string> before = snapshot(source);
        Outcome run = runWith(dir, {});
        EXPECT_EQ(run.result.exitStatus, row.exitStatus);
        EXPECT_EQ(run.report, "not-digitizer\tnotes.txt\t\n" + row.line + "converted\ty.dig\ty.lbm\n");
        EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";
        EXPECT_EQ(inodeOf(dir.pathOf("target/x.lbm")), inodeOf(source + "/" + row.linkedTo));
    }
}

// A directory of TARGET that is no directory is in the way: it is no missing
// one to be made, so no conversion is started for it, and a dry run says so.
TEST(BatchOutcomes, ATargetDirectoryThatCannotBeOpenedIsInTheWayAtOnce) {
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "a dry run" : "a run");
        ScratchDirectory dir;
        writeWhole(dir.pathOf("source/sub/x.dig"), digitizerNumber(1));
        writeWhole(dir.pathOf("target/sub"), "a file where a directory goes");
        Outcome run = runWith(dir, dryRun ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{}, ":");
        EXPECT_EQ(run.result.exitStatus, 1);
        EXPECT_EQ(run.report, "failed\tsub/x.dig\tin the way: sub in the target is a file\n");
        EXPECT_EQ(wrapperCalls(dir), 0) << "quorbex was started for outputs that cannot be placed";
    }
}

// 255: the outputs are whole and only the scratch file stayed; any other
// status is a failure.
TEST(BatchOutcomes, QuorbexsStatus255IsAConversion) {
    struct StatusCase {
        int status;
        const char* line;
        int exitStatus;
    };
    const StatusCase kCases[] = {
        {255, "converted\tx.dig\tx.lbm\n", 0},
        {254, "failed\tx.dig\tquorbex ended with status 254\n", 1},
    };
    for (const StatusCase& row : kCases) {
        SCOPED_TRACE(row.status);
        ScratchDirectory dir;
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        Outcome run = runWith(dir, {}, "'" + quorbexCommand().back() + "' \"$@\" || exit; : > 'quorbex.$$$'; exit " +
                                       std::to_string(row.status));
        EXPECT_EQ(run.result.exitStatus, row.exitStatus);
        EXPECT_EQ(run.report, row.line);
        const std::vector<std::string> placed =
            row.status == 255 ? std::vector<std::string>{"x.dbl", "x.lbm"} : std::vector<std::string>{};
        EXPECT_EQ(namesIn(dir.pathOf("target")), placed)
            << "the working directory and its scratch file are gone; the outputs only when converted";
    }
}

// What a file left in its slot is no output of the next file's: a.dig's
// outputs cannot be placed, and b.dig's quorbex claims success but writes
// nothing.
TEST(BatchOutcomes, ASlotHoldsNothingOfTheFileBefore) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/a.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("source/b.dig"), digitizerNumber(2));
    Outcome run = runWith(dir, {},
                      "case \"$INPUT\" in *a.dig) mkdir '" + dir.pathOf("target/a.dbl") + "';; *b.dig) exit 0;; esac");
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(run.report, "failed\ta.dig\tin the way: a.dbl in the target is a directory\n"
                          "failed\tb.dig\tquorbex wrote no block list\n");
    EXPECT_EQ(namesIn(dir.pathOf("target")), std::vector<std::string>{"a.dbl/"});
}

// A neighbour's step at quorbex's first call: the second input replaced by
// another digitizer file, or a link planted at the first one's picture.
TEST(BatchOutcomes, WhatANeighbourChangesDuringTheRunIsLeftAsItIs) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/a.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("source/b.dig"), digitizerNumber(2));
    writeWhole(dir.pathOf("replacement.dig"), digitizerNumber(3));
    writeWhole(dir.pathOf("elsewhere"), "a file of the user's");
    const std::string step = "if mkdir '" + dir.pathOf("first-call") + "' 2>/dev/null; then mv '" +
                             dir.pathOf("replacement.dig") + "' '" + dir.pathOf("source/b.dig") + "'; ln -s '" +
                             dir.pathOf("elsewhere") + "' '" + dir.pathOf("target/a.lbm") + "'; fi";
    Outcome run = runWith(dir, {}, step);
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(run.report, "failed\ta.dig\tin the way: a.lbm in the target is a symbolic link\n"
                          "failed\tb.dig\tchanged since the scan; not converted\n");
    EXPECT_EQ(namesIn(dir.pathOf("target")), (std::vector<std::string>{"a.dbl", "a.lbm"}));
    EXPECT_TRUE(fs::is_symlink(dir.pathOf("target/a.lbm")));
    EXPECT_EQ(readWhole(dir.pathOf("elsewhere")), "a file of the user's");
}

// An orphan's path is escaped in the report like every other.
TEST(BatchOutcomes, AnOrphansPathIsEscapedInTheReport) {
    ScratchDirectory dir;
    fs::create_directories(dir.pathOf("source"));
    writeWhole(dir.pathOf("target/old/a\\b\tc\nd.lbm"), "FORM" + std::string(72500, '\0'));
    Outcome run = runWith(dir, {});
    EXPECT_EQ(run.result.exitStatus, 0);
    EXPECT_EQ(run.report, "orphan\told/a\\\\b\\tc\\nd.lbm\tno input gives this name\n");
}

}  // namespace
