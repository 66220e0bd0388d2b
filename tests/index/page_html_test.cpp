// The page's HTML from a model in memory, without a file: what the page
// links, counts and says for each shape of directory.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index_pages.h"
#include "page_html.h"

namespace {

bool holds(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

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

TEST(PageHtml, ThePathBarLinksTheTopAndTheParentOnly) {
    struct PathCase {
        std::vector<std::string> path;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        const char* why;
    };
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
        const std::string page = pageHtml(PageModel{"Archive", row.path, {}, {}});
        EXPECT_EQ(page.rfind(kIndexPageMarker, 0), 0u);
        for (const std::string& part : row.present) EXPECT_TRUE(holds(page, part)) << part << "\n" << page;
        for (const std::string& part : row.absent) EXPECT_FALSE(holds(page, part)) << part << "\n" << page;
    }
}

TEST(PageHtml, FoldersAndPicturesSayWhatIsThere) {
    PageModel model{"Archive", {"scans"}, {{"one", 1, true}, {"many", 1234, true}, {"shut", 0, false}}, {}};
    model.pictures.push_back(picture("whole", true, 1, 1));
    model.pictures.push_back(picture("no png", false, 0, 0));
    model.pictures.push_back(picture("long", true, kShownLabels + 6, kShownLabels));
    const std::string page = pageHtml(model);
    const char* const kParts[] = {
        "<a href=\"one/index.html\"><bdi>one</bdi></a> (1 picture)",
        "<a href=\"many/index.html\"><bdi>many</bdi></a> (1,234 pictures)",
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

TEST(PageHtml, AnEmptyDirectoryIsAPageWithNoPictures) {
    const std::string page = pageHtml(PageModel{"Pictures", {}, {}, {}});
    EXPECT_TRUE(holds(page, "<h2 id=\"pictures\">0 pictures</h2>")) << page;
    EXPECT_FALSE(holds(page, "<ul class=\"pictures\">"));
    EXPECT_FALSE(holds(page, "Folders"));
    EXPECT_TRUE(holds(page, "</html>\n"));
}

}  // namespace
