// What changes in SOURCE while the walk is on its way: the fault library
// holds the walk at one call, between a look and an open, or at a directory's
// "..", and the test makes the change then. Whatever changed is never taken
// for what the walk saw; it fails with its reason, and the rest converts.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

const char kChanged[] = "changed while it was scanned; not converted";
const char kChangedSince[] = "changed since the scan; not converted";

struct ChangeCase {
    const char* why;
    std::vector<std::pair<const char*, std::uint16_t>> files;  // below SOURCE, each with a number of its own
    std::string hold;                                        // CALL:PATH below SOURCE, as QUORBEX_HOLD takes it
    std::function<void(const std::string& source)> change;   // made while the call is held
    std::string report;
    std::map<std::string, std::uint16_t> pictures;  // below TARGET: whose picture each is
};

void replaceWith(const std::string& path, std::uint16_t number) {
    writeWhole(path + ".new", digitizerNumber(number));
    fs::rename(path + ".new", path);
}

std::string line(const char* outcome, const std::string& path, const std::string& detail) {
    return std::string(outcome) + "\t" + path + "\t" + detail + "\n";
}

TEST(BatchWalkChanges, WhatChangesBetweenALookAndAnOpenIsNeverTakenForWhatWasSeen) {
    const ChangeCase kCases[] = {
        {"a file replaced by another between its look and its open",
         {{"x.dig", 1}}, "openat:*/source/x.dig",
         [](const std::string& s) { replaceWith(s + "/x.dig", 2); },
         line("failed", "x.dig", kChanged), {}},
        {"a file replaced by a link",
         {{"x.dig", 1}, {"y.dig", 2}}, "openat:*/source/x.dig",
         [](const std::string& s) {
             fs::remove(s + "/x.dig");
             fs::create_symlink("y.dig", s + "/x.dig");
         },
         line("failed", "x.dig", kChanged) + line("converted", "y.dig", "y.lbm"), {{"y.lbm", 2}}},
        {"a file replaced by a FIFO, which must not hold the walk",
         {{"x.dig", 1}}, "openat:*/source/x.dig",
         [](const std::string& s) {
             fs::remove(s + "/x.dig");
             mkfifo((s + "/x.dig").c_str(), 0600);
         },
         line("failed", "x.dig", kChanged), {}},
        {"a file moved away",
         {{"x.dig", 1}}, "openat:*/source/x.dig",
         [](const std::string& s) { fs::rename(s + "/x.dig", s + "/../x.dig"); },
         line("failed", "x.dig", kChanged), {}},
        {"a directory replaced by another between its look and its open",
         {{"sub/y.dig", 1}}, "openat:*/source/sub",
         [](const std::string& s) {
             fs::rename(s + "/sub", s + "/../old");
             writeWhole(s + "/sub/y.dig", digitizerNumber(2));
         },
         line("failed", "sub/", kChanged), {}},
        {"a directory replaced by a link",
         {{"sub/y.dig", 1}}, "openat:*/source/sub",
         [](const std::string& s) {
             fs::rename(s + "/sub", s + "/../old");
             fs::create_directory_symlink(s + "/../old", s + "/sub");
         },
         line("failed", "sub/", kChanged), {}},
        {"a directory moved away",
         {{"sub/y.dig", 1}}, "openat:*/source/sub",
         [](const std::string& s) { fs::rename(s + "/sub", s + "/../old"); },
         line("failed", "sub/", kChanged), {}},
        // The walk goes back up through "..", which now leads into other/:
        // it must notice, go back from the root and look at a's own x.dig.
        {"a directory moved into another while the walk is in it",
         {{"a/sub/y.dig", 1}, {"a/x.dig", 2}, {"other/x.dig", 3}}, "openat:*/source/a/sub/..",
         [](const std::string& s) { fs::rename(s + "/a/sub", s + "/other/sub"); },
         line("failed", "a/sub/y.dig", kChangedSince) + line("converted", "a/x.dig", "a/x.lbm") +
             line("converted", "other/sub/y.dig", "other/sub/y.lbm") + line("converted", "other/x.dig", "other/x.lbm"),
         {{"a/x.lbm", 2}, {"other/sub/y.lbm", 1}, {"other/x.lbm", 3}}},
        // Back from the root, each step checked: a is another directory now,
        // so the names of a that were not walked yet are not walked at all.
        {"the directory above replaced while the walk is below it",
         {{"a/sub/y.dig", 1}, {"a/x.dig", 2}}, "openat:*/source/a/sub/..",
         [](const std::string& s) {
             fs::rename(s + "/a/sub", s + "/../moved");
             fs::rename(s + "/a", s + "/../old");
             writeWhole(s + "/a/x.dig", digitizerNumber(3));
         },
         line("failed", "a/sub/y.dig", kChangedSince) + line("failed", "a/", kChanged), {}},
    };
    for (const ChangeCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        for (const auto& [path, number] : row.files) writeWhole(source + "/" + path, digitizerNumber(number));
        HeldCall held = heldInBatch(row.hold);
        BatchRequest request;
        request.prefix = {"timeout", "60"};  // a FIFO opened to wait would hold it
        request.arguments = {"-j", "1", "--report", dir.pathOf("report.txt"), source, target};
        request.environment = held.environment();
        request.errorFile = dir.pathOf("errors.txt");
        pid_t batch = startBatch(request);
        bool wasHeld = held.waitUntilHeld(batch);
        if (wasHeld) row.change(source);
        held.release();
        BatchResult result = finishBatch(batch, request);
        ASSERT_TRUE(wasHeld) << "the walk never made the call " << row.hold << "\n" << result.standardError;
        EXPECT_EQ(result.exitStatus, 1) << result.standardError;
        EXPECT_EQ(readWhole(dir.pathOf("report.txt")), row.report);
        std::map<std::string, std::uint16_t> pictures;
        for (const auto& [name, bytes] : snapshot(target)) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".lbm") != 0) continue;
            pictures[name] = 0;
            for (std::uint16_t number = 1; number <= 3; ++number) {
                if (bytes == convertPlainly(digitizerNumber(number)).picture) pictures[name] = number;
            }
        }
        EXPECT_EQ(pictures, row.pictures) << "a picture of the wrong file, or one too many";
    }
}

// A listing that fails reports its directory; what was read of it is walked all the same.
TEST(BatchWalkChanges, AListingThatFailsIsReportedAndWhatCameIsWalked) {
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    writeWhole(source + "/sub/y.dig", digitizerNumber(1));
    writeWhole(source + "/x.dig", digitizerNumber(2));
    BatchRequest request;
    request.arguments = {"--report", dir.pathOf("report.txt"), source, dir.pathOf("target")};
    request.environment = batchFaults("listing=*/source/sub");
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(readWhole(dir.pathOf("report.txt")), line("failed", "sub/", "cannot be read: Input/output error") +
                                                       line("converted", "sub/y.dig", "sub/y.lbm") +
                                                       line("converted", "x.dig", "x.lbm"));
}

// A file is a digitizer file only when its signature came whole.
TEST(BatchWalkChanges, AFileCutInsideTheSignatureIsNoDigitizerFile) {
    const std::string header = digitizerNumber(1).substr(0, 32);
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    writeWhole(source + "/cut.dig", header.substr(0, 27));
    writeWhole(source + "/signature.dig", header);
    BatchResult result = runBatch(dir, {"--report", dir.pathOf("report.txt"), source, dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(readWhole(dir.pathOf("report.txt")),
              line("not-digitizer", "cut.dig", "") +
                  line("failed", "signature.dig", convertPlainly(header, false, "signature.dig").lastLine));
}

}  // namespace
