// --format: the PNGs quorbex-batch makes beside or instead of the ILBM
// pictures, read back by an independent decoder and compared with the ILBM,
// and the output rules they follow: up to date, in the way, the order in
// which a unit is placed, failures that leave nothing of the unit.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "digitizer_builder.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// The tests that check whole stamps add a quarter of a second to this, so that a PNG stamped in
// whole seconds is noticed.
const long kInputTime = 1700000001;

// Every index somewhere, and forty colours of its own, each distinct, so that
// an index or a palette entry one off shows.
std::string colourful() {
    TestBlock ramp;
    ramp.x = 0;
    ramp.y = 0;
    ramp.width = 256;
    ramp.height = 3;
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 256; ++column) {
            // Each row starts one index further on and wraps: row 0 ends in 255, row 1 in 0, and
            // row 2 in 257 % 256 = 1. All 256 indices occur in every row, and a picture shifted by
            // a row or a column no longer matches.
            ramp.pixels.push_back(static_cast<std::uint16_t>((column + row) % 256));
        }
    }
    // The products run from 101 to 4040 and stay below 4096, so the remainder changes nothing and
    // the forty colours are distinct.
    for (std::uint16_t i = 1; i <= 40; ++i) ramp.definitions.push_back({i, static_cast<std::uint16_t>(i * 101 % 4096)});
    ramp.label = "RAMP";
    TestDigitizer file;
    file.blocks = {ramp, solidBlock(100, 100, 50, 40, 7)};
    return buildDigitizerFile(file);
}

// The first index at which two runs of bytes differ, or -1.
long firstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // For unequal lengths the answer is the length of the shorter one, without looking for an
    // earlier difference: 768 bytes against 765 give 765, and an empty run against a full one
    // gives 0.
    if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return static_cast<long>(i);
    }
    return -1;
}

// Lays the ILBM's 256 colours out as 768 bytes, three to an entry, so that firstDifference can
// compare them directly with the palette read from the PNG.
std::vector<std::uint8_t> ilbmPalette(const std::string& picture) {
    std::vector<std::uint8_t> palette;
    for (int i = 0; i < 256; ++i) {
        std::uint32_t entry = colorMapEntry(picture, i);
        // The entry is taken apart from its high byte down, the casts dropping whatever lies
        // above: 0x123456 gives 0x12, 0x34, 0x56.
        palette.push_back(static_cast<std::uint8_t>(entry >> 16));
        palette.push_back(static_cast<std::uint8_t>(entry >> 8));
        palette.push_back(static_cast<std::uint8_t>(entry));
    }
    return palette;
}

// The PNG at path holds the ILBM picture's indices exactly, and its palette
// up to the highest index used, in as many bits an index as that needs or more.
void expectPngOfPicture(const std::string& path, const std::string& picture) {
    std::string png = readWhole(path);
    ASSERT_GT(png.size(), 26u) << path;
    EXPECT_EQ(readBE32At(png, 16), 320u) << "IHDR width";
    EXPECT_EQ(readBE32At(png, 20), 224u) << "IHDR height";
    EXPECT_EQ(png[25], 3) << "IHDR colour type: indexed";
    std::vector<std::uint8_t> indices = decodeCanvas(picture);
    int highest = *std::max_element(indices.begin(), indices.end());
    int bitDepth = png[24];
    EXPECT_TRUE((bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8) && highest < (1 << bitDepth))
        << "IHDR bit depth " << bitDepth << " for indices up to " << highest;
    DecodedPng decoded = decodePng(path);
    ASSERT_EQ(decoded.failure, "");
    EXPECT_EQ(decoded.mode, "P");
    std::vector<std::uint8_t> palette = ilbmPalette(picture);
    palette.resize(3u * (highest + 1));
    EXPECT_EQ(decoded.palette.size(), palette.size()) << "the entries up to the highest index used";
    long entry = firstDifference(decoded.palette, palette);
    EXPECT_EQ(entry < 0 ? -1 : entry / 3, -1) << "the first palette entry that differs";
    EXPECT_EQ(firstDifference(decoded.pixels, indices), -1) << "the first pixel whose index differs";
}

