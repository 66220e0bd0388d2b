// --index: the index pages a batch writes after its run, from what TARGET
// then holds and what the run found in SOURCE; how the pages show each part
// is the index pages' tests', and a real browser opens a batch's pages in
// tests/index/pages_in_browser.py.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "digitizer_builder.h"
#include "machine_needs.h"
#include "png_file.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Each test builds a small archive in a scratch directory of its own, runs the batch on it with
// --index, and compares the exit status, the console's lines, the report and the bytes of the
// pages with what it expects. The expected console text is pagesLine followed by summaryLine,
// since the batch tells of its pages just before its summary. batchPages says which folders got a
// page, and holdsInOrder checks what a page shows without fixing the markup between the parts.
// Runs within one test build on the tree the run before them left, so their order matters. Two
// tests need root and are guarded by QUORBEX_NEEDS.
const std::string kMarker = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                            "<meta name=\"generator\" content=\"quorbex-batch index page\">\n";

// Holds for counts below 1,000 only: std::to_string groups no digits, while the console writes
// 2,001, so the test of the long chain spells its line out.
std::string pagesLine(int written, int removed, int leftAlone, int failed) {
    return "quorbex-batch: index pages: " + std::to_string(written) + " written, " + std::to_string(removed) +
           " removed, " + std::to_string(leftAlone) + " left alone, " + std::to_string(failed) + " failed\n";
}

// The directories below root, "" for root itself, whose index.html the batch wrote.
std::vector<std::string> batchPages(const std::string& root) {
    std::vector<std::string> pages;
    for (const auto& [name, bytes] : snapshot(root)) {
        fs::path path(name);
        // rfind from position 0 matches at the very start or not at all, so a page that merely
        // holds the marker further down is not taken for the batch's.
        if (path.filename() != "index.html" || bytes.rfind(kMarker, 0) != 0) continue;
        // "a/b/index.html" gives "a/b/" and "index.html" gives "", the form in which the tests
        // list folders.
        pages.push_back(path.has_parent_path() ? path.parent_path().generic_string() + "/" : "");
    }
    // The snapshot is ordered by whole file names, where "a/b/index.html" comes before
    // "a/index.html"; without the sort "a/b/" would stand before "a/".
    std::sort(pages.begin(), pages.end());
    return pages;
}

// Four runs over one pair of trees: a first one, one with nothing to convert, one after a folder
// lost its picture, and a dry run. Each starts from what the one before left in TARGET.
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
    // Four pages for the top, a/, a/b/ and notes/; three files converted, and readme.txt counted
    // as no digitizer file.
    EXPECT_EQ(first.standardError, pagesLine(4, 0, 0, 0) + summaryLine(3, 0, 0, 0, 1, 0));
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{"", "a/", "a/b/", "notes/"}))
        << "a folder with no picture but an entry gets a page too";

    SCOPED_TRACE("nothing converted");
    // A page written again may hold the same bytes, so its content cannot tell; another inode at
    // the name shows that a new file took its place.
    ino_t before = inodeOf(target + "/index.html");
    BatchResult again = runBatch(dir, arguments);
    EXPECT_EQ(again.standardError, pagesLine(4, 0, 0, 0) + summaryLine(0, 3, 0, 0, 1, 0));
    EXPECT_NE(inodeOf(target + "/index.html"), before) << "the page was not written again";

    SCOPED_TRACE("a directory with nothing to list any more");
    fs::remove(source + "/a/b/z.dig");
    // The outputs must go with their input, as the pages list what TARGET holds. That leaves a/b/
    // with nothing but its old page, which the run then removes: 3 written, 1 removed.
    for (const char* name : {"z.dbl", "z.lbm", "z.png"}) fs::remove(target + "/a/b/" + name);
    BatchResult fewer = runBatch(dir, arguments);
    EXPECT_EQ(fewer.standardError, pagesLine(3, 1, 0, 0) + summaryLine(0, 2, 0, 0, 1, 0));
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{"", "a/", "notes/"}));

    SCOPED_TRACE("a dry run writes none");
    // With one page missing, a dry run that wrote pages would show in the snapshot even if every
    // other page came out with the same bytes.
    fs::remove(target + "/a/index.html");
    std::map<std::string, std::string> unchanged = snapshot(target);
    BatchResult dry = runBatch(dir, {"--dry-run", "--format", "ilbm,png", "--index", source, target});
    EXPECT_EQ(dry.exitStatus, 0);
    EXPECT_EQ(dry.standardError.find("index pages"), std::string::npos) << dry.standardError;
    EXPECT_TRUE(snapshot(target) == unchanged);
}

