// The batch's rules that need no tree, called directly: shares, letter case,
// the order names are shown in, output stems, whole outputs and the kinds of
// names, stamps, the progress line, the reasons the summary counts, the
// report's escapes, the trusted steps to a path.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch.h"
#include "batch_support.h"
#include "png_file.h"
#include "scratch_directory.h"
#include "trusted_path.h"
#include "whole_outputs.h"

namespace {

// The shard the plan gives a digitizer file whose output stem is at path
// ("a/b/scan"), 1 to shards: a tree of its directories, planned once per shard.
long shardOfStem(const std::string& path, long shards) {
    Tree tree;
    // The root is directory 0, its own parent, with an empty name.
    tree.directories.push_back({0, "", 1, 1});
    std::size_t start = 0;
    // Each directory becomes the child of the one pushed before it. For "a/b/scan_0001", "a" gets
    // parent 0 and "b" parent 1, and the entry lands in directory 2 as scan_0001.dig. The last
    // number is taken before the push, so it runs 2, 3 and on after the root's 1 and no two
    // directories share it.
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        std::uint32_t parent = static_cast<std::uint32_t>(tree.directories.size() - 1);
        tree.directories.push_back({parent, path.substr(start, slash - start), 1, tree.directories.size() + 1});
    }
    Entry entry;
    entry.directory = static_cast<std::uint32_t>(tree.directories.size() - 1);
    entry.name = path.substr(start) + ".dig";
    entry.digitizer = true;
    entry.device = 1;
    entry.inode = 1000;
    tree.entries.push_back(entry);
    // 0 stands for no shard at all and -1 for more than one. Shards count from 1, so either result
    // fails every comparison with an expected share.
    long found = 0;
    for (long shard = 1; shard <= shards; ++shard) {
        Options options;
        options.shard = shard;
        options.shards = shards;
        // The tree has a single entry, so its fate is the first one.
        if (planBatch(options, Roots{}, tree, WorkArea{}).fates[0].inShare) found = found == 0 ? shard : -1;
    }
    return found;
}

// Shards on different machines and builds must agree, so a share may never
// change: these figures are fixed once and for all.
TEST(BatchRules, SharesAreTheSameEverywhere) {
    struct ShareCase {
        const char* path;
        long shards;
        long share;
        const char* why;
    };
    // The rows with upper and lower case of one path are pairs: both must give the same share, in
    // ASCII as in the two-byte UTF-8 letters, and in directories as in names.
    const ShareCase kCases[] = {
        {"scan_0001", 16, 10, "a plain name"},
        {"a/b/scan_0001", 16, 12, "the directories count"},
        {"A/B/SCAN_0001", 16, 12, "directories and names that differ in case fall together"},
        {"SCAN", 4, 4, "upper case"},
        {"scan", 4, 4, "names that differ in case fall together"},
        {"\xC3\xA4rger", 7, 7, "non-ASCII"},
        {"\xC3\x84RGER", 7, 7, "non-ASCII folded"},
        {"x", 1, 1, "one shard takes all"},
    };
    for (const ShareCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(shardOfStem(row.path, row.shards), row.share);
    }
}

// Folding goes to upper case and works on UTF-8 bytes; stems are what remains of an input's name
// once its extension is off.
TEST(BatchRules, LetterCaseAndStems) {
    struct FoldCase {
        const char* name;
        const char* folded;
        const char* why;
    };
    // The last letter of the second row, U+00FF, folds to U+0178, which lies outside Latin-1. In
    // the row with broken bytes, 0xFF never occurs in UTF-8 and the closing 0xC3 lacks its second
    // byte, so both must pass unchanged while the letters around them fold. The literal is split
    // there because a hex escape would otherwise take the b as another digit.
    const FoldCase kFolds[] = {
        {"Scan_01.dig", "SCAN_01.DIG", "ASCII"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xBF", "\xC3\x84\xC3\x96\xC3\x9C\xC5\xB8", "Latin-1, and y with diaeresis outside it"},
        {"\xC3\xB7", "\xC3\xB7", "the division sign is no letter"},
        {"\xC4\x8D\xC5\x82", "\xC4\x8C\xC5\x81", "Latin Extended-A, both halves"},
        {"\xCF\x82\xCE\xB1", "\xCE\xA3\xCE\x91", "Greek, final sigma too"},
        {"\xD0\xB6\xD1\x91", "\xD0\x96\xD0\x81", "Cyrillic"},
        {"a\xFF" "b\xC3", "A\xFF" "B\xC3", "bytes that are no UTF-8 stand for themselves"},
        {"", "", "empty"},
    };
    for (const FoldCase& row : kFolds) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(foldLetterCase(row.name), row.folded);
    }
    struct StemCase {
        const char* name;
        bool fullNames;
        const char* stem;
        const char* why;
    };
    // A dot counts as an extension's start only behind at least one character: ".dig" stays whole,
    // while "x." loses its dot.
    const StemCase kStems[] = {
        {"SCAN.DIG", false, "SCAN", "the last extension goes"},
        {"archive.tar.dig", false, "archive.tar", "only the last"},
        {".dig", false, ".dig", "a leading dot opens none"},
        {"x", false, "x", "one character, no extension"},
        {"x.", false, "x", "an empty extension"},
        {"SCAN.DIG", true, "SCAN.DIG", "--full-names keeps it"},
    };
    for (const StemCase& row : kStems) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(outputStem(row.name, row.fullNames), row.stem);
    }
}