struct Mtime {
    long seconds;
    long nanoseconds;
};
// status starts zeroed, so if stat fails the result is time 0, which matches no stamp the tests
// expect, instead of whatever was in memory.
Mtime mtimeOf(const std::string& path) {
    struct stat status = {};
    stat(path.c_str(), &status);
    return {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
}

TEST(BatchPng, EachPngHoldsTheIlbmsPaletteAndIndices) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    const std::map<std::string, std::string> kInputs = {
        {"colourful", colourful()}, {"a/b/x", digitizerNumber(1)}, {"a/y", digitizerNumber(2)}};
    for (const auto& [stem, bytes] : kInputs) {
        writeWhole(source + "/" + stem + ".dig", bytes);
        setModificationTime(source + "/" + stem + ".dig", kInputTime, 250000000);
    }
    BatchResult result = runBatch(dir, {"--format", "ilbm,png", source, target});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(3, 0, 0, 0, 0, 0));
    for (const auto& [stem, bytes] : kInputs) {
        SCOPED_TRACE(stem);
        Plain plain = convertPlainly(bytes);
        std::string picture = readWhole(target + "/" + stem + ".lbm");
        EXPECT_TRUE(picture == plain.picture) << "the ILBM is quorbex's own";
        expectPngOfPicture(target + "/" + stem + ".png", plain.picture);
        Mtime stamp = mtimeOf(target + "/" + stem + ".png");
        EXPECT_EQ(stamp.seconds, kInputTime) << "the PNG carries the input's time";
        EXPECT_EQ(stamp.nanoseconds, 250000000);
    }
    std::set<std::uint8_t> indices;
    for (std::uint8_t index : decodeCanvas(readWhole(target + "/colourful.lbm"))) indices.insert(index);
    EXPECT_EQ(indices.size(), 256u) << "the fixture no longer uses every index";
}

// made must be written in sorted order, because it is compared with the names of a snapshot, which
// come sorted. last depends on the order of the formats instead, so it need not be the final name
// in made.
struct FormatCase {
    std::vector<std::string> options;
    std::vector<std::string> made;  // below TARGET
    const char* last;               // the report's DETAIL: the output placed last
    const char* why;
};