// Two definitions of one register with two colours.
std::string colourConflict() {
    TestBlock block = solidBlock(0, 0, 4, 4, 1);
    // Makes the batch fail the file with "Color palette error.", a reason other than that of the
    // truncated files.
    block.definitions = {{5, 0x123}, {5, 0x456}};
    return digitizerFileOf({block});
}

// A salvaged picture as an earlier run with a salvage placed it: painted at
// the top, transparent below, its Warning line in the PNG.
void placeSalvaged(const std::string& directory, const std::string& name, const std::string& warning) {
    std::vector<std::uint8_t> rgba(std::size_t{320} * 224 * 4, 0);
    // Only the alpha byte is set, so the painted half is opaque black. 286,720 bytes divided by 8
    // are 35,840 pixels, the upper 112 of the 224 rows; the rest stays at alpha 0.
    for (std::size_t pixel = 0; pixel < rgba.size() / 8; ++pixel) rgba[pixel * 4 + 3] = 0xFF;
    fs::create_directories(directory);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string failure;
    // EXPECT rather than ASSERT, which would return from here on a failure and leave the
    // directory's descriptor open.
    EXPECT_TRUE(placeRgbaPng(fd, name, rgba.data(), 320, 224, {{"Warning", warning}}, failure)) << failure;
    close(fd);
}