// Each list is in the order the pages and the console show it; sorted from
// its reverse, it must come out as it stands.
TEST(BatchRules, NamesSortAsPeopleReadThem) {
    struct OrderCase {
        std::vector<std::string> names;
        // Chooses the comparison: pathComesBefore goes by the parts between slashes, comesBefore
        // takes the string as one name.
        bool paths;
        const char* why;
    };
    // Bytes decide only when everything else is equal: a01b2 precedes a1b2, both reading 1 and 2,
    // because '0' sorts before '1', yet a1b10 follows them since 10 is more than 2. In the first
    // row of paths, plain bytes would put "a b/y" first, as a space sorts before a slash; compared
    // part by part, "a" comes before "a b".
    const OrderCase kCases[] = {
        {{"SCAN2", "scan3", "SCAN10", "Scan10", "scan10"}, false,
         "letter case folded, numbers by value, names alike by their bytes"},
        {{"capture-309.Dig", "SCAN_0001.DIG", "SCAN_0002.DIG"}, false, "not upper case before lower case"},
        {{"a1b", "a01b2", "a1b2", "a1b10"}, false, "leading zeros: the same number, and then the bytes"},
        {{"x9", "x00000000000000000000010", "x99999999999999999999999"}, false, "numbers longer than any integer"},
        {{"a", "a-b", "a1", "aa", "ab"}, false, "a name before its longer names; digits after - and before letters"},
        {{"Urlaub", "Zebra", "\xC3\xBCrlaub1", "\xC3\x9Crlaub2"}, false, "umlauts folded, after the ASCII letters"},
        {{"", "0"}, false, "an empty name first"},
        {{"a/b/x", "a/z", "a b/y", "b"}, true, "one part of the path at a time"},
        {{"DISK2/x", "DISK10/b", "disk10/a"}, true, "folders as names, each folder's names together"},
        {{"locked/", "locked/x.dig"}, true, "a folder that could not be read before what it holds"},
    };
    for (const OrderCase& row : kCases) {
        SCOPED_TRACE(row.why);
        // Starting from the reverse, a comparison that calls everything equal is unlikely to pass
        // by leaving the list alone.
        std::vector<std::string> sorted(row.names.rbegin(), row.names.rend());
        std::sort(sorted.begin(), sorted.end(), row.paths ? pathComesBefore : comesBefore);
        EXPECT_EQ(sorted, row.names);
        // std::sort needs a strict order, in which no name comes before itself.
        for (const std::string& name : row.names) EXPECT_FALSE((row.paths ? pathComesBefore : comesBefore)(name, name));
    }
}

// The summary counts failures by their reason with the entry's names left out.
TEST(BatchRules, AReasonWithoutItsNames) {
    struct ReasonCase {
        const char* detail;
        const char* reason;
        const char* why;
    };
    // The names one entry can appear under: its input, its two outputs and its directory. The
    // quote inside them means a name's end cannot be found by looking for the next quote.
    const std::vector<std::string> names = {"d/it's x.dig", "d/it's x.lbm", "d/it's x.dbl", "d"};
    // A quoted name goes together with its quotes and a space beside it, so "Can not read 'd/it's
    // x.dig'." becomes "Can not read."; a bare name leaves "..." in its place. Names must match
    // whole: "d" is in the list, yet "d/other.lbm" stays as it is.
    const ReasonCase kCases[] = {
        {"'d/it's x.dig' is truncated.", "is truncated.", "quorbex's name first, a quote in it"},
        {"Can not read 'd/it's x.dig'.", "Can not read.", "quorbex's name last"},
        {"Color palette error.", "Color palette error.", "no name at all"},
        {"Disk full.", "Disk full.", "the same for every output"},
        {"in the way: d/it's x.lbm in the target is a directory", "in the way: ... in the target is a directory",
         "the batch's own reason"},
        {"in the way: d in the target is a file", "in the way: ... in the target is a file", "a directory on the way"},
        {"cannot be placed in the target: d/it's x.dbl: No space left on device",
         "cannot be placed in the target: ...: No space left on device", "a name before its cause"},
        {"in the way: d/other.lbm in the target is a directory", "in the way: d/other.lbm in the target is a directory",
         "another entry's name stays"},
        {"took longer than 60 s", "took longer than 60 s", "the batch's reason without a name"},
    };
    for (const ReasonCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(reasonWithoutNames(row.detail, names), row.reason);
    }
}