// What each list makes, and which output is placed last.
TEST(BatchPng, TheFormatsMakeWhatTheyNameAndNoMore) {
    // The block list is placed ahead of the pictures, which follow in the order named: png,ilbm
    // ends in x.lbm. A repeated --format replaces the earlier list and does not add to it, so the
    // final row makes no ILBM.
    const FormatCase kCases[] = {
        {{}, {"x.dbl", "x.lbm"}, "x.lbm", "the default: ILBM alone"},
        {{"--format", "ilbm"}, {"x.dbl", "x.lbm"}, "x.lbm", "ILBM named"},
        {{"--format=png"}, {"x.dbl", "x.png"}, "x.png", "PNG alone: quorbex's ILBM stays in the slot"},
        {{"--format", "ilbm,png"}, {"x.dbl", "x.lbm", "x.png"}, "x.png", "both, the PNG last"},
        {{"--format", "png,ilbm"}, {"x.dbl", "x.lbm", "x.png"}, "x.lbm", "both, the ILBM last"},
        {{"--format", "png", "--no-dbl"}, {"x.png"}, "x.png", "the PNG and nothing else"},
        {{"--format", "ilbm", "--format", "png"}, {"x.dbl", "x.png"}, "x.png", "the last --format counts"},
    };
    for (const FormatCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        std::string report = dir.pathOf("report.txt");
        std::vector<std::string> arguments = row.options;
        arguments.insert(arguments.end(), {"--report", report, source, target});
        BatchResult result = runBatch(dir, arguments);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, summaryLine(1, 0, 0, 0, 0, 0));
        EXPECT_EQ(readWhole(report), std::string("converted\tx.dig\t") + row.last + "\n");
        std::map<std::string, std::string> found = snapshot(target);
        std::vector<std::string> names;
        for (const auto& entry : found) names.push_back(entry.first);
        // Comparing the full list of names catches a missing output as well as one that was not
        // asked for, such as the ILBM that quorbex writes when PNG alone is wanted.
        EXPECT_EQ(names, row.made);
        Plain plain = convertPlainly(digitizerNumber(1));
        // Looking with count first keeps operator[] from adding an empty entry for a format that
        // was not asked for. Whether the file ought to be there was settled by the names above.
        EXPECT_TRUE(found.count("x.lbm") == 0 || found["x.lbm"] == plain.picture);
        EXPECT_TRUE(found.count("x.dbl") == 0 || found["x.dbl"] == plain.blockList);

        SCOPED_TRACE("again, and then without the input");
        BatchResult again = runBatch(dir, arguments);
        EXPECT_EQ(again.standardError, summaryLine(0, 1, 0, 0, 0, 0));
        fs::remove(source + "/x.dig");
        // The result of this run is dropped; what counts is the report, which it writes afresh.
        runBatch(dir, arguments);
        std::string orphans;
        // With its input gone, each output becomes an orphan, PNGs and block lists included. The
        // report names them in sorted order, the same order as in made.
        for (const std::string& name : row.made) orphans += "orphan\t" + name + "\tno input gives this name\n";
        EXPECT_EQ(readWhole(report), orphans);
    }
}

// The second run asks for both formats in all rows, so firstFormats decides whether a PNG or just
// an ILBM is there when change is called.
struct PngChangeCase {
    const char* firstFormats;  // of the first run; the second asks for ilbm,png
    std::function<void(const std::string& target)> change;
    bool convertedAgain;
    const char* why;
};

TEST(BatchPng, OnlyAWholeStampedPngIsUpToDate) {
    // Flips one bit in the last byte, which in a PNG belongs to the CRC of the closing chunk. The
    // length stays the same and the stamp is put back, so the file's bytes are all that can tell
    // the second run about it.
    auto flipLastByte = [](const std::string& t) {
        std::string png = readWhole(t + "/x.png");
        png.back() = static_cast<char>(png.back() ^ 1);
        writeWhole(t + "/x.png", png);
        // Must follow the write, which stamps the file with the current time; otherwise the row
        // would pass for the wrong reason.
        setModificationTime(t + "/x.png", kInputTime);
    };
    const PngChangeCase kCases[] = {
        {"ilbm,png", [](const std::string&) {}, false, "nothing changed"},
        {"ilbm", [](const std::string&) {}, true, "no PNG yet after an ILBM-only run"},
        {"ilbm,png", [](const std::string& t) { ASSERT_EQ(truncate((t + "/x.png").c_str(), 60), 0); }, true,
         "a PNG cut short"},
        {"ilbm,png", flipLastByte, true, "a PNG whose last CRC is wrong"},
        {"ilbm,png", [](const std::string& t) { setModificationTime(t + "/x.png", kInputTime - 60); }, true,
         "the PNG's stamp is older"},
        {"ilbm,png", [](const std::string& t) { fs::remove(t + "/x.lbm"); }, true, "the ILBM missing"},
    };
    for (const PngChangeCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        setModificationTime(source + "/x.dig", kInputTime);
        ASSERT_EQ(runBatch(dir, {"--format", row.firstFormats, source, target}).exitStatus, 0);
        // Runs after a first run that has succeeded, which flipLastByte relies on: it takes the
        // last byte of x.png, and an empty file has none.
        row.change(target);
        BatchResult result = runBatch(dir, {"--format", "ilbm,png", source, target});
        EXPECT_EQ(result.exitStatus, 0);
        // A lone damaged or missing output sends the whole unit through conversion again, so the
        // counts are 1 and 0, or 0 and 1 when nothing is to be done.
        EXPECT_EQ(result.standardError, summaryLine(row.convertedAgain, !row.convertedAgain, 0, 0, 0, 0));
        Plain plain = convertPlainly(digitizerNumber(1));
        EXPECT_TRUE(readWhole(target + "/x.lbm") == plain.picture);
        // Without the decoder just this check is passed over; the counts and the ILBM are still
        // tested in each row.
        if (pngDecoderAvailable()) expectPngOfPicture(target + "/x.png", plain.picture);
    }
}

