// A file at an output's name replaced between the batch's look at it and its
// open, with the fault library holding the open: what was opened is not what
// was seen, so it is taken for nothing, neither an output up to date nor an
// orphan.
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "index_pages.h"
#include "scratch_directory.h"

namespace {

const std::string kFakePicture = "FORM" + std::string(72500, '\0');

// Puts bytes at path in one rename, with the modification time path had.
void replaceKeepingTime(const std::string& path, const std::string& bytes) {
    struct stat old = {};
    stat(path.c_str(), &old);
    writeWhole(path + ".new", bytes);
    struct timespec times[2] = {old.st_atim, old.st_mtim};
    utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0);
    rename((path + ".new").c_str(), path.c_str());
}

struct ReplacedCase {
    bool inPlace;
    std::function<void(const std::string& source)> before;  // and a first run over it
    std::string hold;
    std::string replaced;  // below TARGET
    std::string bytes;     // that replace it
    std::string report;
    const char* why;
};

TEST(BatchOutputChanges, AFileReplacedBetweenItsLookAndItsOpenIsTakenForNothing) {
    const ReplacedCase kCases[] = {
        // The orphans' walk of TARGET opens x.lbm first, the look before the conversion then.
        {false, [](const std::string& s) { writeWhole(s + "/x.dig", digitizerNumber(1)); }, "openat:*/target/x.lbm:2",
         "x.lbm", kFakePicture, "not-digitizer\t.keep\t\nconverted\tx.dig\tx.lbm\n", "an output up to date replaced by a fake of its size and time"},
        {false, [](const std::string&) {}, "openat:*/target/gone.lbm", "gone.lbm", kFakePicture, "not-digitizer\t.keep\t\n",
         "a file of the user's replaced by a whole picture as TARGET is walked for orphans"},
        // In place the walk of SOURCE opens it first, the look at what the plan left open then.
        {true, [](const std::string&) {}, "openat:*/source/gone.lbm:2", "gone.lbm", kFakePicture, "not-digitizer\t.keep\t\nnot-digitizer\tgone.lbm\t\n",
         "the same in place"},
        {true, [](const std::string& s) { writeWhole(s + "/index.html", "<p>my own page</p>\n"); },
         "openat:*/source/index.html:2", "index.html", std::string(kIndexPageMarker) + "</html>\n",
         "not-digitizer\t.keep\t\nnot-digitizer\tgone.lbm\t\nnot-digitizer\tindex.html\t\n",
         "in place, the user's page replaced by one that begins as the batch's"},
    };
    for (const ReplacedCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = row.inPlace ? source : dir.pathOf("target");
        writeWhole(source + "/.keep", "");
        writeWhole(target + "/gone.lbm", "my notes, no picture\n");
        row.before(source);
        ASSERT_EQ(runBatch(dir, {source, target}).exitStatus, 0);
        HeldCall held = heldInBatch(row.hold);
        BatchRequest request;
        request.arguments = {"--report", dir.pathOf("report.txt"), source, target};
        request.environment = held.environment();
        request.errorFile = dir.pathOf("errors.txt");
        pid_t batch = startBatch(request);
        bool wasHeld = held.waitUntilHeld(batch);
        if (wasHeld) replaceKeepingTime(target + "/" + row.replaced, row.bytes);
        held.release();
        BatchResult result = finishBatch(batch, request);
        ASSERT_TRUE(wasHeld) << result.standardError;
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(readWhole(dir.pathOf("report.txt")), row.report);
        if (row.replaced == "x.lbm") {
            EXPECT_TRUE(readWhole(target + "/x.lbm") == convertPlainly(digitizerNumber(1)).picture)
                << "the fake passed for the picture";
        }
    }
}

}  // namespace
