// A neighbour who can write SOURCE or TARGET changes them while the batch
// runs: a --quorbex wrapper does the neighbour's step on its first call, after
// the walk, so that each race happens at one chosen moment.
#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// The neighbour's step, once.
std::string onFirstCall(const ScratchDirectory& dir, const std::string& step) {
    return "if mkdir '" + dir.pathOf("first-call-done") + "' 2>/dev/null; then " + step + "; fi";
}

BatchResult runWithNeighbour(const ScratchDirectory& dir, const std::string& step, const std::string& source,
                             const std::string& target) {
    BatchRequest request;
    // A FIFO that blocked the batch would hang the test without the timeout.
    request.prefix = {"timeout", "120"};
    request.arguments = {"-j", "1", "--quorbex", writeWrapper(dir, onFirstCall(dir, step)), source, target};
    request.errorFile = dir.pathOf("errors.txt");
    return runBatch(request);
}

TEST(BatchRaces, ALinkPlantedInTargetIsNeverFollowed) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/0.dig", digitizerNumber(1));
    writeWhole(source + "/a/x.dig", digitizerNumber(2));
    fs::create_directories(dir.pathOf("victim"));
    BatchResult result = runWithNeighbour(dir, "ln -s '" + dir.pathOf("victim") + "' '" + target + "/a'", source, target);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "a/x.dig: in the way: a in the target is a symbolic link\n" +
                  summaryLine(1, 0, 1, 0, 0, 0, "1 in the way: ... in the target is a symbolic link"));
    EXPECT_TRUE(fs::is_empty(dir.pathOf("victim")));
}

TEST(BatchRaces, ASourceDirectorySwappedForALinkIsNotRead) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/0.dig", digitizerNumber(1));
    writeWhole(source + "/sub/x.dig", digitizerNumber(2));
    writeWhole(dir.pathOf("private/x.dig"), digitizerNumber(3));
    BatchResult result = runWithNeighbour(
        dir, "mv '" + source + "/sub' '" + dir.pathOf("old") + "'; ln -s '" + dir.pathOf("private") + "' '" + source + "/sub'",
        source, target);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "sub/x.dig: changed since the scan; not converted\n" +
                                        summaryLine(1, 0, 1, 0, 0, 0, "1 changed since the scan; not converted"));
    EXPECT_FALSE(fs::exists(target + "/sub")) << "the private scan reached TARGET";
}

TEST(BatchRaces, AFifoSwappedInForAnInputDoesNotHoldTheBatch) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/0.dig", digitizerNumber(1));
    writeWhole(source + "/m.dig", digitizerNumber(2));
    writeWhole(source + "/z.dig", digitizerNumber(3));
    BatchResult result =
        runWithNeighbour(dir, "rm '" + source + "/m.dig'; mkfifo '" + source + "/m.dig'", source, target);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "m.dig: changed since the scan; not converted\n" +
                                        summaryLine(2, 0, 1, 0, 0, 0, "1 changed since the scan; not converted"));
}

// Something comes at the block list's name while the conversion runs: the
// block list is placed first, so its failure keeps the picture out too, and a
// picture in TARGET always means a finished unit.
TEST(BatchRaces, ABlockListThatCannotBePlacedKeepsThePictureOut) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    BatchResult result = runWithNeighbour(dir, "mkdir -p '" + target + "/x.dbl'", source, target);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "x.dig: in the way: x.dbl in the target is a directory\n" +
                                        summaryLine(0, 0, 1, 0, 0, 0, "1 in the way: ... in the target is a directory"));
    std::map<std::string, std::string> expected = {{"x.dbl/", ""}};
    EXPECT_TRUE(snapshot(target) == expected);
}

// The working directory's name given to a directory of TARGET: the batch
// empties its own directory through its descriptor, and the removal by name
// cannot take the swapped one with what it holds.
TEST(BatchRaces, AWorkingDirectorySwappedWithATargetDirectoryKeepsThatDirectory) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/0.dig", digitizerNumber(1));
    writeWhole(source + "/1.dig", digitizerNumber(2));
    writeWhole(target + "/keep/precious.lbm", "the only copy");
    std::string swap = "(cd '" + target + "' && work=$(ls -d .quorbex-batch-work.*) && mv \"$work\" hold && "
                       "mv keep \"$work\" && mv hold keep)";
    BatchResult result = runWithNeighbour(dir, swap, source, target);
    EXPECT_EQ(result.exitStatus, 0);
    const std::string file = "/precious.lbm";
    bool kept = false;
    for (const auto& [name, bytes] : snapshot(target)) {
        if (name.size() > file.size() && name.compare(name.size() - file.size(), file.size(), file) == 0) {
            kept = bytes == "the only copy";
        }
    }
    EXPECT_TRUE(kept) << "the swapped directory lost its contents";
    EXPECT_TRUE(readWhole(target + "/1.lbm") == convertPlainly(digitizerNumber(2)).picture);
    EXPECT_NE(result.standardError.find("quorbex-batch: cannot remove the working directory"), std::string::npos)
        << result.standardError;
}

}  // namespace