// In place, a digitizer file named like a PNG output is a clash, and a file
// of the user's at a PNG's name is in the way; neither is touched.
TEST(BatchPng, InPlaceThePngNamesAreCheckedAsEveryOutputsAre) {
    ScratchDirectory dir;
    std::string archive = dir.pathOf("archive");
    writeWhole(archive + "/y.png", digitizerNumber(1));
    writeWhole(archive + "/w.dig", digitizerNumber(2));
    writeWhole(archive + "/w.png", "my own drawing");
    writeWhole(archive + "/z.dig", digitizerNumber(3));
    std::map<std::string, std::string> before = snapshot(archive);
    BatchResult result = runBatch(dir, {"--format", "ilbm,png", archive, archive});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "w.dig: in the way: w.png is a file of the source that is no PNG\n"
                                    "y.png: its PNG would take its own name; not converted\n" +
                                        summaryLine(1, 0, 1, 1, 0, 0, "1 in the way: ... is a file of the source that is no PNG"));
    std::map<std::string, std::string> after = snapshot(archive);
    for (const auto& [name, bytes] : before) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(after[name] == bytes) << "changed";
    }
    EXPECT_EQ(after.size(), before.size() + 3) << "z's block list, ILBM and PNG";
}

struct OrderCase {
    const char* formats;
    const char* inTheWay;  // made a directory while quorbex runs
    std::vector<std::string> placed;
    const char* why;
};

// Something comes at an output's name while quorbex runs: the outputs placed
// before it stay, those after it are not placed, so the last format named is
// in TARGET only when its whole unit is.
TEST(BatchPng, AnOutputInTheWayKeepsTheOnesAfterItOut) {
    const OrderCase kCases[] = {
        {"ilbm,png", "x.png", {"x.dbl", "x.lbm"}, "the PNG last: the ILBM is there, the next run makes the PNG"},
        {"png,ilbm", "x.png", {"x.dbl"}, "the ILBM last: it waits for the PNG"},
        {"ilbm,png", "x.lbm", {"x.dbl"}, "the PNG waits for the ILBM"},
        {"png,ilbm", "x.lbm", {"x.dbl", "x.png"}, "the ILBM last: the PNG is there"},
    };
    for (const OrderCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        std::string wrapper = writeWrapper(dir, "mkdir -p '" + target + "/" + row.inTheWay + "'");
        BatchResult result = runBatch(dir, {"-j", "1", "--format", row.formats, "--quorbex", wrapper, source, target});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardError, "x.dig: in the way: " + std::string(row.inTheWay) + " in the target is a directory\n" +
                                            summaryLine(0, 0, 1, 0, 0, 0, "1 in the way: ... in the target is a directory"));
        std::vector<std::string> files;
        for (const auto& entry : snapshot(target)) {
            if (entry.first.back() != '/') files.push_back(entry.first);
        }
        EXPECT_EQ(files, row.placed);
    }
}