// The bytes in a file in memory, as the checks see a file in TARGET.
bool wholeAs(bool (*isWhole)(int, const struct stat&), const std::string& bytes) {
    // The write leaves the file's offset at its end, so a check has to read by position or seek
    // back first.
    int file = memfd_create("output", MFD_CLOEXEC);
    EXPECT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    struct stat status;
    fstat(file, &status);
    bool whole = isWhole(file, status);
    close(file);
    return whole;
}

TEST(BatchRules, WholeOutputs) {
    // Sixteen bytes, the length a label has in a block list; the row with substr(0, 15) is one
    // short of it.
    const std::string label = "FACE            ";
    struct WholeCase {
        std::string bytes;
        bool blockList;
        bool whole;
        const char* why;
    };
    // A block list is a count line, then for each block a line of numbers and a 16-byte label,
    // every one ended by CR LF. A label byte 0x0A takes two bytes in the file, so that label is 17
    // bytes long there and still whole. The pictures hold nothing but zeros behind FORM, so only
    // that tag and the length, 72,504 bytes in all, can tell them apart.
    const WholeCase kCases[] = {
        {"#1\r\n@16:8(64:48)1:0\r\n" + label + "\r\n", true, true, "one entry"},
        {"#0\r\n", true, true, "no blocks"},
        {"#2\r\n@16:8(64:48)1:0\r\n" + label + "\r\n", true, false, "fewer entries than counted"},
        {"#1\r\n@16:8(64:48)1:0\r\n" + label + "\r\nx", true, false, "bytes behind the last entry"},
        {"#1\n@16:8(64:48)1:0\n" + label + "\n", true, false, "LF alone"},
        {"#1\r\n@16:8(64:48)1:0\r\nFA\r\nCE           \r\n", true, true, "a label byte 0x0A stands as CR LF"},
        {"#1\r\n@16:8(64:48)1:0\r\nFACE\rx         \r\r\n", true, true, "label bytes 0x0D stay, the last one too"},
        {"#1\r\n@16:8(64:48)1:0\r\n" + label.substr(0, 15) + "\r\n", true, false, "a label one byte short"},
        {"#1\r\n@16:8(64:48)1\r\n" + label + "\r\n", true, false, "an entry line cut short"},
        {"#1\r\n@65535:65535(65535:65535)65535:65535\r\n" + label + "\r\n", true, true, "the largest numbers"},
        {"#1\r\n@65536:8(64:48)1:0\r\n" + label + "\r\n", true, false, "a number past 16 bits"},
        {"#1\r\n@100000:8(64:48)1:0\r\n" + label + "\r\n", true, false, "a number of six digits"},
        {"", true, false, "empty"},
        {"FORM" + std::string(72500, '\0'), false, true, "a picture"},
        {"FORM" + std::string(72499, '\0'), false, false, "a picture one byte short"},
        {"MROF" + std::string(72500, '\0'), false, false, "no FORM"},
    };
    for (const WholeCase& row : kCases) {
        SCOPED_TRACE(row.why);
        // The block list's check and the picture's have the same signature, so each row picks the
        // one it is meant for.
        EXPECT_EQ(wholeAs(row.blockList ? blockListIsWhole : pictureIsWhole, row.bytes), row.whole);
    }
}

