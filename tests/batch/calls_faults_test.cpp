// The batch's own calls failing, as disks and file systems make them fail,
// by the fault library: each failure fails the one file or the report it
// belongs to, says why, and leaves nothing partial; an interrupted read or
// write is only tried again.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Sorted because directory_iterator promises no order, so the result can be compared with a fixed
// list. A missing directory gives an empty list instead of the exception the iterator would throw,
// and so an expected {} matches a TARGET that is absent as well as one that is empty.
std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (!fs::exists(directory)) return names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One run of the batch under one injected failure, together with everything that must be seen
// afterwards: status, console, report and the names left in TARGET.
struct CallCase {
    const char* faults;
    bool closedStreams;  // descriptors 0 to 2 closed at the start
    int exitStatus;
    // Looked for as a part of the error output, so a row may give just the end of a message. An
    // empty string is found in any text and thus checks nothing.
    std::string line;  // on the console
    // Compared whole. When it is empty, reports/ must also hold no file at all.
    std::string report;
    std::vector<std::string> target;  // the names TARGET holds afterwards
    const char* why;
};

TEST(BatchFailingCalls, EachFailsWhatItBelongsToAndNothingPartialStays) {
    // Console and report word the failure alike, so a row adds only the output's name and the
    // error: placed + "x.png: Input/output error\n" becomes "x.dig: cannot be placed in the
    // target: x.png: Input/output error\n".
    const std::string placed = "x.dig: cannot be placed in the target: ";
    const std::string failed = "failed\tx.dig\tcannot be placed in the target: ";
    const std::vector<std::string> all = {"index.html", "x.dbl", "x.lbm", "x.png"};
    // What stays depends on where the failure falls. A failing x.lbm leaves x.dbl behind but no
    // picture, a failing report leaves all four outputs and still gives status 1, and a missing
    // null device gives status 2 with nothing in TARGET.
    const CallCase kCases[] = {
        {"eintr", false, 0, "", "converted\tx.dig\tx.png\n", all, "every other read and write interrupted"},
        {"close=*/0/p.png", false, 1, placed + "x.png: Input/output error\n",
         failed + "x.png: Input/output error\n", {"index.html"}, "the PNG's close fails, as a late write does"},
        {"futimens=*/0/p.lbm", false, 1, placed + "x.lbm: Input/output error\n",
         failed + "x.lbm: Input/output error\n", {"index.html", "x.dbl"}, "the picture cannot be stamped"},
        {"rename=*/target/x.lbm", false, 1, placed + "x.lbm: Input/output error\n",
         failed + "x.lbm: Input/output error\n", {"index.html", "x.dbl"}, "the picture cannot be renamed into place"},
        {"close=*/reports/*", false, 1, "': Input/output error\n", "", all, "the report's close fails"},
        {"no-tmpfile,rename=*/reports/report.txt", false, 1, "': Input/output error\n", "", all,
         "the report's named new file cannot be renamed onto it"},
        {"no-null", false, 2, "quorbex-batch: cannot open '/dev/null': No such file or directory\n", "", {},
         "no null device for the children's standard input and output"},
        {"no-null", true, 2, "", "", {}, "no null device for closed standard streams either"},
    };
    for (const CallCase& row : kCases) {
        SCOPED_TRACE(row.why);
        // Made afresh for each row, so that outputs of an earlier row can neither satisfy this
        // one's checks nor count as up to date.
        ScratchDirectory dir;
        writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
        fs::create_directories(dir.pathOf("reports"));
        const std::string report = dir.pathOf("reports/report.txt");
        BatchRequest request;
        request.arguments = {"-j", "1", "--format", "ilbm,png", "--index", "--report", report,
                             dir.pathOf("source"), dir.pathOf("target")};
        request.environment = batchFaults(row.faults, dir.pathOf("fault.log"));
        request.errorFile = dir.pathOf("errors.txt");
        request.closeStandardStreams = row.closedStreams;
        BatchResult result = runBatch(request);
        EXPECT_EQ(result.exitStatus, row.exitStatus) << result.standardError;
        EXPECT_NE(result.standardError.find(row.line), std::string::npos) << result.standardError;
        // A pattern that matched no call would leave an ordinary run, whose result says nothing
        // about the failure; the log proves that the fault was really injected.
        EXPECT_NE(readWhole(dir.pathOf("fault.log")).find("fault " + std::string(row.faults).substr(0, 5)),
                  std::string::npos)
            << "the fault never came";
        EXPECT_EQ(readWhole(report), row.report);
        // The whole listing is compared, so a temporary file is noticed under whatever name it was
        // left.
        EXPECT_EQ(namesIn(dir.pathOf("reports")), row.report.empty() ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"report.txt"})
            << "the report's new file stayed behind";
        EXPECT_EQ(namesIn(dir.pathOf("target")), row.target);
        // Comparing inside EXPECT_TRUE keeps gtest from printing two binary files when they
        // differ, as EXPECT_EQ would.
        if (row.exitStatus == 0) {
            Plain plain = convertPlainly(digitizerNumber(1));
            EXPECT_TRUE(readWhole(dir.pathOf("target/x.lbm")) == plain.picture);
            EXPECT_TRUE(readWhole(dir.pathOf("target/x.dbl")) == plain.blockList);
            EXPECT_NE(readWhole(dir.pathOf("target/index.html")).find("src=\"x.png\""), std::string::npos)
                << "the page does not take the PNG for whole";
            SCOPED_TRACE("once more: every output read back whole");
            // The same request, faults included, runs over the finished TARGET. Had an output been
            // taken for incomplete or different, the report would not say up-to-date.
            EXPECT_EQ(runBatch(request).exitStatus, 0);
            EXPECT_EQ(readWhole(report), "up-to-date\tx.dig\tx.png\n");
        }
    }
}

// A report that cannot be written is said, and fails the batch; what no file
// can replace is refused before anything is done.
TEST(BatchFailingCalls, AReportThatCannotBeWrittenFailsTheBatch) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    BatchRequest request;
    request.arguments = {"--report", "-", dir.pathOf("source"), dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    // Every write to /dev/full fails with ENOSPC, which makes the report on standard output fail
    // without filling a disk.
    request.outputFile = "/dev/full";
    BatchResult full = runBatch(request);
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_NE(full.standardError.find("quorbex-batch: cannot write the report '-': No space left on device\n"),
              std::string::npos)
        << full.standardError;

    // A target of its own, because the first run has already used the other one: only a fresh name
    // can show that this run stopped before making anything.
    request.arguments = {"--report", "/dev/full", dir.pathOf("source"), dir.pathOf("other")};
    request.outputFile = "";
    BatchResult device = runBatch(request);
    EXPECT_EQ(device.exitStatus, 2);
    EXPECT_EQ(device.standardError, "quorbex-batch: cannot write the report '/dev/full': it is a device\n");
    EXPECT_FALSE(fs::exists(dir.pathOf("other")));
}

}  // namespace