// A PNG that cannot be made fails its file with the reason, and no output
// of that file reaches TARGET; the next file is converted as usual.
TEST(BatchPng, APngThatCannotBeMadeLeavesNothingOfItsFile) {
    struct FailCase {
        const char* afterQuorbex;  // done in the slot once quorbex wrote its outputs
        const char* reason;
        const char* why;
    };
    const FailCase kCases[] = {
        {"truncate -s 72503 p.lbm", "the picture quorbex wrote cannot be read back; no PNG made", "a picture cut short"},
        {"printf X | dd of=p.lbm bs=1 seek=816 conv=notrunc 2>/dev/null",
         "the picture quorbex wrote cannot be read back; no PNG made", "a picture whose BODY tag is wrong"},
        {"rm p.lbm", "quorbex wrote no picture", "no picture"},
    };
    for (const FailCase& row : kCases) {
        for (const char* formats : {"png", "ilbm,png"}) {
            SCOPED_TRACE(std::string(row.why) + ", --format " + formats);
            ScratchDirectory dir;
            std::string source = dir.pathOf("source");
            std::string target = dir.pathOf("target");
            writeWhole(source + "/a_bad.dig", digitizerNumber(1));
            writeWhole(source + "/b_good.dig", digitizerNumber(2));
            std::string wrapper = writeWrapper(dir, "case \"$INPUT\" in *a_bad*) '" + quorbexCommand().back() +
                                                        "' \"$@\" || exit; " + row.afterQuorbex + "; exit 0;; esac");
            BatchResult result =
                runBatch(dir, {"-j", "1", "--format", formats, "--quorbex", wrapper, source, target});
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError,
                      "a_bad.dig: " + std::string(row.reason) + "\n" + summaryLine(1, 0, 1, 0, 0, 0, std::string("1 ") + row.reason));
            std::vector<std::string> names;
            for (const auto& entry : snapshot(target)) names.push_back(entry.first);
            std::vector<std::string> expected = {"b_good.dbl"};
            if (std::string(formats) != "png") expected.push_back("b_good.lbm");
            expected.push_back("b_good.png");
            EXPECT_EQ(names, expected) << "something of a_bad, or a working file, reached TARGET";
        }
    }
}

// TARGET fills up while the PNG is written: the file fails, nothing of it is
// placed, no conversion starts after it, and the rerun after space is freed
// goes on.
TEST(BatchPng, AFullTargetWhileThePngIsWrittenStopsNewConversions) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to mount a small file system");
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    fs::create_directories(target);
    TmpfsMount small(target, "size=2m");
    QUORBEX_NEEDS(small.mounted, "a tmpfs mount");
    for (std::uint16_t i = 0; i < 4; ++i) writeWhole(source + "/x" + std::to_string(i) + ".dig", digitizerNumber(i));
    // After the second conversion, what space is left goes to a file of its own.
    std::string filler = target + "/filler";
    std::string wrapper = writeWrapper(dir, "case \"$INPUT\" in *x1*) '" + quorbexCommand().back() +
                                                "' \"$@\" || exit; dd if=/dev/zero of='" + filler +
                                                "' bs=4096 2>/dev/null; exit 0;; esac");
    BatchResult full = runBatch(dir, {"-j", "1", "--format", "ilbm,png", "--quorbex", wrapper, source, target});
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.standardError, "x1.dig: cannot be placed in the target: x1.png: No space left on device\n"
                                  "quorbex-batch: '" + target + "' is full: 2 not converted; free some space and run again\n" +
                                      summaryLine(1, 0, 1, 0, 0, 0, "1 cannot be placed in the target: ...: No space left on device"));
    EXPECT_EQ(wrapperCalls(dir), 2);
    for (const char* name : {"x1.dbl", "x1.lbm", "x1.png"}) EXPECT_FALSE(fs::exists(target + "/" + name)) << name;
    fs::remove(filler);
    BatchResult rerun = runBatch(dir, {"--format", "ilbm,png", source, target});
    EXPECT_EQ(rerun.exitStatus, 0);
    EXPECT_EQ(rerun.standardError, summaryLine(3, 1, 0, 0, 0, 0));
}

