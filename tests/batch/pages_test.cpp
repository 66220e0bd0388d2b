// --index: the index pages a batch writes after its run, from what TARGET
// then holds; the pages' own contents are the index pages' tests', and a
// real browser opens a batch's pages in tests/index/pages_in_browser.py.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

const std::string kMarker = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                            "<meta name=\"generator\" content=\"quorbex-batch index page\">\n";

std::string pagesLine(int written, int removed, int leftAlone, int failed) {
    return "quorbex-batch: index pages: " + std::to_string(written) + " written, " + std::to_string(removed) +
           " removed, " + std::to_string(leftAlone) + " left alone, " + std::to_string(failed) + " failed\n";
}

// The directories below root, "" for root itself, whose index.html the batch wrote.
std::vector<std::string> batchPages(const std::string& root) {
    std::vector<std::string> pages;
    for (const auto& [name, bytes] : snapshot(root)) {
        fs::path path(name);
        if (path.filename() != "index.html" || bytes.rfind(kMarker, 0) != 0) continue;
        pages.push_back(path.has_parent_path() ? path.parent_path().generic_string() + "/" : "");
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

TEST(BatchPages, WrittenAfterEveryRunFromWhatTargetHolds) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/a/y.dig", digitizerNumber(2));
    writeWhole(source + "/a/b/z.dig", digitizerNumber(3));
    writeWhole(source + "/notes/readme.txt", "no picture here\n");
    const std::vector<std::string> arguments = {"--format", "ilbm,png", "--index", source, target};
    BatchResult first = runBatch(dir, arguments);
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.standardError, summaryLine(3, 0, 0, 0, 1, 0) + pagesLine(3, 0, 0, 0));
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{"", "a/", "a/b/"}));

    SCOPED_TRACE("nothing converted");
    ino_t before = inodeOf(target + "/index.html");
    BatchResult again = runBatch(dir, arguments);
    EXPECT_EQ(again.standardError, summaryLine(0, 3, 0, 0, 1, 0) + pagesLine(3, 0, 0, 0));
    EXPECT_NE(inodeOf(target + "/index.html"), before) << "the page was not written again";

    SCOPED_TRACE("a directory without pictures any more");
    fs::remove(source + "/a/b/z.dig");
    for (const char* name : {"z.dbl", "z.lbm", "z.png"}) fs::remove(target + "/a/b/" + name);
    BatchResult fewer = runBatch(dir, arguments);
    EXPECT_EQ(fewer.standardError, summaryLine(0, 2, 0, 0, 1, 0) + pagesLine(2, 1, 0, 0));
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{"", "a/"}));

    SCOPED_TRACE("a dry run writes none");
    fs::remove(target + "/a/index.html");
    std::map<std::string, std::string> unchanged = snapshot(target);
    BatchResult dry = runBatch(dir, {"--dry-run", "--format", "ilbm,png", "--index", source, target});
    EXPECT_EQ(dry.exitStatus, 0);
    EXPECT_EQ(dry.standardError.find("index pages"), std::string::npos) << dry.standardError;
    EXPECT_TRUE(snapshot(target) == unchanged);
}

// In place, an index.html of the user's is theirs: left alone, told on the
// console and in the report, and counted as the file it is; the batch's own
// pages are outputs, no entries.
TEST(BatchPages, InPlaceAUsersOwnPageIsLeftAloneAndTold) {
    ScratchDirectory dir;
    std::string archive = dir.pathOf("archive");
    const std::string own = "<!DOCTYPE html>\n<title>My archive</title>\n";
    writeWhole(archive + "/index.html", own);
    writeWhole(archive + "/x.dig", digitizerNumber(1));
    writeWhole(archive + "/sub/y.dig", digitizerNumber(2));
    std::string report = dir.pathOf("report.txt");
    const std::vector<std::string> arguments = {"--format", "ilbm,png", "--index", "--report", report, archive, archive};
    const std::string leftAlone = archive + "/index.html: is not a page quorbex-batch made; left alone\n";
    BatchResult first = runBatch(dir, arguments);
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.standardError, summaryLine(2, 0, 0, 0, 1, 0) + pagesLine(1, 0, 1, 0) + leftAlone);
    EXPECT_EQ(readWhole(archive + "/index.html"), own);
    EXPECT_EQ(batchPages(archive), (std::vector<std::string>{"sub/"}));
    EXPECT_EQ(readWhole(report), "not-digitizer\tindex.html\t\n"
                                 "converted\tsub/y.dig\tsub/y.png\n"
                                 "converted\tx.dig\tx.png\n"
                                 "page-left-alone\tindex.html\tis not a page quorbex-batch made; left alone\n");

    SCOPED_TRACE("the batch's page in sub/ is no entry of the archive");
    BatchResult again = runBatch(dir, arguments);
    EXPECT_EQ(again.standardError, summaryLine(0, 2, 0, 0, 1, 0) + pagesLine(1, 0, 1, 0) + leftAlone);
    EXPECT_EQ(readWhole(report), "not-digitizer\tindex.html\t\n"
                                 "up-to-date\tsub/y.dig\tsub/y.png\n"
                                 "up-to-date\tx.dig\tx.png\n"
                                 "page-left-alone\tindex.html\tis not a page quorbex-batch made; left alone\n");
}

// A page that cannot be written fails the batch, with its path below TARGET.
TEST(BatchPages, APageThatCannotBeWrittenIsAFailure) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to run the batch as another user");
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_BATCH_BINARY}), std::string("a way for nobody to run ") + QUORBEX_BATCH_BINARY);
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/locked/x.dig", digitizerNumber(1));
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(runBatch(dir, {"--format", "png", source, target}).exitStatus, 0);
    for (const std::string& path : {target, target + "/locked", target + "/locked/x.png", target + "/locked/x.dbl"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    chmod((target + "/locked").c_str(), 0555);
    // The report is made anew in its directory, which its user must be able to write.
    std::string report = dir.pathOf("reports/report.txt");
    fs::create_directories(dir.pathOf("reports"));
    ASSERT_EQ(chown(dir.pathOf("reports").c_str(), 65534, 65534), 0);
    BatchRequest request;
    request.arguments = {"--format", "png", "--index", "--report", report, source, target};
    request.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, summaryLine(0, 1, 0, 0, 0, 0) + pagesLine(1, 0, 0, 1) + target +
                                        "/locked/index.html: cannot be written: Permission denied\n");
    EXPECT_EQ(readWhole(report), "up-to-date\tlocked/x.dig\tlocked/x.png\n"
                                 "page-failed\tlocked/index.html\tcannot be written: Permission denied\n");
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{""}));
}

}  // namespace