// Each part in the order it must come, from at on; false names the first missing.
::testing::AssertionResult holdsInOrder(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        std::size_t found = text.find(part, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << part;
        // The next search starts behind this match, so two equal parts need two places in the
        // text; whatever stands between the parts is ignored.
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

const char kDot[] = " \xC2\xB7 ";

// A disk of an archive: pictures whose names sort by number and letter case,
// failures of two reasons (their names in another order by bytes), a clash,
// a text in code page 437, a binary, a link; and a folder with nothing but a
// text in UTF-8. Every entry is on the page of its folder, and the console's
// lines come in the same order.
TEST(BatchPages, EachFolderListsEveryEntry) {
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    const std::string disk = source + "/DISK00/";
    // By bytes SCAN10 would come before SCAN2, and scan3 after both. The page must show SCAN2,
    // scan3, SCAN10 and then the name that starts with a letter beyond ASCII.
    const char* const kPictures[] = {"SCAN10", "\xC3\x9Crlaub", "scan3", "SCAN2"};
    for (std::uint16_t i = 0; i < 4; ++i) writeWhole(disk + kPictures[i] + ".DIG", digitizerNumber(i + 1));
    // Both files are cut at 300 bytes and fail alike. Bytes would put "Short" before "cut", as
    // capitals come first; the expected lines have "cut" first.
    writeWhole(disk + "Short.DIG", digitizerNumber(5).substr(0, 300));
    writeWhole(disk + "cut.DIG", digitizerNumber(6).substr(0, 300));
    writeWhole(disk + "Conflict.DIG", colourConflict());
    // X.DIG and X.BAK would both become X.png, so neither is converted. Both count as clashing,
    // and on the page each names the other.
    writeWhole(disk + "X.DIG", digitizerNumber(7));
    writeWhole(disk + "X.BAK", digitizerNumber(8));
    // 0x9A is a capital U with umlaut in code page 437, and the three bytes after 1993 draw a
    // box's top. The page must show them in UTF-8, with plain line feeds and without the closing
    // 0x1A.
    writeWhole(disk + "README.TXT", "DISK 00\r\n\x9A" "rlaub 1993 \xC9\xCD\xBB\r\n\x1A");
    // The length is given because the text holds a zero byte, at which the constructor would
    // otherwise stop. The literal is split after \x7F, or the E of ELF would be read as a further
    // hex digit.
    writeWhole(disk + "data.bin", std::string("\x7F" "ELF\0\1", 6));
    fs::create_symlink("README.TXT", disk + "link");
    writeWhole(source + "/notes/README.TXT", "Notizen zum \xC3\x9Crlaub\n");
    // Placed before the run, in which cut.DIG itself fails: the page then has to show the file
    // twice, as a salvaged picture and as a failure.
    placeSalvaged(target + "/DISK00", "cut.salvaged.png", "Salvaged: the file ends at byte 300, in block 1 of 2");

    BatchResult result = runBatch(dir, {"--format", "png", "--index", source, target});
    EXPECT_EQ(result.exitStatus, 1);
    const std::string& lines = result.standardError;
    EXPECT_TRUE(holdsInOrder(lines, {"DISK00/Conflict.DIG: Color palette error.\n"
                                     "DISK00/cut.DIG: 'DISK00/cut.DIG' is truncated.\n"
                                     "DISK00/Short.DIG: 'DISK00/Short.DIG' is truncated.\n"
                                     "DISK00/X.BAK: gives the same name as DISK00/X.DIG; neither is converted\n",
                                     pagesLine(3, 0, 0, 0) + summaryLine(4, 0, 3, 2, 3, 1, "2 is truncated., 1 Color palette error.")}))
        << lines;
    // The summary counts the whole run: 3 files that are no digitizer files (README.TXT, data.bin
    // and the one in notes/) and 1 link skipped. The page of DISK00 also says 3 other files, but
    // means README.TXT, data.bin and the link.
    const std::string summary = summaryLine(4, 0, 3, 2, 3, 1, "2 is truncated., 1 Color palette error.");
    EXPECT_EQ(lines.rfind(summary), lines.size() - summary.size()) << "the summary is the last line";

    const std::string top = readWhole(target + "/index.html");
    // The first piece has to be a std::string, since a literal and kDot are both plain character
    // arrays and cannot be added.
    const std::string diskCounts =
        std::string("4 pictures") + kDot + "1 salvaged" + kDot + "3 failed" + kDot + "2 clashing" + kDot + "3 other files";
    EXPECT_TRUE(holdsInOrder(top, {"<a href=\"DISK00/index.html\"><bdi>DISK00</bdi></a> (" + diskCounts + ")",
                                   "<a href=\"notes/index.html\"><bdi>notes</bdi></a> (1 other file)"}))
        << top;
    EXPECT_EQ(top.find("class=\"counts\""), std::string::npos) << "TARGET itself lists nothing of its own";
    const std::string page = readWhole(target + "/DISK00/index.html");
    // The order is pictures, the salvaged one, failures, clashes, then other files, each group
    // sorted without regard to letter case. Names are percent-encoded in a src, while an
    // apostrophe in text becomes &#39;. The line feed right after the pre tag is dropped by HTML
    // parsers, so it adds no empty line.
    EXPECT_TRUE(holdsInOrder(page, {
        "<p class=\"counts\">" + diskCounts + "</p>",
        "<img src=\"SCAN2.png\"", "<img src=\"scan3.png\"", "<img src=\"SCAN10.png\"", "<img src=\"%C3%9Crlaub.png\"",
        "<img src=\"cut.salvaged.png\"",
        "<strong class=\"mark\">Salvaged</strong>\n<p class=\"warning\">Salvaged: the file ends at byte 300, in block 1 of 2</p>",
        "<bdi class=\"name\">Conflict.DIG</bdi>: <span class=\"reason\">Color palette error.</span>",
        "<bdi class=\"name\">cut.DIG</bdi>: <span class=\"reason\">&#39;DISK00/cut.DIG&#39; is truncated.</span>",
        "<bdi class=\"name\">Short.DIG</bdi>",
        "<bdi class=\"name\">X.BAK</bdi>: <span class=\"reason\">gives the same name as DISK00/X.DIG; neither is converted",
        "<bdi class=\"name\">X.DIG</bdi>: <span class=\"reason\">gives the same name as DISK00/X.BAK; neither is converted",
        "<li><bdi class=\"name\">data.bin</bdi></li>",
        "<li><bdi class=\"name\">link</bdi> (a symbolic link, skipped)</li>",
        "<li><bdi class=\"name\">README.TXT</bdi>\n<pre class=\"text\">\nDISK 00\n\xC3\x9Crlaub 1993 "
        "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n</pre>",
    })) << page;
    EXPECT_EQ(page.find("not-converted"), std::string::npos) << "every file was tried";
    const std::string notes = readWhole(target + "/notes/index.html");
    EXPECT_TRUE(holdsInOrder(notes, {"<p class=\"counts\">1 other file</p>",
                                     "<pre class=\"text\">\nNotizen zum \xC3\x9Crlaub\n</pre>"}))
        << notes;

    SCOPED_TRACE("one shard of two: the other's files are not converted, as far as its pages know");
    const std::string shard = dir.pathOf("shard");
    const std::string report = dir.pathOf("report.txt");
    // A fresh TARGET, so the first run's pictures cannot stand in for the files that fall to the
    // other share.
    runBatch(dir, {"--format", "png", "--index", "--shard", "1/2", "--report", report, source, shard});
    const std::string ownShare = readWhole(report);
    const std::string shardPage = readWhole(shard + "/DISK00/index.html");
    int others = 0;
    for (const char* name :
         {"SCAN10.DIG", "\xC3\x9Crlaub.DIG", "scan3.DIG", "SCAN2.DIG", "Short.DIG", "cut.DIG", "Conflict.DIG"}) {
        SCOPED_TRACE(name);
        // The report tells which files this shard handled, so the test does not depend on how
        // files are shared out. The tabs on both sides make the whole path match, not a part of a
        // longer one.
        if (ownShare.find(std::string("\tDISK00/") + name + "\t") != std::string::npos) continue;
        ++others;
        EXPECT_NE(shardPage.find(std::string("<li><bdi class=\"name\">") + name + "</bdi></li>"), std::string::npos)
            << shardPage;
    }
    // Without this, a shard that happened to hold all seven files would pass with nothing checked.
    EXPECT_GT(others, 0) << "the other share holds none of seven files";
    // The heading's number must equal the files counted above, so X.DIG and X.BAK, which are not
    // among the seven, may not be added to it.
    EXPECT_NE(shardPage.find(std::to_string(others) + " not converted</h2>"), std::string::npos) << shardPage;
}

// In place, an index.html of the user's is theirs: left alone, told on the
// console and in the report, and counted as the file it is; the batch's own
// pages are outputs, no entries.
TEST(BatchPages, InPlaceAUsersOwnPageIsLeftAloneAndTold) {
    ScratchDirectory dir;
    std::string archive = dir.pathOf("archive");
    // Starts with the same line as the batch's pages and differs only after it, so a check of the
    // doctype alone would take this page for the batch's own.
    const std::string own = "<!DOCTYPE html>\n<title>My archive</title>\n";
    writeWhole(archive + "/index.html", own);
    writeWhole(archive + "/x.dig", digitizerNumber(1));
    writeWhole(archive + "/sub/y.dig", digitizerNumber(2));
    std::string report = dir.pathOf("report.txt");
    // SOURCE and TARGET are the same directory, so whatever one run writes is there for the next
    // run to find as input.
    const std::vector<std::string> arguments = {"--format", "ilbm,png", "--index", "--report", report, archive, archive};
    const std::string leftAlone = archive + "/index.html: is not a page quorbex-batch made; left alone\n";
    BatchResult first = runBatch(dir, arguments);
    EXPECT_EQ(first.exitStatus, 0);
    // One page written, for sub/, and one left alone at the top. The 1 in the summary is the
    // user's index.html, and leaving it alone is no failure: the exit status stays 0.
    EXPECT_EQ(first.standardError, leftAlone + pagesLine(1, 0, 1, 0) + summaryLine(2, 0, 0, 0, 1, 0));
    EXPECT_EQ(readWhole(archive + "/index.html"), own);
    EXPECT_EQ(batchPages(archive), (std::vector<std::string>{"sub/"}));
    EXPECT_EQ(readWhole(report), "not-digitizer\tindex.html\t\n"
                                 "converted\tsub/y.dig\tsub/y.png\n"
                                 "converted\tx.dig\tx.png\n"
                                 "page-left-alone\tindex.html\tis not a page quorbex-batch made; left alone\n");

    SCOPED_TRACE("the batch's page in sub/ is no entry of the archive");
    BatchResult again = runBatch(dir, arguments);
    // Still 1 file that is no digitizer file; if the page in sub/ counted as an entry, it would be
    // 2.
    EXPECT_EQ(again.standardError, leftAlone + pagesLine(1, 0, 1, 0) + summaryLine(0, 2, 0, 0, 1, 0));
    EXPECT_EQ(readWhole(report), "not-digitizer\tindex.html\t\n"
                                 "up-to-date\tsub/y.dig\tsub/y.png\n"
                                 "up-to-date\tx.dig\tx.png\n"
                                 "page-left-alone\tindex.html\tis not a page quorbex-batch made; left alone\n");
}

// A page that cannot be written fails the batch, with its path below TARGET.
TEST(BatchPages, APageThatCannotBeWrittenIsAFailure) {
    // Permission bits do not hold root back, so the run that must fail has to be made as user
    // 65534; only root can switch to it and give files away.
    QUORBEX_NEEDS(geteuid() == 0, "root, to run the batch as another user");
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_BATCH_BINARY}), std::string("a way for nobody to run ") + QUORBEX_BATCH_BINARY);
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/locked/x.dig", digitizerNumber(1));
    // Lets the other user pass through the scratch directory to the trees below it.
    chmod(dir.path().c_str(), 0755);
    // Converts as root and without pages, so the second run finds the picture up to date and has
    // only pages left to write.
    ASSERT_EQ(runBatch(dir, {"--format", "png", source, target}).exitStatus, 0);
    for (const std::string& path : {target, target + "/locked", target + "/locked/x.png", target + "/locked/x.dbl"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    // The owner may still list and enter the folder but create nothing in it. The picture can be
    // checked as before, and only the new page is refused.
    chmod((target + "/locked").c_str(), 0555);
    // The report is made anew in its directory, which its user must be able to write.
    std::string report = dir.pathOf("reports/report.txt");
    fs::create_directories(dir.pathOf("reports"));
    ASSERT_EQ(chown(dir.pathOf("reports").c_str(), 65534, 65534), 0);
    BatchRequest request;
    request.arguments = {"--format", "png", "--index", "--report", report, source, target};
    // --clear-groups drops root's supplementary groups, which could otherwise still grant access.
    request.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    // The console gives the page's path with TARGET in front, the report the path below TARGET.
    EXPECT_EQ(result.standardError, target + "/locked/index.html: cannot be written: Permission denied\n" +
                                        pagesLine(1, 0, 0, 1) + summaryLine(0, 1, 0, 0, 0, 0));
    EXPECT_EQ(readWhole(report), "up-to-date\tlocked/x.dig\tlocked/x.png\n"
                                 "page-failed\tlocked/index.html\tcannot be written: Permission denied\n");
    // The page at the top is there all the same: one page that fails does not keep the others from
    // being written.
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{""}));
}