// Something else kills the slot's PNG maker, or stops it, before the second
// file's PNG: a death is said once and the batch makes those PNGs itself,
// exactly; a maker that hangs falls under --timeout like its conversion,
// which fails with nothing of it placed, and the next PNG gets a new maker.
TEST(BatchPng, APngMakerKilledOrStoppedByOthers) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    struct MakerCase {
        const char* signal;
        int exitStatus;
        std::vector<std::string> made;
        const char* lines;  // the failure lines
        const char* reasons;  // as the summary counts them
    };
    const MakerCase kCases[] = {
        {"KILL", 0, {"x1", "x2", "x3"}, "", ""},
        {"STOP", 1, {"x1", "x3"}, "x2.dig: took longer than 2 s\n", "1 took longer than 2 s"},
    };
    for (const MakerCase& row : kCases) {
        SCOPED_TRACE(row.signal);
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        for (std::uint16_t i = 1; i <= 3; ++i) writeWhole(source + "/x" + std::to_string(i) + ".dig", digitizerNumber(i));
        // The second conversion's only sibling is the maker that made the first PNG.
        std::string signalled = dir.pathOf("signalled");
        std::string wrapper = writeWrapper(
            dir, "case \"$INPUT\" in *x2*) maker=$(tr ' ' '\\n' < /proc/$PPID/task/$PPID/children | grep -vx $$ | grep .); "
                 "kill -" + std::string(row.signal) + " $maker && echo $maker > '" + signalled + "'; "
                 "[ " + row.signal + " = STOP ] || while kill -0 $maker 2>/dev/null; do sleep 0.01; done;; esac");
        BatchRequest request;
        request.prefix = {"timeout", "60"};  // a maker that hangs would hold the batch
        request.arguments = {"-j", "1", "--timeout", "2", "--format", "png", "--quorbex", wrapper, source, target};
        request.errorFile = dir.pathOf("errors.txt");
        BatchResult result = runBatch(request);
        std::string maker = readWhole(signalled);
        ASSERT_NE(maker, "") << "no maker was found to signal";
        maker.pop_back();
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        std::string told = std::string(row.signal) == "KILL"
                               ? "quorbex-batch: a PNG maker (process " + maker +
                                     ") was ended by signal 9; the batch makes those PNGs itself\n"
                               : "";
        int converted = static_cast<int>(row.made.size());
        EXPECT_EQ(result.standardError, told + row.lines + summaryLine(converted, 0, 3 - converted, 0, 0, 0, row.reasons));
        std::vector<std::string> names;
        for (const auto& entry : snapshot(target)) names.push_back(entry.first);
        std::vector<std::string> expected;
        for (const std::string& stem : row.made) {
            expected.insert(expected.end(), {stem + ".dbl", stem + ".png"});
            expectPngOfPicture(target + "/" + stem + ".png",
                               convertPlainly(digitizerNumber(static_cast<std::uint16_t>(stem[1] - '0'))).picture);
        }
        EXPECT_EQ(names, expected);
    }
}

// A stop while PNGs are being made: what was placed stays whole, nothing
// else of the run reaches TARGET, and no index page is written.
TEST(BatchPng, AStopLeavesWholeUnitsAndWritesNoPages) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    for (const char* name : {"a", "b", "c"}) writeWhole(source + "/" + name + ".dig", digitizerNumber(1));
    std::string wrapper = writeWrapper(dir, "case \"$INPUT\" in *b.dig) kill -TERM $PPID;; esac");
    BatchResult result =
        runBatch(dir, {"-j", "1", "--format", "ilbm,png", "--index", "--quorbex", wrapper, source, target});
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_EQ(result.standardError, "quorbex-batch: stopped, 2 not converted\n" + summaryLine(1, 0, 0, 0, 0, 0));
    std::vector<std::string> names;
    for (const auto& entry : snapshot(target)) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"a.dbl", "a.lbm", "a.png"}));
}

}  // namespace