// A salvage's outputs are told by the longest suffix their name ends in, and
// its picture is whole only with a Warning line in it.
TEST(BatchRules, SalvagedOutputsByNameAndWhole) {
    struct NameCase {
        const char* name;
        // Compared by address: kindOfName must return a pointer to the very object named here, or
        // null for a name that is no output's.
        const OutputKind* kind;
        const char* stem;
    } const kNames[] = {
        {"x.salvaged.png", &kSalvagedPngKind, "x"},
        {"x.salvaged.dbl", &kSalvagedBlockListKind, "x"},
        {"x.dig.salvaged.png", &kSalvagedPngKind, "x.dig"},
        {"x.png", &kPngKind, "x"},
        {".salvaged.png", &kPngKind, ".salvaged"},
        {"x.salvaged.lbm", &kIlbmKind, "x.salvaged"},
        {"x.salvaged", nullptr, ""},
    };
    for (const NameCase& row : kNames) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kindOfName(row.name), row.kind);
        // The stem needs a kind to cut by, and the row for "x.salvaged" has none to dereference.
        if (row.kind != nullptr) {
            EXPECT_EQ(stemOf(row.name, *row.kind), row.stem);
        }
    }
    struct PictureCase {
        std::vector<PngText> texts;
        std::size_t cut;  // bytes taken off its end
        bool whole;
        const char* why;
    } const kPictures[] = {
        {{{"Warning", "Salvaged: 1 colour conflict"}, {"Software", "quorbex-batch"}}, 0, true, "with its Warning line"},
        {{{"Software", "quorbex-batch"}}, 0, false, "no Warning line: a PNG passed off as salvaged"},
        {{{"Warning", ""}}, 0, false, "an empty one"},
        {{{"Warning", "Salvaged: 1 colour conflict"}}, 1, false, "cut short"},
    };
    const std::uint8_t pixel[4] = {1, 2, 3, 0};
    for (const PictureCase& row : kPictures) {
        SCOPED_TRACE(row.why);
        int file = memfd_create("png", MFD_CLOEXEC);
        std::string failure;
        ASSERT_TRUE(writeRgbaPng(file, pixel, 1, 1, row.texts, failure)) << failure;
        struct stat status;
        fstat(file, &status);
        // A cut of 0 leaves the file at its full length; the last row loses one byte.
        ASSERT_EQ(ftruncate(file, status.st_size - static_cast<off_t>(row.cut)), 0);
        // Read again because the check is handed the status: the earlier one would still give the
        // length before the cut.
        fstat(file, &status);
        EXPECT_EQ(salvagedPngIsWhole(file, status), row.whole);
        close(file);
    }
}

TEST(BatchRules, StampsAllowForCoarseFileSystemTimes) {
    struct StampCase {
        long inputSeconds, inputNanoseconds, outputSeconds, outputNanoseconds;
        bool matches;
        const char* why;
    };
    // An output matches with the input's exact time, or with its nanoseconds at zero and its
    // seconds either the same or rounded down to an even number, so 1001 may become 1000. From
    // 1002, already even, 1000 is no rounding and does not match.
    const StampCase kCases[] = {
        {1001, 500, 1001, 500, true, "the same time"},
        {1001, 500, 1001, 0, true, "cut to the second"},
        {1001, 500, 1000, 0, true, "cut to two seconds"},
        {1000, 500, 1000, 0, true, "an even second cut"},
        {1001, 500, 1002, 0, false, "rounded up is another time"},
        {1001, 500, 1001, 400, false, "other nanoseconds"},
        {1002, 0, 1000, 0, false, "two seconds before"},
    };
    for (const StampCase& row : kCases) {
        SCOPED_TRACE(row.why);
        struct stat input = {}, output = {};
        input.st_mtim = {row.inputSeconds, row.inputNanoseconds};
        output.st_mtim = {row.outputSeconds, row.outputNanoseconds};
        // The output's status goes first and the input's second; swapped, the rows with cut times
        // would fail.
        EXPECT_EQ(stampMatches(output, input), row.matches);
    }
}

TEST(BatchRules, TheProgressLine) {
    struct ProgressCase {
        // In order: files done, files in all, failures, seconds gone by.
        ProgressFigures figures;
        const char* text;
        const char* why;
    };
    // 1,234 files in 10 s are 123.4 a second, shown as 123, and the 3,766 left take about 31 s. 30
    // files in 10 s show one decimal, 3.0, and the 99,970 left take some 33,323 s, or 9 h 15 min.
    // In the last row 7 done are held to the 3 there are before the rate is taken: 3 in 2 s make
    // 1.5, and with none left no time is told.
    const ProgressCase kCases[] = {
        {{0, 5000, 0, 0}, "0 of 5,000 \xC2\xB7 0 failed", "nothing done yet: no rate"},
        {{1234, 5000, 2, 10}, "1,234 of 5,000 \xC2\xB7 2 failed \xC2\xB7 123 files/s \xC2\xB7 about 31 s left", "on its way"},
        {{30, 100000, 0, 10}, "30 of 100,000 \xC2\xB7 0 failed \xC2\xB7 3.0 files/s \xC2\xB7 about 9 h 15 min left", "hours"},
        {{7, 3, 1, 2}, "3 of 3 \xC2\xB7 1 failed \xC2\xB7 1.5 files/s", "never more done than there are"},
    };
    for (const ProgressCase& row : kCases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(progressText(row.figures), row.text);
    }
    EXPECT_EQ(scanText(12345), "scanning \xC2\xB7 12,345 files");
    // These four columns take five bytes, as the dot is two in UTF-8; a cut counted in bytes would
    // split it.
    EXPECT_EQ(cutToWidth("12 \xC2\xB7 34", 4), "12 \xC2\xB7") << "the dot is one column";
    EXPECT_EQ(cutToWidth("short", 80), "short");
}

