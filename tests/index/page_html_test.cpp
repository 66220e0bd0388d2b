// The page's HTML from a model in memory, without a file: what the page
// links, counts and says for each shape of directory.
#include <iconv.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_pages.h"
#include "page_html.h"

namespace {

// Builds page models in memory, renders each with pageHtml and searches the returned string for
// exact fragments. The small builders fill in the fields a case varies and leave the rest at their
// defaults, and each test makes its own model, so the tests share no state. For file contents,
// shownAsText cuts one rendered text out of a whole page, which lets the decoding tests compare it
// as a complete string. The fragments spell out tags, line ends and escapes, so a change of markup
// in pageHtml has to be repeated here.
bool holds(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// The path runs from the top directory down to the page's own, and an empty one stands for the top
// itself. Title Archive with path {a} gives the page title Archive/a.
PageModel modelAt(const std::string& title, const std::vector<std::string>& path) {
    PageModel model;
    model.title = title;
    model.path = path;
    return model;
}

// A block count of 0 means no block list at all: both blockList and counted turn false. The ILBM
// is marked as present here, so a test that wants none must clear lbm afterwards. The number of
// labels is independent of the number of blocks.
Picture picture(const std::string& stem, bool png, std::size_t blocks, std::size_t labels) {
    Picture shown;
    shown.stem = stem;
    shown.png = png;
    shown.lbm = true;
    shown.blockList = blocks > 0;
    shown.blocks.counted = blocks > 0;
    shown.blocks.blockCount = blocks;
    for (std::size_t i = 0; i < labels; ++i) shown.blocks.labels.push_back("LABEL " + std::to_string(i));
    return shown;
}

// The other counts keep their defaults. An expected text such as (1 picture) relies on these being
// 0, because a count of 0 is left out.
PageCounts picturesOnly(std::size_t pictures) {
    PageCounts counts;
    counts.pictures = pictures;
    return counts;
}

// What the page shows of a text: the part between <pre class="text"> and </pre>.
std::string shownAsText(const std::string& bytes) {
    PageModel model = modelAt("Archive", {"disk"});
    model.otherFiles.push_back({"README.TXT", "", true, bytes});
    const std::string page = pageHtml(model);
    // An HTML parser drops a line feed directly behind the pre tag. The page therefore writes one
    // of its own, and it belongs to this marker, not to the text; otherwise a text's first empty
    // line would vanish in a browser.
    const std::string start = "<pre class=\"text\">\n";
    std::size_t at = page.find(start);
    if (at == std::string::npos) return "(no text)";
    at += start.size();
    // Markup inside the text is escaped, so the first closing tag behind the start is the page's
    // own.
    return page.substr(at, page.find("</pre>", at) - at);
}

TEST(PageHtml, ThePathBarLinksTheTopAndTheParentOnly) {
    struct PathCase {
        std::vector<std::string> path;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* why;
    };
    // A page n levels down reaches the top with n steps up: a/b/c/d needs four, and its parent c
    // needs one. The absent fragments begin with the quote of the attribute, because
    // ../../index.html without it would also be found inside the longer link to the top.
    const PathCase kCases[] = {
        {{}, {"<h1><bdi>Archive</bdi></h1>"}, {"<nav"}, "TARGET's own page has no path bar"},
        {{"a"},
         {"<a href=\"../index.html\"><bdi>Archive</bdi></a> / <bdi>a</bdi></nav>", "<title>Archive/a</title>"},
         {"\"../../"},
         "one level down: the top is the parent"},
        {{"a", "b"},
         {"<a href=\"../../index.html\"><bdi>Archive</bdi></a> / <a href=\"../index.html\"><bdi>a</bdi></a> / "
          "<bdi>b</bdi></nav>"},
         {},
         "two levels down: the top and the parent, nothing between"},
        {{"a", "b", "c", "d"},
         {"<a href=\"../../../../index.html\"><bdi>Archive</bdi></a>", " / <bdi>a / b</bdi>",
          " / <a href=\"../index.html\"><bdi>c</bdi></a>", "<h1><bdi>d</bdi></h1>"},
         {"\"../../index.html", "\"../../../index.html"},
         "the levels between are text, not links"},
    };
    for (const PathCase& row : kCases) {
        SCOPED_TRACE(row.why);
        const std::string page = pageHtml(modelAt("Archive", row.path));
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // demands that the page opens with the marker.
        EXPECT_EQ(page.rfind(kIndexPageMarker, 0), 0u);
        for (const std::string& part : row.present) EXPECT_TRUE(holds(page, part)) << part << "\n" << page;
        for (const std::string& part : row.absent) EXPECT_FALSE(holds(page, part)) << part << "\n" << page;
    }
}

TEST(PageHtml, FoldersAndPicturesSayWhatIsThere) {
    PageModel model = modelAt("Archive", {"scans"});
    PageCounts mixed = picturesOnly(2);
    mixed.failed = 1;
    mixed.otherFiles = 3;
    // The last field says whether the folder could be read. When it is false, a remark takes the
    // place of the counts, which are then not shown as zeros.
    model.folders = {{"one", picturesOnly(1), true},
                     {"many", picturesOnly(1234), true},
                     {"mixed", mixed, true},
                     {"shut", {}, false}};
    model.pictures.push_back(picture("whole", true, 1, 1));
    // The space in the name makes the links show their percent encoding, no%20png. Its ILBM
    // fragment ends in a line feed, so a block list link behind it would fail the test.
    model.pictures.push_back(picture("no png", false, 0, 0));
    // The page's remark about 6 more blocks is the block count less the labels shown: kShownLabels
    // + 6 - kShownLabels.
    model.pictures.push_back(picture("long", true, kShownLabels + 6, kShownLabels));
    const std::string page = pageHtml(model);
    const char* const kParts[] = {
        "<a href=\"one/index.html\"><bdi>one</bdi></a> (1 picture)",
        "<a href=\"many/index.html\"><bdi>many</bdi></a> (1,234 pictures)",
        "<a href=\"mixed/index.html\"><bdi>mixed</bdi></a> (2 pictures \xC2\xB7 1 failed \xC2\xB7 3 other files)",
        "<a href=\"shut/index.html\"><bdi>shut</bdi></a> (could not be read)",
        "<h2 id=\"pictures\">3 pictures</h2>",
        "<img src=\"whole.png\" width=\"320\" height=\"224\" alt=\"whole\" loading=\"lazy\">",
        "<a href=\"whole.png\">PNG</a> <a href=\"whole.lbm\">ILBM</a> <a href=\"whole.dbl\">block list</a> (1 block)",
        "<p class=\"no-png\">No PNG of this picture</p>",
        "<a href=\"no%20png.lbm\">ILBM</a>\n",
        "<p>and 6 more blocks in the block list</p>",
    };
    for (const char* part : kParts) EXPECT_TRUE(holds(page, part)) << part << "\n" << page;
    EXPECT_FALSE(holds(page, "no%20png.png")) << "a picture without a PNG links none";
    EXPECT_FALSE(holds(page, "LABEL " + std::to_string(kShownLabels))) << "labels past the bound are not shown";
}

// The heading counts every list of the page in the page's own order, each
// count of 0 left out; a page that lists nothing has none.
TEST(PageHtml, TheHeadingCountsWhatThePageLists) {
    struct HeadingCase {
        PageCounts counts;
        const char* heading;  // "" for none
        const char* why;
    };
    // The counts are given by position: pictures, salvaged, failed, not converted, clashing, other
    // files. A field added to PageCounts anywhere but at its end would shift these rows.
    const HeadingCase kCases[] = {
        {{48, 2, 9, 0, 2, 1},
         "48 pictures \xC2\xB7 2 salvaged \xC2\xB7 9 failed \xC2\xB7 2 clashing \xC2\xB7 1 other file",
         "the issue's own example"},
        {{1, 0, 0, 0, 0, 0}, "1 picture", "one picture alone"},
        {{0, 0, 1, 3, 0, 2}, "1 failed \xC2\xB7 3 not converted \xC2\xB7 2 other files", "no pictures at all"},
        {{1234, 0, 0, 0, 0, 0}, "1,234 pictures", "figures grouped"},
        {{0, 0, 0, 0, 0, 0}, "", "nothing of its own: no heading"},
    };
    for (const HeadingCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(countsText(row.counts), row.heading);
        // The same counts as lists of a model, each in its section.
        PageModel model = modelAt("Archive", {});
        // The 5 pictures of the folder below must stay out of this page's heading. In the last row
        // the page has this folder and nothing else, and still gets no heading.
        model.folders = {{"below", picturesOnly(5), true}};
        for (std::size_t i = 0; i < row.counts.pictures; ++i) model.pictures.push_back(picture("p" + std::to_string(i), true, 0, 0));
        for (std::size_t i = 0; i < row.counts.salvaged; ++i) model.salvaged.push_back(picture("s" + std::to_string(i), true, 0, 0));
        model.failed.assign(row.counts.failed, {"f", "is truncated."});
        model.notConverted.assign(row.counts.notConverted, {"n", ""});
        model.clashing.assign(row.counts.clashing, {"c", "gives the same name as d; neither is converted"});
        model.otherFiles.assign(row.counts.otherFiles, {"o", "", false, ""});
        const std::string page = pageHtml(model);
        // The fragment runs on to the end of the header, which pins the heading's place as well as
        // its words. The check after it also catches a counts paragraph with other words where
        // none belongs.
        const std::string heading = std::string("<p class=\"counts\">") + row.heading + "</p>\n</header>";
        EXPECT_EQ(holds(page, heading), *row.heading != '\0') << page;
        EXPECT_EQ(holds(page, "class=\"counts\""), *row.heading != '\0') << page;
        // The folder above puts this section on each page. Sections are then compared with the
        // last one found, so the order is also checked across those left out for a count of 0.
        std::size_t last = page.find("id=\"folders\"");
        for (const char* section : {"pictures", "salvaged", "failed", "not-converted", "clashing", "other-files"}) {
            std::size_t at = page.find(std::string("<h2 id=\"") + section + "\">");
            if (at == std::string::npos) continue;
            EXPECT_GT(at, last) << section << " out of its place";
            last = at;
        }
    }
}

TEST(PageHtml, ASalvagedPictureIsMarkedAndSaysWhatWasLost) {
    PageModel model = modelAt("Archive", {"disk"});
    // The name needs both kinds of escaping: cut%20%3C1%3E in links and cut &lt;1&gt; in text.
    Picture salvaged = picture("cut <1>", true, 2, 1);
    salvaged.lbm = false;
    salvaged.warning = "Salvaged: the file ends at byte 140000, in block 2 of 3; 63 % <painted> & \x01";
    model.salvaged.push_back(salvaged);
    model.pictures.push_back(picture("cut <1>", true, 0, 0));
    const std::string page = pageHtml(model);
    const std::size_t section = page.find("<h2 id=\"salvaged\">1 salvaged</h2>");
    ASSERT_NE(section, std::string::npos) << page;
    const std::string shown = page.substr(section);
    const char* const kParts[] = {
        "<li class=\"salvaged\">",
        "<img src=\"cut%20%3C1%3E.salvaged.png\" width=\"320\" height=\"224\" alt=\"cut &lt;1&gt; (salvaged)\"",
        "<bdi class=\"name\">cut &lt;1&gt;</bdi>\n<strong class=\"mark\">Salvaged</strong>",
        ("<p class=\"warning\">Salvaged: the file ends at byte 140000, in block 2 of 3; 63 % &lt;painted&gt; &amp; "
         "<span class=\"byte\">01</span></p>"),
        "<a href=\"cut%20%3C1%3E.salvaged.png\">PNG</a> <a href=\"cut%20%3C1%3E.salvaged.dbl\">block list</a> (2 blocks)",
    };
    for (const char* part : kParts) EXPECT_TRUE(holds(shown, part)) << part << "\n" << shown;
    EXPECT_FALSE(holds(shown, "ILBM"));
    // The search is for the capital S of the mark and the warning. The heading's count, 1 salvaged
    // in small letters, stands in this part of the page and is allowed.
    EXPECT_FALSE(holds(page.substr(0, section), "Salvaged")) << "the picture of the same name is no salvage";
}

TEST(PageHtml, EntriesWithoutAPictureSayWhy) {
    PageModel model = modelAt("Archive", {"disk"});
    model.failed = {{"cut.DIG", "'disk/cut.DIG' is truncated."}, {"locked/", "cannot be read: Permission denied"}};
    // An empty reason leaves out the colon and the reason's span, so the expected entry closes
    // right behind the name.
    model.notConverted = {{"other share.DIG", ""}};
    model.clashing = {{"X.BAK", "gives the same name as disk/X.DIG; neither is converted"}};
    model.otherFiles = {{"data.bin", "", false, ""}, {"link", "a symbolic link", false, ""}};
    const std::string page = pageHtml(model);
    const char* const kParts[] = {
        "<h2 id=\"failed\">2 failed</h2>\n<ul class=\"entries failed\">\n"
        "<li><bdi class=\"name\">cut.DIG</bdi>: <span class=\"reason\">&#39;disk/cut.DIG&#39; is truncated.</span></li>\n"
        "<li><bdi class=\"name\">locked/</bdi>: <span class=\"reason\">cannot be read: Permission denied</span></li>\n",
        "<h2 id=\"not-converted\">1 not converted</h2>\n<ul class=\"entries not-converted\">\n"
        "<li><bdi class=\"name\">other share.DIG</bdi></li>\n",
        "<h2 id=\"clashing\">1 clashing</h2>\n<ul class=\"entries clashing\">\n<li><bdi class=\"name\">X.BAK</bdi>: "
        "<span class=\"reason\">gives the same name as disk/X.DIG; neither is converted</span></li>\n",
        "<h2 id=\"other-files\">2 other files</h2>\n<ul class=\"entries other-files\">\n"
        "<li><bdi class=\"name\">data.bin</bdi></li>\n<li><bdi class=\"name\">link</bdi> (a symbolic link, skipped)</li>\n",
    };
    for (const char* part : kParts) EXPECT_TRUE(holds(page, part)) << part << "\n" << page;
    EXPECT_FALSE(holds(page, "<pre")) << "no text was read";
}

// A text keeps its line ends and TABs, reads as UTF-8 where the whole file
// is UTF-8 and as code page 437 otherwise, and shows every other character
// as a label does.
TEST(PageHtml, ATextShowsAsItReads) {
    struct TextCase {
        std::string bytes;
        std::string shown;
        const char* why;
    };
    // In the row that mixes both encodings, C3 A9 alone would read as an e with acute. The stray
    // 82 makes the whole text code page 437, where C3 and A9 are two separate signs and 82 is that
    // e.
    const TextCase kCases[] = {
        {"Disk 1\r\nSide A\r\n", "Disk 1\nSide A\n", "CR LF lines"},
        {"one\rtwo\nthree", "one\ntwo\nthree", "CR alone and LF alone end lines too"},
        {"\r\n\r\nafter two empty lines", "\n\nafter two empty lines", "leading line ends are kept"},
        {"a\tb\t\tc", "a\tb\t\tc", "TABs stay TABs"},
        {"the end\r\n\x1A", "the end\n", "a final 0x1A dropped"},
        {"page\fnext", "page<span class=\"byte\">0C</span>next", "a form feed shown as a byte"},
        {"<b>&amp;\"'</b>", "&lt;b&gt;&amp;amp;&quot;&#39;&lt;/b&gt;", "markup is text"},
        {"\xC3\x9Crlaub \xE2\x82\xAC", "\xC3\x9Crlaub \xE2\x82\xAC", "UTF-8 as it is"},
        {"\x9A" "rlaub \xC9\xCD\xBB \xE1", "\xC3\x9Crlaub \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xC3\x9F",
         "code page 437: a letter, box drawing, sharp s"},
        {"caf\xC3\xA9 \x82", "caf\xE2\x94\x9C\xE2\x8C\x90 \xC3\xA9", "one byte that is no UTF-8: the whole text is 437"},
        {"nel\xC2\x85", "nel<span class=\"byte\">C2</span><span class=\"byte\">85</span>",
         "a C1 control in UTF-8 shown as its bytes"},
    };
    for (const TextCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(shownAsText(row.bytes), row.shown);
    }
    PageModel model = modelAt("Archive", {"disk"});
    model.otherFiles.push_back({"README.TXT", "", true, "x"});
    EXPECT_TRUE(holds(pageHtml(model), "<li><bdi class=\"name\">README.TXT</bdi>\n<pre class=\"text\">\nx</pre>\n</li>"));
}

// Every byte from 0x80 to 0xFF against the C library's own code page 437.
TEST(PageHtml, CodePage437IsTheSystemsOwn) {
    iconv_t convert = iconv_open("UTF-8", "IBM437");
    ASSERT_NE(convert, reinterpret_cast<iconv_t>(-1)) << "glibc's IBM437 converter";
    std::string bytes;
    // The run begins with 0x80, a continuation byte that cannot start a UTF-8 character, so the
    // page has to take the code page 437 path.
    for (int byte = 0x80; byte <= 0xFF; ++byte) bytes += static_cast<char>(byte);
    // UTF-8 takes at most 4 bytes a character, so 128 input bytes fit into 512 and iconv cannot
    // run out of room.
    std::string expected(bytes.size() * 4, '\0');
    char* in = &bytes[0];
    char* out = &expected[0];
    std::size_t inLeft = bytes.size();
    std::size_t outLeft = expected.size();
    ASSERT_NE(iconv(convert, &in, &inLeft, &out, &outLeft), static_cast<std::size_t>(-1));
    iconv_close(convert);
    // iconv counts outLeft down as it writes; what remains is the unused tail, cut off before the
    // comparison.
    expected.resize(expected.size() - outLeft);
    // U+00A0 stands for itself: the page keeps it, as a no-break space.
    EXPECT_EQ(shownAsText(bytes), expected);
}

}  // namespace