// A name alone is no picture: an empty ILBM and a cut PNG in TARGET get no
// page and no place on one.
TEST(BatchPages, OnlyWholeOutputsArePictures) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    ASSERT_EQ(runBatch(dir, {"--format", "png", source, target}).exitStatus, 0);
    writeWhole(target + "/empty/x.lbm", "");
    std::string png = readWhole(target + "/x.png");
    // Half of a real PNG: its start is right, so only a check that reaches the end can turn it
    // down.
    writeWhole(target + "/cut/y.png", png.substr(0, png.size() / 2));
    BatchResult result = runBatch(dir, {"--format", "png", "--index", source, target});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, pagesLine(1, 0, 0, 0) + summaryLine(0, 1, 0, 0, 0, 0));
    EXPECT_EQ(batchPages(target), (std::vector<std::string>{""}));
    // The "<" directly behind the word shows that the count ends there, with no plural and no
    // further count after it.
    EXPECT_NE(readWhole(target + "/index.html").find("1 picture<"), std::string::npos);
}

// One picture at the bottom of 2,000 folders: the pages grow with the path,
// not with its square, so they fit a TARGET of 64 MiB also while they are
// written, and each page links only to the top and to its parent.
TEST(BatchPages, AChainOfTwoThousandFoldersGivesPagesUnder64MiB) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to mount a small file system");
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    const int kLevels = 2000;
    fs::create_directories(source);
    fs::create_directories(target);
    TmpfsMount small(target, "size=64m");
    QUORBEX_NEEDS(small.mounted, "a tmpfs mount");
    // 2,000 levels of "/d" make 4,000 bytes, which with the scratch directory's own path comes
    // close to or over Linux's limit of 4,096 for one path. So each level is made and opened
    // relative to its parent, with only the current one kept open.
    int at = open(source.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_EQ(mkdirat(at, "d", 0755), 0);
        int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
    }
    std::string bytes = digitizerNumber(1);
    int file = openat(at, "x.dig", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(file);
    close(at);
    BatchResult result = runBatch(dir, {"--format", "ilbm,png", "--index", source, target});
    EXPECT_EQ(result.exitStatus, 0);
    // 2,000 folders and TARGET itself make 2,001 pages.
    EXPECT_EQ(result.standardError, "quorbex-batch: index pages: 2,001 written, 0 removed, 0 left alone, 0 failed\n" +
                                        summaryLine(1, 0, 0, 0, 0, 0));
    // find walks any depth; everything but the three outputs is a page.
    std::FILE* sizes = popen(("find '" + target + "' -type f ! -name 'x.*' -printf '%s\\n'").c_str(), "r");
    ASSERT_NE(sizes, nullptr);
    long long total = 0;
    int pages = 0;
    // Each size read adds one page; the loop ends when fscanf finds no further number.
    for (long long size; std::fscanf(sizes, "%lld", &size) == 1; ++pages) total += size;
    pclose(sizes);
    EXPECT_EQ(pages, kLevels + 1);
    // 64 MiB are 67,108,864 bytes, so 2,001 pages may take about 33,500 bytes each on average.
    EXPECT_LT(total, 64ll << 20);
    at = open(target.c_str(), O_RDONLY | O_DIRECTORY);
    // A level that does not open leaves at negative, which ends the walk and fails the assertion
    // after it.
    for (int level = 0; level < kLevels && at >= 0; ++level) {
        int next = openat(at, "d", O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
    }
    ASSERT_GE(at, 0);
    std::string page(1 << 20, '\0');
    int deepest = openat(at, "index.html", O_RDONLY);
    // A failed read returns -1, which as a size would be enormous; it is raised to 0 and gives an
    // empty page.
    page.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(deepest, &page[0], page.size()))));
    close(deepest);
    close(at);
    std::size_t navStart = page.find("<nav");
    // Cut down to the navigation, so that links in the rest of the page do not count.
    std::string nav = page.substr(navStart, page.find("</nav>") - navStart);
    std::size_t links = 0;
    for (std::size_t found = nav.find("<a href"); found != std::string::npos; found = nav.find("<a href", found + 1)) {
        ++links;
    }
    EXPECT_EQ(links, 2u) << "the top and the parent";
    EXPECT_NE(nav.find("<a href=\"../index.html\">"), std::string::npos);
    EXPECT_EQ(std::system(("rm -rf '" + source + "'").c_str()), 0);
}

}  // namespace