TEST(BatchRules, ReportEscapes) {
    // The backslash is escaped too, which keeps the escapes unambiguous: a TAB becomes one
    // backslash and t, while a backslash followed by t in a name becomes two backslashes and t.
    EXPECT_EQ(escapedForReport("a\\b\tc\nd\re"), "a\\\\b\\tc\\nd\\re");
    EXPECT_EQ(escapedForReport("plain \xC3\xA4"), "plain \xC3\xA4");
}

// The steps end where the kernel's own lookup would, by trusted links (the
// test's own), "..", missing parts made on request, and never loop.
TEST(BatchRules, TrustedPathsEndWhereTheKernelsLookupDoes) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("a/b/file"), "x");
    // The first link is relative to its own directory and the second absolute, so the steps have
    // to go on from the link's place in one case and start again at the root in the other.
    std::filesystem::create_symlink("a/b", dir.pathOf("tob"));
    std::filesystem::create_symlink(dir.pathOf("a"), dir.pathOf("absolute"));
    std::filesystem::create_symlink("loop2", dir.pathOf("loop1"));
    std::filesystem::create_symlink("loop1", dir.pathOf("loop2"));
    // Neither new nor new/deep exists yet; only the row that asks for creation follows this link.
    std::filesystem::create_symlink("new/deep", dir.pathOf("tonew"));
    struct PathCase {
        std::string path;
        bool create;
        int error;           // 0: opens
        std::string reaches;  // what it opens, when it does
        const char* why;
    };
    // ".." must be taken from where a link led: tob leads to a/b, ".." from there to a, and b back
    // to a/b. Striking "tob/.." out of the text would look for b in the scratch directory, where
    // there is none.
    const PathCase kCases[] = {
        {dir.pathOf("tob"), false, 0, "a/b", "a relative link"},
        {dir.pathOf("absolute/b/.."), false, 0, "a", "an absolute link, then .."},
        {dir.pathOf("tob/../b//./"), false, 0, "a/b", ".. from where a link led, doubled and trailing slashes"},
        {dir.pathOf("loop1"), false, ELOOP, "", "links in a circle"},
        {dir.pathOf("tob/file"), false, ENOTDIR, "", "a file on the way"},
        {dir.pathOf("missing"), false, ENOENT, "", "missing, not to be made"},
        {dir.pathOf("tonew"), true, 0, "new/deep", "made where a link points"},
    };
    for (const PathCase& row : kCases) {
        SCOPED_TRACE(row.why);
        std::string refused;
        // Cleared so that a value left by an earlier row cannot pass for this row's error.
        errno = 0;
        int opened = openTrustedDirectory(row.path, row.create, O_RDONLY, refused);
        // Stays empty even in rows that fail: a loop, a file on the way or a missing part is told
        // by errno, not as a refusal.
        EXPECT_EQ(refused, "");
        if (row.error != 0) {
            EXPECT_EQ(opened, -1);
            EXPECT_EQ(errno, row.error);
            continue;
        }
        ASSERT_GE(opened, 0) << std::strerror(errno);
        struct stat got;
        struct stat wanted;
        EXPECT_EQ(fstat(opened, &got), 0);
        // The kernel resolves the plain path by itself, and equal inode numbers show that both
        // lookups ended at the same directory.
        EXPECT_EQ(stat(dir.pathOf(row.reaches).c_str(), &wanted), 0);
        EXPECT_EQ(got.st_ino, wanted.st_ino);
        close(opened);
    }
    std::string name;
    std::string refused;
    EXPECT_EQ(openTrustedParent(dir.pathOf("a/"), O_PATH, name, refused), -1);
    EXPECT_EQ(errno, EISDIR) << "a path ending in / names no file";
    // report.txt does not exist: only the directory before the last part is opened, through the
    // link, and the last part comes back in name.
    int parent = openTrustedParent(dir.pathOf("tob/report.txt"), O_PATH, name, refused);
    EXPECT_GE(parent, 0);
    EXPECT_EQ(name, "report.txt");
    // The check above lets the test go on after a failure, so the descriptor is closed only if
    // there is one.
    if (parent >= 0) close(parent);
}

}  // namespace
