// Every failure is told with its reason, never an empty one; a full TARGET
// stops the batch from starting more.
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "digitizer_builder.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

std::string colourConflict() {
    TestDigitizer file;
    TestBlock block = solidBlock(0, 0, 4, 4, 1);
    block.definitions = {{5, 0x123}, {5, 0x456}};
    file.blocks = {block};
    return buildDigitizerFile(file);
}

// One after the other in one slot, so that each message follows another in
// the same error file: none may come out empty or stale.
TEST(BatchReasons, EachFailureKeepsItsOwnReason) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    const std::string longName = std::string(150, 'n') + ".dig";
    const std::string truncated = digitizerNumber(9).substr(0, 300);
    writeWhole(source + "/a.dig", truncated);
    writeWhole(source + "/b.dig", colourConflict());
    writeWhole(source + "/c.dig", digitizerNumber(1));
    writeWhole(source + "/d_silent.dig", digitizerNumber(2));
    writeWhole(source + "/e_killed.dig", digitizerNumber(3));
    writeWhole(source + "/" + longName, truncated);
    std::string wrapper = writeWrapper(dir, "case \"$INPUT\" in *silent*) exit 3;; *killed*) kill -TERM $$;; esac");
    BatchResult result = runBatch(dir, {"-j", "1", "--quorbex", wrapper, source, dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    // The summary counts them by reason, most first, the names left out.
    EXPECT_EQ(result.standardError,
              "a.dig: " + convertPlainly(truncated, false, "a.dig").lastLine + "\n" +
                  "b.dig: " + convertPlainly(colourConflict(), false, "b.dig").lastLine + "\n" +
                  "d_silent.dig: quorbex ended with status 3\n"
                  "e_killed.dig: quorbex was ended by signal 15\n" +
                  longName + ": '" + longName + "' is truncated.\n" +
                  summaryLine(1, 0, 5, 0, 0, 0,
                              "2 is truncated., 1 Color palette error., 1 quorbex ended with status 3, "
                              "1 quorbex was ended by signal 15"));
}

TEST(BatchReasons, AQuorbexThatCannotStartIsNamed) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("broken"), "#!/nonexistent/interpreter\n");
    chmod(dir.pathOf("broken").c_str(), 0755);
    BatchResult result = runBatch(dir, {"--quorbex", dir.pathOf("broken"), dir.pathOf("source"), dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError,
              "x.dig: quorbex could not be started: No such file or directory\n" +
                  summaryLine(0, 0, 1, 0, 0, 0, "1 quorbex could not be started: No such file or directory"));
}

// A small file system as TARGET: once it is full no conversion starts, the
// batch says so once, and after space is freed the rerun goes on.
TEST(BatchReasons, AFullTargetStopsNewConversions) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to mount a small file system");
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    fs::create_directories(target);
    // Room for a few pictures, each needing twice its size while it is made.
    TmpfsMount small(target, "size=400k");
    QUORBEX_NEEDS(small.mounted, "a tmpfs mount");
    for (int i = 0; i < 12; ++i) writeWhole(source + "/x" + std::to_string(10 + i) + ".dig", digitizerNumber(static_cast<std::uint16_t>(i)));
    BatchResult full = runBatch(dir, {"-j", "1", "--quorbex", writeWrapper(dir, ""), source, target});
    int calls = wrapperCalls(dir);
    EXPECT_EQ(full.exitStatus, 1);
    std::string summary = full.standardError.substr(full.standardError.rfind('\n', full.standardError.size() - 2) + 1);
    int converted = std::atoi(summary.c_str() + std::string("quorbex-batch: ").size());
    EXPECT_GT(converted, 0);
    EXPECT_LT(converted, 12);
    EXPECT_EQ(calls, converted + 1) << "a conversion started after the disk was full";
    EXPECT_EQ(full.standardError, "x" + std::to_string(10 + converted) + ".dig: Disk full.\n" + "quorbex-batch: '" +
                                      target + "' is full: " + std::to_string(12 - converted - 1) +
                                      " not converted; free some space and run again\n" +
                                      summaryLine(converted, 0, 1, 0, 0, 0, "1 Disk full."));

    ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
    BatchResult rerun = runBatch(dir, {source, target});
    EXPECT_EQ(rerun.exitStatus, 0);
    EXPECT_EQ(rerun.standardError, summaryLine(12 - converted, converted, 0, 0, 0, 0));
}

}  // namespace
