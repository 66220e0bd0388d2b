// The index pages written into small trees made here: where pages go, how
// names and labels read, what the run found beside the pictures, and the
// rules for writing over what lies there.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "index_pages.h"
#include "page_model.h"
#include "png_file.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// A whole PNG, grey, by the PNG library: the pages show only whole ones.
std::string wholePng(unsigned width = 320, unsigned height = 224) {
    // Widening the width to size_t first keeps the product out of 32-bit arithmetic. At the
    // default size it is 320 * 224 * 3 = 215040 bytes, all 0x80, so every pixel is the same mid
    // grey.
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3, 0x80);
    // The writer wants a descriptor, and a file in memory gives it one without leaving a stray
    // file in any tree under test.
    int file = memfd_create("png", MFD_CLOEXEC);
    std::string failure;
    EXPECT_TRUE(writeRgbPng(file, rgb.data(), width, height, failure)) << failure;
    // The offset the writer leaves behind is taken as the length of the PNG, so it must stand at
    // the end of the data. The pread below starts at byte 0 and does not depend on that offset.
    std::string bytes(static_cast<std::size_t>(lseek(file, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(file, &bytes[0], bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(file);
    return bytes;
}

// 72504 bytes, of which only the FORM at the start says anything. The tests expect such a file to
// count as a picture and to get its ILBM link.
const std::string kIlbm = "FORM" + std::string(72500, '\0');

// A block list of the given labels, each 16 bytes, a line feed among them
// written as CR LF.
std::string blockList(const std::vector<std::string>& labels, std::size_t count) {
    // The count in the header comes from the caller and not from the labels, so that a list can
    // announce more blocks than it holds, as the "cut" case does with 2 for one label.
    std::string bytes = "#" + std::to_string(count) + "\r\n";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        bytes += "@0:" + std::to_string(i) + "(320:1)0:0\r\n";
        // Only a line feed is widened; a CR goes out as it is. A 16-byte label with one LF thus
        // takes 17 bytes here, and one ending in CR LF is written as CR CR LF before its own line
        // end.
        for (char c : labels[i]) bytes += c == '\n' ? std::string("\r\n") : std::string(1, c);
        bytes += "\r\n";
    }
    return bytes;
}

// A file that cannot be opened reads as an empty string and raises no error, so a missing page
// shows up only in the checks made on its text.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Never opens a FIFO, which would wait for a writer.
std::string regularFileContent(const std::string& path) {
    // lstat looks at the name itself, so a link is answered with the fixed text even when it leads
    // to a regular file. Two calls on a link, a directory or a FIFO therefore compare equal, and
    // their survival has to be checked in some other way.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "(not a regular file)";
    return readWhole(path);
}

// The two files share a stem and count as one picture. The stem may begin with directories, as in
// "a/b/pic".
void writePicture(const ScratchDirectory& dir, const std::string& stem) {
    dir.writeFile(stem + ".png", wholePng());
    dir.writeFile(stem + ".lbm", kIlbm);
}

// The title is always "Archive", which is what the titles of pages further down are expected to
// begin with. A null stop means that nobody asks the run to end early.
IndexPagesResult writePages(const ScratchDirectory& dir, const volatile std::sig_atomic_t* stop = nullptr,
                            const RunListing& run = RunListing{}) {
    int target = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(target, 0) << dir.path();
    IndexPagesResult result = writeIndexPages(target, "Archive", run, stop);
    close(target);
    return result;
}

// No notes give an empty string, so a test can join failures and notes left alone and compare both
// with "" at once; a mismatch then prints the messages themselves.
std::string notesText(const std::vector<IndexPagesNote>& notes) {
    std::string text;
    for (const IndexPagesNote& note : notes) text += note.path + ": " + note.message + "\n";
    return text;
}

// The directory is put straight before "index.html", so it must be empty for the top or end in a
// slash. lstat counts whatever bears the name, a dangling link included.
bool hasPage(const ScratchDirectory& dir, const std::string& directory) {
    struct stat status;
    return lstat(dir.pathOf(directory + "index.html").c_str(), &status) == 0;
}

// Names of temporary pages anywhere below the directory.
std::vector<std::string> temporaryPages(const std::string& top) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // rfind from position 0 can match only at the start, which makes it a test for a prefix.
        // The process number and counter that follow the prefix do not matter.
        if (entry.path().filename().string().rfind(".quorbex-index-page.", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// The part of a page about one picture, from its <figure> to its end.
std::string figureOf(const std::string& page, const std::string& shownName) {
    // The name must be given as the page prints it, already escaped. The search finds the name
    // first and then goes back to the nearest <figure>, so the result cannot begin in an earlier
    // picture's figure. An empty result means that no picture is shown under that name.
    std::size_t name = page.find("<bdi class=\"name\">" + shownName + "</bdi>");
    if (name == std::string::npos) return "";
    std::size_t start = page.rfind("<figure>", name);
    return page.substr(start, page.find("</figure>", name) - start);
}

// writeIndexPages in a child process under limits, so that a hang or a crash
// ends there; the result comes back as lines on a pipe.
struct ChildRun {
    // Stays false when the pipe or the fork fails, and when the child is killed or ends with a
    // status other than 0.
    bool exited = false;
    std::size_t written = 0;
    std::string failures;   // as notesText gives them
    std::string leftAlone;
};

// Root reads everything, so a directory shut to the run is shut to another
// user; anyone else is shut out by the modes alone. Under fakeroot the
// switch fails and the modes hold all the same.
void becomeAnotherUserIfRoot() {
    const gid_t kNobody = 65534;
    // The order matters: groups first, then the group, the user last, because a process that has
    // given up root may no longer change its groups. When one of the first two calls fails, the
    // user is left as it was.
    if (geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(kNobody) == 0) {
        // With the groups already gone, going on as root would test nothing, so the child ends
        // with status 3 and the parent reports it.
        if (setuid(kNobody) != 0) _exit(3);
    }
}

// RLIM_INFINITY leaves a limit as it is. The child sends the page count, a line feed, the
// failures, a NUL and the notes left alone; the parent takes them apart again into a ChildRun.
ChildRun writePagesInChild(const ScratchDirectory& dir, rlim_t fileSize, rlim_t descriptors,
                           bool anotherUser = false) {
    int channel[2];
    if (pipe(channel) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return {};
    }
    if (child == 0) {
        close(channel[0]);
        // An unhandled SIGALRM kills the process, so a run that hangs ends after 30 seconds and
        // the parent sees a child that did not exit.
        alarm(30);
        // Writing past RLIMIT_FSIZE raises SIGXFSZ, which would kill the child. Ignored, it lets
        // the write fail with EFBIG, an error the code under test can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit size = {fileSize, fileSize};
        rlimit files = {descriptors, descriptors};
        if (fileSize != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(4);
        // The limit counts the descriptors already open too, such as the standard streams and the
        // pipe, so the run has somewhat fewer than the number given.
        if (descriptors != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(4);
        // The switch comes before TARGET is opened, so that the other user's rights decide about
        // that open as well as about everything below it.
        if (anotherUser) becomeAnotherUserIfRoot();
        int target = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        IndexPagesResult result = writeIndexPages(target, "", RunListing{}, nullptr);
        // The NUL is added as a single char, since a string literal "\0" would add nothing. It
        // marks where the failures end, which a line feed could not do, as each note ends in one.
        std::string report = std::to_string(result.pagesWritten) + "\n" + notesText(result.failures) + '\0' +
                             notesText(result.leftAlone);
        ssize_t ignored = write(channel[1], report.data(), report.size());
        (void)ignored;  // the parent sees a short report
        // Leaving by _exit keeps the child from going on with the parent's tests, from running
        // exit handlers and from flushing buffered output a second time.
        _exit(0);
    }
    // As long as the parent held the writing end, its own read would never see the end of the pipe
    // and the loop below would not finish.
    close(channel[1]);
    std::string report;
    char buffer[4096];
    // The pipe is drained before the child is waited for. The other way round, a report larger
    // than the pipe holds would block the child in write and the parent in waitpid.
    for (ssize_t count; (count = read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, count);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ChildRun run;
    run.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(run.exited) << "the child ended with status " << status;
    std::size_t lineEnd = report.find('\n');
    std::size_t split = report.find('\0');
    // A child that died early sent no whole report. The fields then keep their defaults, and the
    // failed expectation above tells why.
    if (lineEnd == std::string::npos || split == std::string::npos) return run;
    run.written = std::stoul(report.substr(0, lineEnd));
    // For the report "1\n\0x: y\n" the line feed is at 1 and the NUL at 2: the failures are the 2
    // - 1 - 1 = 0 bytes from 2 on, and the notes left alone begin at 3.
    run.failures = report.substr(lineEnd + 1, split - lineEnd - 1);
    run.leftAlone = report.substr(split + 1);
    return run;
}

// A salvaged picture as a salvage leaves it: the top opaque, the rest
// transparent, and its Warning line in the PNG.
void writeSalvaged(const ScratchDirectory& dir, const std::string& stem, const std::string& warning) {
    // All zero means every pixel starts out transparent; only the loop below makes some of them
    // opaque.
    std::vector<std::uint8_t> rgba(std::size_t{320} * 224 * 4, 0);
    // At 4 bytes a pixel, an eighth of the bytes is half of the pixels: 286720 / 8 = 35840, which
    // is the upper 112 rows of 320.
    for (std::size_t pixel = 0; pixel < rgba.size() / 8; ++pixel) {
        rgba[pixel * 4] = 0xC0;
        rgba[pixel * 4 + 3] = 0xFF;
    }
    const std::size_t slash = stem.rfind('/');
    // "a/b/unmarked" is split into the folder a/b and the name unmarked, because the picture is
    // placed through a descriptor of its directory. The folder must exist already.
    const std::string folder = slash == std::string::npos ? dir.path() : dir.pathOf(stem.substr(0, slash));
    int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string failure;
    // For a stem without a slash, npos + 1 wraps round to 0, so substr returns the whole stem.
    EXPECT_TRUE(placeRgbaPng(directory, stem.substr(slash + 1) + ".salvaged.png", rgba.data(), 320, 224,
                             {{"Warning", warning}}, failure))
        << failure;
    close(directory);
}

TEST(IndexPages, GoWhereThePicturesAreAndNowhereElse) {
    // A tree of its own for the links to lead to. If a run followed one of them, a page would turn
    // up here or "far" on a page of the tree under test.
    ScratchDirectory outside;
    writePicture(outside, "far");
    ScratchDirectory dir;
    writePicture(dir, "top");
    for (const char* directory : {"a/b", "a/c", "d/e/f", ".quorbex-batch-work.host.1.x/0/o"}) {
        dir.makeDirectory(directory);
    }
    writePicture(dir, "a/b/pic");
    dir.writeFile("a/b/small.png", wholePng(160, 112));  // not the picture's size: not a picture
    dir.writeFile("a/b/lonely.dbl", blockList({"NO PICTURE      "}, 1));
    writeSalvaged(dir, "a/b/unmarked", "");  // says nothing of a loss: no salvaged picture
    dir.writeFile("a/c/notes.txt", "no pictures here");
    dir.writeFile("d/e/f/only ilbm.lbm", kIlbm);
    // A full picture inside the working directory, so that only the directory's name can be the
    // reason for its having no page.
    writePicture(dir, ".quorbex-batch-work.host.1.x/0/o/p");
    // One link to a directory and one to a file, each leading to a real picture, since the two are
    // met in different ways during a walk.
    fs::create_directory_symlink(outside.path(), dir.pathOf("a/linked"));
    fs::create_symlink(outside.pathOf("far.png"), dir.pathOf("a/b/far.png"));

    IndexPagesResult result = writePages(dir);
    EXPECT_EQ(notesText(result.failures) + notesText(result.leftAlone), "");

    // What one directory must show: whether it has a page at all, and the pieces of text its page
    // must hold and must not hold.
    struct PageCase {
        const char* directory;
        bool page;
        std::vector<const char*> present;
        std::vector<const char*> absent;
        const char* why;
    };
    // Six rows expect a page, which is the number of pages written checked at the end. The three
    // pictures are top, a/b/pic and only ilbm; a .png with its .lbm counts once, and an .lbm alone
    // counts too.
    const PageCase kCases[] = {
        {"", true, {"href=\"a/index.html\"", "href=\"d/index.html\"", "src=\"top.png\""},
         {"../index.html", ".quorbex-batch-work"}, "TARGET's page links its subdirectories and never above itself"},
        {"a/", true, {"href=\"b/index.html\"", "href=\"../index.html\""}, {"c/index.html", "linked"},
         "a directory with pictures below it, none of its own"},
        {"a/b/", true, {"src=\"pic.png\"", "href=\"pic.lbm\"", "href=\"../../index.html\""},
         {"small", "lonely", "far", "unmarked"}, "whole pictures of the right size only, no link followed"},
        {"a/c/", false, {}, {}, "no pictures in it or below it"},
        {"d/", true, {"href=\"e/index.html\""}, {}, "a chain of directories down to a picture"},
        {"d/e/", true, {"href=\"f/index.html\""}, {}, "a chain of directories down to a picture"},
        {"d/e/f/", true, {"href=\"only%20ilbm.lbm\"", "No PNG"}, {"<img"}, "a picture without its PNG"},
        {".quorbex-batch-work.host.1.x/0/o/", false, {}, {}, "a batch's working directory is never entered"},
    };
    for (const PageCase& row : kCases) {
        SCOPED_TRACE(std::string(row.directory) + ": " + row.why);
        // An assertion and not an expectation, since the checks below read the page and would only
        // add noise if it were missing.
        ASSERT_EQ(hasPage(dir, row.directory), row.page);
        if (!row.page) continue;
        const std::string page = readWhole(dir.pathOf(std::string(row.directory) + "index.html"));
        // Finding the marker at position 0 is what matters: a page that merely contains it is
        // treated as the user's, as a later test shows.
        EXPECT_EQ(page.rfind(kIndexPageMarker, 0), 0u) << "the page does not begin with the marker";
        for (const char* text : row.present) EXPECT_NE(page.find(text), std::string::npos) << text;
        for (const char* text : row.absent) EXPECT_EQ(page.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(outside.exists("index.html")) << "a page was written through the link";
    EXPECT_FALSE(dir.exists(".quorbex-batch-work.host.1.x/index.html"));
    EXPECT_EQ(result.pagesWritten, 6u);
    EXPECT_EQ(result.pictures, 3u);
}

TEST(IndexPages, NamesAreShownEscapedAndLinkedByteForByte) {
    // One name in its three forms: as visible text, as a link and as an alt text, the last two
    // without the file's extension.
    struct NameCase {
        std::string name;
        std::string shown;
        std::string link;
        std::string alt;
        const char* why;
    };
    // Where a byte is no valid character, the visible text shows its hex value in a span, while
    // the alt text gets U+FFFD, since an attribute can hold no markup. The link always carries the
    // real bytes: 0xFF becomes %FF, and the percent sign of "%41" becomes %25, giving %2541, so
    // that a browser does not turn it into "A".
    const NameCase kCases[] = {
        {"a&b", "a&amp;b", "a%26b", "a&amp;b", "an ampersand"},
        {"<i>x", "&lt;i&gt;x", "%3Ci%3Ex", "&lt;i&gt;x", "a tag is text"},
        {"say \"hi\" 'x'", "say &quot;hi&quot; &#39;x&#39;", "say%20%22hi%22%20%27x%27",
         "say &quot;hi&quot; &#39;x&#39;", "quotes cannot end an attribute"},
        {"q?#%41", "q?#%41", "q%3F%23%2541", "q?#%41", "a query, a fragment and an escape are parts of the name"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf%C3%A9%20%F0%9F%98%80",
         "caf\xC3\xA9 \xF0\x9F\x98\x80", "UTF-8 of two and four bytes stands as it is"},
        {"bad\xFF", "bad<span class=\"byte\">FF</span>", "bad%FF", "bad\xEF\xBF\xBD", "a byte that is no UTF-8"},
        {"over\xC0\xAF", "over<span class=\"byte\">C0</span><span class=\"byte\">AF</span>", "over%C0%AF",
         "over\xEF\xBF\xBD\xEF\xBF\xBD", "an overlong form is no character"},
        {"sur\xED\xA0\x80",
         "sur<span class=\"byte\">ED</span><span class=\"byte\">A0</span><span class=\"byte\">80</span>",
         "sur%ED%A0%80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a surrogate is no character"},
        {"nel\xC2\x85", "nel<span class=\"byte\">C2</span><span class=\"byte\">85</span>", "nel%C2%85",
         "nel\xEF\xBF\xBD\xEF\xBF\xBD", "a C1 control may not stand in a page"},
        {"non\xEF\xB7\x90", "non<span class=\"byte\">EF</span><span class=\"byte\">B7</span><span class=\"byte\">90</span>",
         "non%EF%B7%90", "non\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a noncharacter may not stand in a page"},
        {"cut\xE6\x97", "cut<span class=\"byte\">E6</span><span class=\"byte\">97</span>", "cut%E6%97",
         "cut\xEF\xBF\xBD\xEF\xBF\xBD", "a character cut short at the end of the name"},
        {"tab\tend", "tab<span class=\"byte\">09</span>end", "tab%09end", "tab\xEF\xBF\xBD" "end", "a control byte"},
    };
    ScratchDirectory dir;
    for (const NameCase& row : kCases) writePicture(dir, row.name);
    // A directory's name passes through other places than a picture's: the link on the page above,
    // and the title and heading of its own page.
    dir.makeDirectory("d&<\xFF");
    writePicture(dir, "d&<\xFF/inner");
    IndexPagesResult result = writePages(dir);
    ASSERT_EQ(notesText(result.failures), "");
    const std::string page = readWhole(dir.pathOf("index.html"));
    for (const NameCase& row : kCases) {
        SCOPED_TRACE(row.why);
        const std::string figure = figureOf(page, row.shown);
        ASSERT_NE(figure, "") << "no picture shown as " << row.shown;
        EXPECT_NE(figure.find("<img src=\"" + row.link + ".png\""), std::string::npos) << figure;
        EXPECT_NE(figure.find("alt=\"" + row.alt + "\""), std::string::npos) << figure;
        EXPECT_NE(figure.find("<a href=\"" + row.link + ".lbm\">ILBM</a>"), std::string::npos) << figure;
    }
    EXPECT_NE(page.find("<a href=\"d%26%3C%FF/index.html\"><bdi>d&amp;&lt;<span class=\"byte\">FF</span></bdi></a>"),
              std::string::npos)
        << "the folder's link";
    const std::string inner = readWhole(dir.pathOf("d&<\xFF/index.html"));
    // A title holds only text, so the bad byte is U+FFFD here, while the heading below shows it in
    // a span. The title also carries the path from the top, the heading only the last name.
    EXPECT_NE(inner.find("<title>Archive/d&amp;&lt;\xEF\xBF\xBD</title>"), std::string::npos)
        << "the title holds no markup";
    EXPECT_NE(inner.find("<h1><bdi>d&amp;&lt;<span class=\"byte\">FF</span></bdi></h1>"), std::string::npos);
}

TEST(IndexPages, LabelsShowEveryByteOfTheBlockList) {
    std::vector<std::string> many;
    // "BLOCK ", two digits and eight spaces make the 16 bytes a label needs; the leading zero
    // keeps the length the same below 10.
    for (int i = 0; i < 70; ++i) many.push_back("BLOCK " + std::string(i < 10 ? "0" : "") + std::to_string(i) + "        ");
    // The count is the text expected behind the block list's link; empty, it means that no count
    // may stand there.
    struct LabelCase {
        std::string stem;
        std::string blockList;
        std::vector<std::string> shown;
        const char* count;
        const char* why;
    };
    // The label in "bytes" gives its length of 16, because a plain literal would end at the NUL.
    // In "cut" the header announces two blocks, but the second label breaks off after "HALF": only
    // the whole one is shown, and the count is still the announced 2.
    const LabelCase kCases[] = {
        {"plain", blockList({"FACE            ", "  two  spaces   "}, 2), {"FACE            ", "  two  spaces   "},
         "(2 blocks)", "spaces are kept"},
        {"bytes", blockList({std::string("<&>\"\x00\x1A\x7F\xE9 1234567", 16)}, 1),
         {"&lt;&amp;&gt;&quot;<span class=\"byte\">00</span><span class=\"byte\">1A</span>"
          "<span class=\"byte\">7F</span>"
          "<span class=\"byte\">E9</span> 1234567"},
         "(1 block)", "markup escaped, NUL, SUB, DEL and a byte of no UTF-8 made visible"},
        {"line ends", blockList({"LF\nINSIDE       ", "ENDS IN CR     \r", "CR THEN LF    \r\n"}, 3),
         {"LF<span class=\"byte\">0A</span>INSIDE       ", "ENDS IN CR     <span class=\"byte\">0D</span>",
          "CR THEN LF    <span class=\"byte\">0D</span><span class=\"byte\">0A</span>"},
         "(3 blocks)", "a line feed written as CR LF, a CR before the line end, both"},
        {"many", blockList(many, 70), std::vector<std::string>(many.begin(), many.begin() + 64), "(70 blocks)",
         "only the first 64 labels"},
        {"cut", blockList({"WHOLE           "}, 2) + "@0:1(320:1)0:0\r\nHALF", {"WHOLE           "}, "(2 blocks)",
         "a block list cut short"},
        {"not one", "this is no block list\r\n", {}, "", "a file that is no block list: no count"},
    };
    ScratchDirectory dir;
    for (const LabelCase& row : kCases) {
        writePicture(dir, row.stem);
        dir.writeFile(row.stem + ".dbl", row.blockList);
    }
    ASSERT_EQ(notesText(writePages(dir).failures), "");
    const std::string page = readWhole(dir.pathOf("index.html"));
    for (const LabelCase& row : kCases) {
        SCOPED_TRACE(row.stem + ": " + row.why);
        const std::string figure = figureOf(page, row.stem);
        ASSERT_NE(figure, "");
        std::vector<std::string> shown;
        std::size_t list = figure.find("<ol class=\"labels\"");
        std::size_t listEnd = figure.find("</ol>");
        // Without a list, both positions are npos; find then returns npos, which is not below
        // npos, and nothing is collected. With a list, the loop ends when the next <li> is missing
        // or lies behind </ol>.
        for (std::size_t at = list; (at = figure.find("<li>", at)) < listEnd;) {
            at += std::strlen("<li>");
            shown.push_back(figure.substr(at, figure.find("</li>", at) - at));
        }
        EXPECT_EQ(shown, row.shown);
        // The line feed right after the count is part of the search. For "plain" it looks for
        // "block list</a> (2 blocks)" and for "not one" for "block list</a>", each with the line
        // ending there, so an unexpected count is noticed.
        EXPECT_NE(figure.find(std::string("block list</a>") + (*row.count ? " " : "") + row.count + "\n"),
                  std::string::npos)
            << figure;
        // Labels are missing in just these two cases: 70 - 64 = 6 in "many" and 2 - 1 = 1 in
        // "cut". Everywhere else the page must not claim that there are more.
        bool more = row.stem == "many" || row.stem == "cut";
        EXPECT_EQ(figure.find(" more block") != std::string::npos, more) << figure;
    }
}

// Device and inode number together name a directory whatever path or descriptor it was reached by;
// an inode number alone may occur again on another file system.
struct Identity {
    dev_t device;
    ino_t inode;
};

Identity identityOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {status.st_dev, status.st_ino};
}

// The texts the run's side hands over, by file number.
const std::vector<std::string> kFileBytes = {
    "Disk 1\r\n\x9A" "rlaub \xC9\xCD\xBB\r\n\x1A",  // code page 437
    "Notizen: \xC3\x9Crlaub\n",                   // UTF-8
    std::string("\x7F" "ELF\x02\x01\x01\0\0", 9),    // no text
    std::string(kLongestShownText, 'x'),               // text to its last byte
    std::string(kLongestShownText + 1, 'x'),           // a byte too long
};

TEST(IndexPages, WhatTheRunFoundIsListedBesideThePictures) {
    ScratchDirectory dir;
    // The names are made to tell orders apart. By bytes, SCAN10 would come before SCAN2 and scan3
    // after both; the page must show SCAN2, scan3, SCAN10, with numbers compared as numbers and
    // case ignored.
    for (const char* stem : {"SCAN10", "\xC3\x9Crlaub", "scan3", "SCAN2"}) writePicture(dir, stem);
    writeSalvaged(dir, "damaged", "Salvaged: the file ends at byte 90000, in block 2 of 6; 41 % of the picture painted");
    // The block list of a salvaged picture shares the stem "damaged.salvaged" and must appear
    // beside that picture.
    dir.writeFile("damaged.salvaged.dbl", blockList({"HALF A FACE     "}, 1));
    dir.makeDirectory("notes");
    // Neither directory holds a picture. The run has an entry for notes/ and none for this one, so
    // only notes/ may get a page.
    dir.makeDirectory("nothing here");
    const Identity top = identityOf(dir.path());
    const Identity notes = identityOf(dir.pathOf("notes"));
    // The entries are out of order on purpose, since the page has to sort them. SCAN2.DIG and
    // damaged.DIG name stems whose pictures lie in the tree, so they are not listed as not
    // converted, which leaves 2 of the 4. The skipped link counts among the 6 other files.
    const std::vector<RunEntry> topEntries = {
        {"cut.DIG", RunFate::Failed, "'cut.DIG' is truncated.", "", 0},
        {"Conflict.DIG", RunFate::Failed, "Color palette error.", "", 0},
        {"locked/", RunFate::Failed, "cannot be read: Permission denied", "", 0},
        {"SCAN2.DIG", RunFate::NotConverted, "", "SCAN2", 0},
        {"damaged.DIG", RunFate::NotConverted, "", "damaged", 0},
        {"other share10.DIG", RunFate::NotConverted, "", "other share10", 0},
        {"other share9.DIG", RunFate::NotConverted, "", "other share9", 0},
        {"X.DIG", RunFate::Clashing, "gives the same name as X.BAK; neither is converted", "", 0},
        {"X.BAK", RunFate::Clashing, "gives the same name as X.DIG; neither is converted", "", 0},
        {"README.TXT", RunFate::OtherFile, "", "", 0},
        {"LIESMICH.TXT", RunFate::OtherFile, "", "", 1},
        {"data.bin", RunFate::OtherFile, "", "", 2},
        {"exact.txt", RunFate::OtherFile, "", "", 3},
        {"big.txt", RunFate::OtherFile, "", "", 4},
        {"link", RunFate::Skipped, "a symbolic link", "", 0},
    };
    std::vector<std::size_t> asked;
    RunListing run;
    // The directory is asked for by its status and not by a path, hence the comparison of device
    // and inode. Each return must have the same type for the lambda to compile, so the other two
    // spell out the vector.
    run.entriesOf = [&](const struct stat& directory) {
        if (directory.st_dev == top.device && directory.st_ino == top.inode) return topEntries;
        if (directory.st_dev == notes.device && directory.st_ino == notes.inode) {
            return std::vector<RunEntry>{{"read me", RunFate::OtherFile, "", "", 1}};
        }
        return std::vector<RunEntry>{};
    };
    // The file number is an index into kFileBytes. Asking for one byte past the bound tells a text
    // of just the longest length from a longer one without reading the rest of a big file.
    run.readFile = [&](std::size_t file, std::size_t most, std::string& bytes) {
        EXPECT_EQ(most, kLongestShownText + 1) << "one byte past the bound";
        asked.push_back(file);
        bytes = kFileBytes[file].substr(0, most);
        return true;
    };
    IndexPagesResult result = writePages(dir, nullptr, run);
    EXPECT_EQ(notesText(result.failures) + notesText(result.leftAlone), "");
    EXPECT_EQ(result.pagesWritten, 2u) << "TARGET and notes/, not the directory that lists nothing";
    // The salvaged picture is counted here together with the four others, while the page counts it
    // apart.
    EXPECT_EQ(result.pictures, 5u);
    // The first 1 is "read me" in notes/, the rest are TARGET's files in the order of the entries
    // and not in the sorted order of the page. The link has file number 0 as well, but is not
    // read.
    EXPECT_EQ(asked, (std::vector<std::size_t>{1, 0, 1, 2, 3, 4})) << "only the other files, notes/ before TARGET";

    // README.TXT is not valid UTF-8 and is read as code page 437: 0x9A becomes a capital U with
    // umlaut, the next line becomes box-drawing characters, and each CR LF becomes a line feed.
    // LIESMICH.TXT is valid UTF-8 and keeps its bytes.
    const std::string page = readWhole(dir.pathOf("index.html"));
    // The parts in the order the page must show them.
    const std::vector<std::string> kInOrder = {
        "<p class=\"counts\">4 pictures \xC2\xB7 1 salvaged \xC2\xB7 3 failed \xC2\xB7 2 not converted \xC2\xB7 "
        "2 clashing \xC2\xB7 6 other files</p>",
        "<a href=\"notes/index.html\"><bdi>notes</bdi></a> (1 other file)</li>",
        "<bdi class=\"name\">SCAN2</bdi>",
        "<bdi class=\"name\">scan3</bdi>",
        "<bdi class=\"name\">SCAN10</bdi>",
        "<bdi class=\"name\">\xC3\x9Crlaub</bdi>",
        "<img src=\"damaged.salvaged.png\"",
        "<strong class=\"mark\">Salvaged</strong>\n<p class=\"warning\">Salvaged: the file ends at byte 90000, in "
        "block 2 of 6; 41 % of the picture painted</p>",
        "<a href=\"damaged.salvaged.dbl\">block list</a> (1 block)",
        "<li>HALF A FACE     </li>",
        "<bdi class=\"name\">Conflict.DIG</bdi>: <span class=\"reason\">Color palette error.</span>",
        "<bdi class=\"name\">cut.DIG</bdi>: <span class=\"reason\">&#39;cut.DIG&#39; is truncated.</span>",
        "<bdi class=\"name\">locked/</bdi>: <span class=\"reason\">cannot be read: Permission denied</span>",
        "<li><bdi class=\"name\">other share9.DIG</bdi></li>",
        "<li><bdi class=\"name\">other share10.DIG</bdi></li>",
        "<bdi class=\"name\">X.BAK</bdi>: <span class=\"reason\">gives the same name as X.DIG",
        "<bdi class=\"name\">X.DIG</bdi>: <span class=\"reason\">gives the same name as X.BAK",
        "<li><bdi class=\"name\">big.txt</bdi></li>",
        "<li><bdi class=\"name\">data.bin</bdi></li>",
        "<li><bdi class=\"name\">exact.txt</bdi>\n<pre class=\"text\">\nxxxx",
        "<li><bdi class=\"name\">LIESMICH.TXT</bdi>\n<pre class=\"text\">\nNotizen: \xC3\x9Crlaub\n</pre>",
        "<li><bdi class=\"name\">link</bdi> (a symbolic link, skipped)</li>",
        "<li><bdi class=\"name\">README.TXT</bdi>\n<pre class=\"text\">\nDisk 1\n\xC3\x9Crlaub "
        "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n</pre>",
    };
    // Each search begins behind the previous match, so a part that is on the page but too early
    // fails just like a missing one. That is how the order is checked.
    std::size_t at = 0;
    for (const std::string& part : kInOrder) {
        std::size_t found = page.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of its place: " << part << "\n" << page;
        at = found + part.size();
    }
    const char* const kAbsent[] = {"SCAN2.DIG", "damaged.DIG", "nothing here", ".salvaged\"></bdi>"};
    for (const char* part : kAbsent) EXPECT_EQ(page.find(part), std::string::npos) << part;
    EXPECT_EQ(std::count(page.begin(), page.end(), '\x1A'), 0) << "the end-of-file mark is dropped";
    const std::string notesPage = readWhole(dir.pathOf("notes/index.html"));
    EXPECT_NE(notesPage.find("<p class=\"counts\">1 other file</p>"), std::string::npos) << notesPage;
    EXPECT_FALSE(dir.exists("nothing here/index.html"));
}

// Only the listed bytes of a file make a text; anything more, or one
// control byte, and it is listed by its name alone.
TEST(IndexPages, ATextIsShortAndHoldsNoControlBytes) {
    struct TextCase {
        std::string bytes;
        bool text;
        const char* why;
    };
    // A text may hold one 0x1A, and only as its last byte. "mid\x1A" and "dle" are two literals
    // because the d would otherwise be read as a further hex digit. The NUL case gives its length
    // of 10, since the literal alone would stop after three letters.
    const TextCase kCases[] = {
        {"Disk 1\r\n\tside A\f\r\n", true, "TAB, CR, LF and FF are layout"},
        {"ends in the DOS mark\x1A", true, "0x1A as the last byte"},
        {"\x80\x9A\xB0\xFF", true, "bytes above 0x7F belong to the letters of a code page"},
        {std::string(kLongestShownText, 'x'), true, "4 KiB to the byte"},
        {std::string(kLongestShownText + 1, 'x'), false, "a byte more"},
        {"", false, "an empty file shows nothing"},
        {std::string("NUL\0inside", 10), false, "a NUL"},
        {"mid\x1A" "dle", false, "0x1A before the end"},
        {"twice\x1A\x1A", false, "0x1A twice at the end"},
        {"escape \x1B[31m", false, "an escape"},
        {"delete\x7F", false, "DEL is a control byte too"},
        {"bell\x07", false, "a bell"},
    };
    for (const TextCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(isShownText(row.bytes), row.text);
    }
}

// What lies at a directory's index.html that the batch did not make.
enum class Occupant { usersPage, pageQuotingTheMarker, link, directory, fifo };

TEST(IndexPages, APageTheBatchDidNotMakeIsLeftAloneAndReported) {
    struct OccupantCase {
        Occupant occupant;
        const char* why;
    };
    const OccupantCase kCases[] = {
        {Occupant::usersPage, "the user's own page, in place"},
        {Occupant::pageQuotingTheMarker, "the marker counts only where a page begins"},
        {Occupant::link, "a link, whose target must not be written either"},
        {Occupant::directory, "a directory"},
        {Occupant::fifo, "a FIFO, never opened"},
    };
    // Every kind of occupant gets new trees, so nothing left by one case can influence the next.
    for (const OccupantCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory outside;
        const std::string users = "<!DOCTYPE html>\n<p>Mine.</p>\n";
        outside.writeFile("mine.html", users);
        ScratchDirectory dir;
        // In "with", pictures: the page is wanted there; "without" has none, so
        // that only the batch's own page could be removed.
        for (const char* sub : {"with", "without"}) {
            dir.makeDirectory(sub);
            const std::string page = dir.pathOf(std::string(sub) + "/index.html");
            switch (row.occupant) {
                case Occupant::usersPage: dir.writeFile(std::string(sub) + "/index.html", users); break;
                case Occupant::pageQuotingTheMarker:
                    // The whole marker is there, but behind another line. A search anywhere in the
                    // page would take it for the batch's own and write over it.
                    dir.writeFile(std::string(sub) + "/index.html",
                                  "<!-- copied -->\n" + std::string(kIndexPageMarker));
                    break;
                case Occupant::link: fs::create_symlink(outside.pathOf("mine.html"), page); break;
                // The directory inside makes it possible to see afterwards that index.html was
                // kept with what it held.
                case Occupant::directory: dir.makeDirectory(std::string(sub) + "/index.html/x"); break;
                case Occupant::fifo: ASSERT_EQ(mkfifo(page.c_str(), 0644), 0); break;
            }
        }
        // The picture comes after the occupant and only in "with", so that in "without" nothing
        // but a removal could touch the occupant.
        writePicture(dir, "with/pic");
        // Tells something only for the two regular pages; for the other occupants it is the fixed
        // text, and the checks in the loop below cover them.
        const std::string before = regularFileContent(dir.pathOf("with/index.html"));

        // In a child: an open of a FIFO waits for a writer, and the child's alarm ends that.
        ChildRun run = writePagesInChild(dir, RLIM_INFINITY, RLIM_INFINITY);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.failures, "");
        EXPECT_EQ(run.leftAlone.rfind("with/index.html: ", 0), 0u) << run.leftAlone;
        EXPECT_EQ(std::count(run.leftAlone.begin(), run.leftAlone.end(), '\n'), 1)
            << "only where a page is wanted is it reported";
        for (const char* sub : {"with", "without"}) {
            struct stat status;
            const std::string page = dir.pathOf(std::string(sub) + "/index.html");
            // lstat and not stat, so that for a link the link itself must still be there; its
            // target existing would prove nothing.
            ASSERT_EQ(lstat(page.c_str(), &status), 0) << sub << "/index.html was removed";
            if (row.occupant == Occupant::link) {
                EXPECT_EQ(fs::read_symlink(page), outside.pathOf("mine.html"));
            }
            if (row.occupant == Occupant::directory) {
                EXPECT_TRUE(dir.exists(std::string(sub) + "/index.html/x"));
            }
        }
        EXPECT_EQ(regularFileContent(dir.pathOf("with/index.html")), before);
        // Had the page been written through the link, the user's file in the other tree would have
        // changed while the link stayed as it was.
        EXPECT_EQ(outside.readFile("mine.html"), users);
        EXPECT_NE(dir.readFile("index.html").find("href=\"with/index.html\""), std::string::npos)
            << "TARGET's page still leads to the directory";
        EXPECT_EQ(temporaryPages(dir.path()), std::vector<std::string>{});
    }
}

TEST(IndexPages, APageIsRenamedIntoPlaceNeverWrittenThere) {
    ScratchDirectory dir;
    writePicture(dir, "first");
    // One descriptor of TARGET for both runs, as a caller may keep it.
    int target = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(writeIndexPages(target, "", RunListing{}, nullptr).pagesWritten, 1u);
    // Kept to be compared with what the open descriptor still reads after the second run.
    const std::string oldPage = dir.readFile("index.html");
    // A reader that has the old page open keeps reading the old page.
    int reader = open(dir.pathOf("index.html").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat oldStatus;
    ASSERT_EQ(fstat(reader, &oldStatus), 0);
    // What a batch that died while writing a page leaves behind.
    dir.writeFile(".quorbex-index-page.999999.0", "<!DOCTYPE html>\n<p>half");

    // A second picture makes the new page differ from the old one, so that reading the old text
    // afterwards means something.
    writePicture(dir, "second");
    IndexPagesResult result = writeIndexPages(target, "", RunListing{}, nullptr);
    close(target);
    ASSERT_EQ(notesText(result.failures), "");
    // The buffer is a byte longer than the old page. If the file had grown in place, the read
    // would return more than the old length and the comparison would fail.
    std::string stillThere(oldPage.size() + 1, '\0');
    stillThere.resize(static_cast<std::size_t>(pread(reader, &stillThere[0], stillThere.size(), 0)));
    close(reader);
    EXPECT_EQ(stillThere, oldPage) << "the old page was written over in place";
    struct stat newStatus;
    ASSERT_EQ(stat(dir.pathOf("index.html").c_str(), &newStatus), 0);
    // The reader held the old file open while the new page was made, so its inode number could not
    // be given out again, and a different number proves a new file.
    EXPECT_NE(newStatus.st_ino, oldStatus.st_ino);
    EXPECT_NE(dir.readFile("index.html").find("src=\"second.png\""), std::string::npos);
    // Covers the half-written page planted above as well: a later run clears away what a dead one
    // left.
    EXPECT_EQ(temporaryPages(dir.path()), std::vector<std::string>{});
}

TEST(IndexPages, PagesOfDirectoriesThatLostTheirPicturesGo) {
    ScratchDirectory dir;
    dir.makeDirectory("a/b");
    dir.makeDirectory("mine");
    writePicture(dir, "a/b/pic");
    writePicture(dir, "mine/pic");
    // The user's own page lies where a page is wanted, so the first run may neither replace it
    // nor, once the pictures are gone, remove it.
    dir.writeFile("mine/index.html", "<p>Mine.</p>\n");
    // The three are TARGET, a/ and a/b/; mine/ has a picture but keeps the user's page and is not
    // counted.
    ASSERT_EQ(writePages(dir).pagesWritten, 3u);
    ASSERT_TRUE(hasPage(dir, "a/b/"));

    for (const char* gone : {"a/b/pic.png", "a/b/pic.lbm", "mine/pic.png", "mine/pic.lbm"}) {
        fs::remove(dir.pathOf(gone));
    }
    IndexPagesResult result = writePages(dir);
    EXPECT_EQ(notesText(result.failures) + notesText(result.leftAlone), "");
    // The page of a/b/ goes because its picture is gone, and that of a/ because nothing is left
    // below it to link to.
    EXPECT_EQ(result.pagesRemoved, 2u);
    EXPECT_FALSE(hasPage(dir, "a/b/"));
    EXPECT_FALSE(hasPage(dir, "a/"));
    EXPECT_EQ(dir.readFile("mine/index.html"), "<p>Mine.</p>\n") << "only the batch's own pages are removed";
    const std::string top = dir.readFile("index.html");
    EXPECT_EQ(top.find("a/index.html"), std::string::npos) << top;
    EXPECT_EQ(top.find("class=\"counts\""), std::string::npos) << "TARGET's page stays, with nothing to count";
    EXPECT_NE(top.find("</h1>"), std::string::npos) << top;
}

TEST(IndexPages, ADirectoryThatCanNotBeReadKeepsItsPageAndItsLink) {
    struct UnreadCase {
        mode_t mode;
        const char* failure;
        const char* why;
    };
    // Mode 0644 lets a directory be read but not searched, so its names are seen while looking at
    // any of them fails. Mode 0300 has no read permission for anyone, so even opening it for
    // reading fails. Either must hold for the owner too, for runs that are not started by root.
    const UnreadCase kCases[] = {
        {0644, "shut/: cannot be listed: ", "listed, but what it holds can not be looked at"},
        {0300, "shut/: Permission denied; not entered", "not even opened"},
    };
    for (const UnreadCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        dir.makeDirectory("shut/deeper");
        writePicture(dir, "shut/pic");
        writePicture(dir, "shut/deeper/pic");
        // Written while everything is still open: TARGET, shut/ and shut/deeper/. The old page of
        // shut/ is what the second run must not touch.
        ASSERT_EQ(writePages(dir).pagesWritten, 3u);
        const std::string before = dir.readFile("shut/index.html");
        // TARGET itself stays open to the other user, who writes its page.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.pathOf("shut").c_str(), row.mode), 0);
        ChildRun run = writePagesInChild(dir, RLIM_INFINITY, RLIM_INFINITY, true);
        // Opened again before the checks, which read a page inside it.
        chmod(dir.pathOf("shut").c_str(), 0755);
        EXPECT_EQ(run.failures.rfind(row.failure, 0), 0u) << run.failures;
        // Only TARGET's page is written again; neither shut/ nor the directory below it is.
        EXPECT_EQ(run.written, 1u);
        EXPECT_EQ(dir.readFile("shut/index.html"), before) << "a page written from what could not be read";
        const std::string top = dir.readFile("index.html");
        EXPECT_NE(top.find("<a href=\"shut/index.html\"><bdi>shut</bdi></a> (could not be read)"), std::string::npos)
            << top;
    }
}

TEST(IndexPages, AFailedWriteLeavesTheOldPageWhole) {
    ScratchDirectory dir;
    writePicture(dir, "pic");
    ASSERT_EQ(writePages(dir).pagesWritten, 1u);
    const std::string oldPage = dir.readFile("index.html");
    // Makes the page due to be written differ from the old one. Otherwise a page wrongly replaced
    // would look just like one left alone.
    writePicture(dir, "another");
    // A page is longer than this; the write fails part-way with EFBIG.
    ChildRun run = writePagesInChild(dir, 1024, RLIM_INFINITY);
    EXPECT_EQ(run.written, 0u);
    EXPECT_EQ(run.failures.rfind("index.html: cannot be written: ", 0), 0u) << run.failures;
    EXPECT_EQ(dir.readFile("index.html"), oldPage);
    // The part that was written before the failure must be gone as well, not only absent from
    // index.html.
    EXPECT_EQ(temporaryPages(dir.path()), std::vector<std::string>{});
}

TEST(IndexPages, AnyDepthTakesABoundedNumberOfDescriptors) {
    ScratchDirectory dir;
    std::string deepest;
    const int kDepth = 100;
    // 100 levels of "d/" make a path of 200 bytes, short enough for the test to open the deepest
    // page by its path.
    for (int level = 0; level < kDepth; ++level) deepest += "d/";
    dir.makeDirectory(deepest);
    writePicture(dir, deepest + "pic");
    // Far fewer descriptors than levels: a walk holding one per level fails.
    ChildRun run = writePagesInChild(dir, RLIM_INFINITY, 40);
    EXPECT_EQ(run.failures, "");
    // One page for each of the 100 levels and one for TARGET: 101.
    EXPECT_EQ(run.written, static_cast<std::size_t>(kDepth + 1));
    const std::string page = readWhole(dir.pathOf(deepest + "index.html"));
    EXPECT_NE(page.find("src=\"pic.png\""), std::string::npos);
    // A level in the middle must link to the next one, so that the chain of pages leads down to
    // the picture.
    EXPECT_NE(readWhole(dir.pathOf("d/d/d/index.html")).find("href=\"d/index.html\""), std::string::npos);
}

TEST(IndexPages, FifosBesideAPictureAreNeverOpened) {
    ScratchDirectory dir;
    // The one regular file here, so there is a picture to show even though nothing beside it can
    // be read.
    dir.writeFile("pic.lbm", kIlbm);
    // The first two stand where the picture's PNG and block list would be; the third has the name
    // of a picture of its own.
    for (const char* fifo : {"pic.png", "pic.dbl", "other.lbm"}) ASSERT_EQ(mkfifo(dir.pathOf(fifo).c_str(), 0644), 0);
    // An open of a FIFO for reading waits for a writer: the child's alarm would end it.
    ChildRun run = writePagesInChild(dir, RLIM_INFINITY, RLIM_INFINITY);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.failures, "");
    const std::string figure = figureOf(readWhole(dir.pathOf("index.html")), "pic");
    EXPECT_NE(figure.find("No PNG"), std::string::npos) << figure;
    // The page must not link the FIFO either, since a browser opening it would wait just the same.
    EXPECT_EQ(figure.find("pic.png"), std::string::npos) << figure;
    EXPECT_EQ(figure.find("block list"), std::string::npos) << figure;
    EXPECT_EQ(readWhole(dir.pathOf("index.html")).find("other"), std::string::npos);
}

// The lock is a private directory of the user's: held, it keeps the user's
// next batch out until released, and it leaves nothing in TARGET. A flock on
// TARGET, which any reader can take, does not count.
TEST(IndexPages, ThePagesLockIsTheUsersOwnAndLeavesNothing) {
    ScratchDirectory dir;
    int target = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    // A second open and not a dup: flock belongs to the open file, so this lock really stands
    // against any flock tried through target.
    int reader = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_EX), 0);
    int first = -1;
    int second = -1;
    std::string why;
    ASSERT_EQ(tryLockIndexPages(target, first, why), PagesLock::Taken) << why;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Exactly one name, which is the lock's. The name is read from the directory, not written into
    // the test, and is used again below.
    ASSERT_EQ(names.size(), 1u);
    struct stat status;
    ASSERT_EQ(stat(dir.pathOf(names[0]).c_str(), &status), 0);
    // No rights for group or others, so no other user can enter the lock's directory.
    EXPECT_EQ(status.st_mode & 0777, 0700u) << names[0];
    // The second try comes from the same process through the same descriptor and must still find
    // the lock held.
    EXPECT_EQ(tryLockIndexPages(target, second, why), PagesLock::Busy);
    unlockIndexPages(target, first);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    ASSERT_EQ(tryLockIndexPages(target, second, why), PagesLock::Taken) << why;
    unlockIndexPages(target, second);

    SCOPED_TRACE("the lock's name taken by another user");
    // Relies on the lock having the same name each time; under another name the directory made
    // here would not be in the way.
    ASSERT_EQ(mkdir(dir.pathOf(names[0]).c_str(), 0700), 0);
    // The owner becomes the next user number. Giving a directory away takes root's rights or
    // fakeroot, and without them the test fails here.
    ASSERT_EQ(chown(dir.pathOf(names[0]).c_str(), geteuid() + 1, 0), 0);
    // Failed and not Busy: a caller that waits while the lock is busy, as the driver does, would
    // otherwise wait for as long as the other user's directory is there.
    EXPECT_EQ(tryLockIndexPages(target, second, why), PagesLock::Failed);
    EXPECT_EQ(why, names[0] + ": is another user's");
    close(reader);
    close(target);
}

TEST(IndexPages, AStopRequestedWritesNothing) {
    ScratchDirectory dir;
    writePicture(dir, "pic");
    // Set before the run begins, so the very first look at it must end the run.
    volatile std::sig_atomic_t stop = 1;
    IndexPagesResult result = writePages(dir, &stop);
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.pagesWritten, 0u);
    // Checked on disk as well as by the count, because a page could be written and not be counted.
    EXPECT_FALSE(dir.exists("index.html"));
}

}  // namespace
