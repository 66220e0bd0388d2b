// --salvage: what survives of the files quorbex refuses for a cut, a failed
// read or a colour conflict, read back by independent programs (pngcheck,
// python3-pil) and held pixel for pixel to the model's salvage of the same
// bytes; and the rules a salvage's outputs follow like every output: placed
// as a unit, up to date, gone once the input is repaired, never in place of
// a whole conversion, stopped, timed out, in a full TARGET, in shards.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "digitizer_builder.h"
#include "digitizer_model.h"
#include "machine_needs.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "replay_oracle.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

const long kInputTime = 1700000001;
const char kSoftware[] = "quorbex-batch " QUORBEX_EXPECTED_VERSION;

// The summary with --salvage, the last line.
std::string summary(int converted, int salvaged, int upToDate, int failed, const std::string& reasons = "") {
    return "quorbex-batch: " + std::to_string(converted) + " converted, " + std::to_string(salvaged) + " salvaged, " +
           std::to_string(upToDate) + " up to date, 0 clashing, 0 not digitizer files, 0 skipped, " +
           std::to_string(failed) + " failed" + (reasons.empty() ? "" : ": " + reasons) + "\n";
}

std::string lastLine(const std::string& text) { return text.substr(text.rfind('\n', text.size() - 2) + 1); }
std::string allButTheLastLine(const std::string& text) { return text.substr(0, text.rfind('\n', text.size() - 2) + 1); }

// Three blocks: the second over part of the first, with colours of its own
// for registers the first one uses; the third apart.
std::string layered() {
    TestBlock under = blockAt(0, 0, 40, 20);
    under.label = "UNDER";
    under.definitions = {{1, 0x0F00}, {2, 0x00F0}, {17, 0x000F}};
    for (int i = 0; i < 40 * 20; ++i) under.pixels.push_back(static_cast<std::uint16_t>(i % 7 == 0 ? 17 : 1 + i % 2));
    TestBlock over = blockAt(20, 10, 40, 20);
    over.label = "OVER";
    over.definitions = {{20, 0x0123}, {18, 0x0ABC}};
    for (int i = 0; i < 40 * 20; ++i) over.pixels.push_back(static_cast<std::uint16_t>(i % 3 == 0 ? 0x0114 : 18 + i % 3));
    TestBlock far = solidBlock(200, 100, 30, 30, 33);
    far.label = "FAR";
    far.definitions = {{33, 0x0456}};
    return digitizerFileOf({under, over, far});
}

std::size_t blockStart(std::size_t block) {
    std::size_t at = 256;
    const std::size_t sizes[] = {32 + 3 * 4 + 2 * 800, 32 + 2 * 4 + 2 * 800};
    for (std::size_t i = 0; i < block; ++i) at += sizes[i];
    return at;
}

// Register 5 gets a second colour in the second block, over part of the first.
std::string conflictAcrossBlocks() {
    TestBlock first = solidBlock(0, 0, 16, 8, 5);
    first.definitions = {{5, 0x000F}, {6, 0x0F0F}};
    TestBlock second = solidBlock(8, 4, 16, 8, 5);
    second.definitions = {{5, 0x0F00}};
    second.pixels[3] = 6;
    return digitizerFileOf({first, second});
}

// Register 9 three colours in one block; register 0 defined, which every
// pixel that no value reached shows.
std::string conflictInOneBlock() {
    TestBlock block = solidBlock(100, 50, 10, 10, 9);
    block.definitions = {{9, 0x0001}, {9, 0x0002}, {9, 0x0003}, {0, 0x0777}};
    return digitizerFileOf({block});
}

// The Warning line: what the model says of the cut, then the conflicts.
std::string warningOf(const ExpectedSalvage& expected, const std::string& conflicts) {
    unsigned percent = static_cast<unsigned>(std::uint64_t{expected.paintedPixels} * 100 / (320 * 224));
    std::string cut = "the file ends at byte " + std::to_string(expected.endOffset) + ", in block " +
                      std::to_string(expected.endBlock) + " of " + std::to_string(expected.blockCount) + "; " +
                      std::to_string(percent) + " % of the picture painted, the rest transparent";
    if (!expected.cut) return "Salvaged: " + conflicts;
    return "Salvaged: " + cut + (conflicts.empty() ? "" : "; " + conflicts);
}

std::string hexPixel(const std::vector<std::uint8_t>& rgba, std::size_t pixel) {
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", rgba[4 * pixel], rgba[4 * pixel + 1], rgba[4 * pixel + 2],
                  rgba[4 * pixel + 3]);
    return text;
}

// The salvaged PNG at path, read back, against the model's picture and the
// Warning line due; "" when they agree.
std::string pictureDifference(const std::string& path, const ExpectedSalvage& expected, const std::string& warning) {
    DecodedPng decoded = decodePng(path);
    if (!decoded.failure.empty()) return decoded.failure;
    if (decoded.width != 320 || decoded.height != 224) return "not 320 x 224";
    std::vector<std::uint8_t> rgba;
    if (decoded.mode == "RGBA") {
        rgba = decoded.pixels;
    } else if (decoded.mode == "RGB") {
        // Every pixel opaque, as the PNG library writes such a picture.
        for (std::size_t i = 0; i + 2 < decoded.pixels.size(); i += 3) {
            rgba.insert(rgba.end(), {decoded.pixels[i], decoded.pixels[i + 1], decoded.pixels[i + 2], 0xFF});
        }
    } else {
        return "mode " + decoded.mode;
    }
    if (rgba.size() != expected.rgba.size()) return "the picture has " + std::to_string(rgba.size()) + " bytes";
    std::size_t differing = 0;
    std::size_t first = 0;
    for (std::size_t pixel = 0; pixel < rgba.size() / 4; ++pixel) {
        if (std::equal(rgba.begin() + 4 * pixel, rgba.begin() + 4 * pixel + 4, expected.rgba.begin() + 4 * pixel)) {
            continue;
        }
        if (differing++ == 0) first = pixel;
    }
    if (differing > 0) {
        return std::to_string(differing) + " pixels differ; the first, column " + std::to_string(first % 320) +
               " row " + std::to_string(first / 320) + ", is " + hexPixel(rgba, first) + " where " +
               hexPixel(expected.rgba, first) + " is due";
    }
    const std::vector<std::pair<std::string, std::string>> texts = {{"Warning", warning}, {"Software", kSoftware}};
    if (decoded.texts != texts) {
        std::string found;
        for (const auto& [keyword, text] : decoded.texts) found += keyword + ": " + text + "; ";
        return "the texts are " + found;
    }
    return "";
}

std::vector<std::string> namesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : snapshot(directory)) names.push_back(entry.first);
    return names;
}

long mtimeOf(const std::string& path) {
    struct stat status = {};
    stat(path.c_str(), &status);
    return status.st_mtim.tv_sec;
}

void writeInput(const std::string& path, const std::string& bytes, long time = kInputTime) {
    writeWhole(path, bytes);
    setModificationTime(path, time);
}

TEST(BatchSalvage, EachDamagedFileShowsWhatSurvivedPixelForPixel) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    const std::string bytes = layered();
    const std::string acrossBytes = conflictAcrossBlocks();
    struct Case {
        const char* name;
        std::string bytes;
        const char* conflicts;  // the Warning line's part on them
    } const kCases[] = {
        {"cut_in_a_value", bytes.substr(0, blockStart(1) + 32 + 8 + 2 * 300 + 1), ""},
        {"cut_in_a_definition", bytes.substr(0, blockStart(1) + 32 + 6), ""},
        {"cut_in_the_third_descriptor", bytes.substr(0, blockStart(2) + 20), ""},
        {"conflict_across_blocks", acrossBytes,
         "1 colour conflict in 1 block: register 5 in block 2; each block in its own colours"},
        {"conflict_in_one_block", conflictInOneBlock(),
         "1 colour conflict in 1 block: register 9 in block 1; each block in its own colours"},
        {"conflict_then_cut", acrossBytes.substr(0, acrossBytes.size() - 9),
         "1 colour conflict in 1 block: register 5 in block 2; each block in its own colours"},
    };
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    for (const Case& c : kCases) writeInput(source + "/" + c.name + ".dig", c.bytes);
    const std::string nothing = bytes.substr(0, 200);
    writeInput(source + "/nothing.dig", nothing);
    writeInput(source + "/whole.dig", bytes);
    const std::string report = dir.pathOf("report.txt");
    BatchResult result = runBatch(dir, {"--salvage", "--report", report, source, target});
    EXPECT_EQ(result.exitStatus, 1) << "salvaged files are no whole ones";

    // Both in the walk's order, which is the names'.
    std::map<std::string, std::string> lines;
    std::map<std::string, std::string> reportLines;
    std::vector<std::string> names = {"whole.dbl", "whole.lbm"};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ExpectedSalvage expected = modelSalvage(c.bytes, std::nullopt, defaultColors());
        ASSERT_TRUE(expected.salvaged) << "the case is not what it says";
        const std::string warning = warningOf(expected, c.conflicts);
        const std::string stem = target + "/" + c.name;
        EXPECT_EQ(pictureDifference(stem + ".salvaged.png", expected, warning), "");
        EXPECT_EQ(readWhole(stem + ".salvaged.dbl"), expected.blockList);
        EXPECT_EQ(mtimeOf(stem + ".salvaged.png"), kInputTime);
        EXPECT_EQ(mtimeOf(stem + ".salvaged.dbl"), kInputTime);
        lines[c.name] = std::string(c.name) + ".dig: " + warning + "\n";
        reportLines[c.name] = std::string("salvaged\t") + c.name + ".dig\t" + warning + "\n";
        names.insert(names.end(), {std::string(c.name) + ".salvaged.dbl", std::string(c.name) + ".salvaged.png"});
    }
    const std::string refusal = convertPlainly(nothing, false, "nothing.dig").lastLine;
    lines["nothing"] = "nothing.dig: " + refusal + "\n";
    reportLines["nothing"] = "failed\tnothing.dig\t" + refusal + "\n";
    reportLines["whole"] = "converted\twhole.dig\twhole.lbm\n";
    // The failure first, then the salvaged files, then the summary.
    std::string console = lines["nothing"];
    for (const auto& line : lines) console += line.first == "nothing" ? "" : line.second;
    EXPECT_EQ(result.standardError, console + summary(1, 6, 0, 1, "1 is truncated."));
    std::string reported;
    for (const auto& line : reportLines) reported += line.second;
    EXPECT_EQ(readWhole(report), reported);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(namesIn(target), names) << "a normal output of a salvaged file, or one of the file with nothing to salvage";
    Plain plain = convertPlainly(bytes);
    EXPECT_TRUE(readWhole(target + "/whole.lbm") == plain.picture);
}

// The names a salvage takes with the options that name outputs, and its
// reruns: up to date while the input is unchanged (also for a dry run),
// salvaged again with --force, and without --salvage the file fails as it
// always did and its salvage stays as it is.
TEST(BatchSalvage, ItsNamesAndItsReruns) {
    struct NamesCase {
        std::vector<std::string> options;
        std::vector<std::string> made;
        const char* why;
    } const kCases[] = {
        {{}, {"x.salvaged.dbl", "x.salvaged.png", "y.dbl", "y.lbm"}, "a block list and a picture"},
        {{"--no-dbl"}, {"x.salvaged.png", "y.lbm"}, "no block lists"},
        {{"--full-names"}, {"x.dig.salvaged.dbl", "x.dig.salvaged.png", "y.dig.dbl", "y.dig.lbm"}, "whole names"},
        {{"--format", "png"}, {"x.salvaged.dbl", "x.salvaged.png", "y.dbl", "y.png"}, "no normal PNG for x"},
    };
    const std::string cut = layered().substr(0, blockStart(2) + 100);
    const std::string warning = warningOf(modelSalvage(cut, std::nullopt, defaultColors()), "");
    for (const NamesCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        writeInput(source + "/x.dig", cut);
        writeInput(source + "/y.dig", layered());
        const std::string report = dir.pathOf("report.txt");
        auto run = [&](std::vector<std::string> more) {
            std::vector<std::string> arguments = row.options;
            arguments.insert(arguments.end(), more.begin(), more.end());
            arguments.insert(arguments.end(), {"--report", report, source, target});
            return runBatch(dir, arguments);
        };
        const std::string yLast = row.made.back();
        BatchResult first = run({"--salvage"});
        EXPECT_EQ(first.exitStatus, 1);
        EXPECT_EQ(first.standardError, "x.dig: " + warning + "\n" + summary(1, 1, 0, 0));
        EXPECT_EQ(readWhole(report), "salvaged\tx.dig\t" + warning + "\nconverted\ty.dig\t" + yLast + "\n");
        EXPECT_EQ(namesIn(target), row.made);
        const std::string picture =
            target + "/" + *std::find_if(row.made.begin(), row.made.end(), [](const std::string& name) {
                return name.find(".salvaged.png") != std::string::npos;
            });
        const ino_t salvagedInode = inodeOf(picture);

        BatchResult again = run({"--salvage"});
        EXPECT_EQ(again.exitStatus, 1) << "a salvage up to date is still no whole file";
        EXPECT_EQ(again.standardError, "x.dig: " + warning + "\n" + summary(0, 0, 2, 0));
        EXPECT_EQ(readWhole(report), "up-to-date\tx.dig\tsalvaged\nup-to-date\ty.dig\t" + yLast + "\n");
        EXPECT_EQ(inodeOf(picture), salvagedInode);

        BatchResult dry = run({"--salvage", "--dry-run"});
        EXPECT_EQ(dry.exitStatus, 1);
        EXPECT_EQ(lastLine(dry.standardError),
                  "quorbex-batch: 0 to convert, 0 salvaged, 2 up to date, 0 clashing, 0 not digitizer files, "
                  "0 skipped, 0 failed\n");

        BatchResult forced = run({"--salvage", "--force"});
        EXPECT_EQ(forced.standardError, "x.dig: " + warning + "\n" + summary(1, 1, 0, 0));
        EXPECT_NE(inodeOf(picture), salvagedInode);
        std::map<std::string, std::string> before = snapshot(target);

        BatchResult without = run({});
        EXPECT_EQ(without.exitStatus, 1);
        EXPECT_EQ(without.standardError, "x.dig: 'x.dig' is truncated.\n" + summaryLine(0, 1, 1, 0, 0, 0, "1 is truncated."));
        EXPECT_TRUE(snapshot(target) == before) << "a run without --salvage changed the salvage";
    }
}

// A whole conversion is never taken away by a salvage of the same input
// damaged later; a repaired input converts again (with --salvage or
// without), and its salvaged outputs go, but only those the batch made.
TEST(BatchSalvage, ARepairedInputConvertsAndItsSalvageGoes) {
    for (bool salvage : {true, false}) {
        SCOPED_TRACE(salvage ? "repaired, with --salvage" : "repaired, without it");
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        const std::string whole = layered();
        const std::string cut = whole.substr(0, blockStart(1) + 100);
        writeInput(source + "/x.dig", cut);
        writeInput(source + "/y.dig", whole);
        ASSERT_EQ(runBatch(dir, {"--salvage", source, target}).standardError,
                  "x.dig: " + warningOf(modelSalvage(cut, std::nullopt, defaultColors()), "") + "\n" + summary(1, 1, 0, 0));
        writeInput(source + "/y.dig", cut, kInputTime + 10);
        BatchResult damaged = runBatch(dir, {"--salvage", source, target});
        EXPECT_EQ(lastLine(damaged.standardError), summary(0, 1, 1, 0));
        Plain plain = convertPlainly(whole);
        EXPECT_TRUE(readWhole(target + "/y.lbm") == plain.picture) << "the salvage took the whole picture away";
        EXPECT_TRUE(readWhole(target + "/y.dbl") == plain.blockList);
        EXPECT_EQ(namesIn(target), (std::vector<std::string>{"x.salvaged.dbl", "x.salvaged.png", "y.dbl", "y.lbm",
                                                             "y.salvaged.dbl", "y.salvaged.png"}));

        // A file of the user's own at a salvage's name stays.
        writeWhole(target + "/y.salvaged.dbl", "my notes on y\n");
        writeInput(source + "/x.dig", whole, kInputTime + 20);
        writeInput(source + "/y.dig", whole, kInputTime + 20);
        std::vector<std::string> arguments = {source, target};
        if (salvage) arguments.insert(arguments.begin(), "--salvage");
        BatchResult repaired = runBatch(dir, arguments);
        EXPECT_EQ(repaired.exitStatus, 0);
        EXPECT_EQ(repaired.standardError, salvage ? summary(2, 0, 0, 0) : summaryLine(2, 0, 0, 0, 0, 0));
        EXPECT_EQ(namesIn(target), (std::vector<std::string>{"x.dbl", "x.lbm", "y.dbl", "y.lbm", "y.salvaged.dbl"}));
        EXPECT_EQ(readWhole(target + "/y.salvaged.dbl"), "my notes on y\n");
        EXPECT_TRUE(readWhole(target + "/x.lbm") == plain.picture);
    }
}

// Each shard salvages its own files: every one exactly once between them.
TEST(BatchSalvage, ShardsSalvageEachFileOnce) {
    ScratchDirectory dir;
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    const std::string whole = layered();
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        writeInput(source + "/" + name + ".dig", i % 2 == 0 ? whole.substr(0, blockStart(1) + 40 + 10 * i) : whole);
        if (i % 2 == 0) {
            expected.insert(expected.end(), {name + ".salvaged.dbl", name + ".salvaged.png"});
        } else {
            expected.insert(expected.end(), {name + ".dbl", name + ".lbm"});
        }
    }
    std::multiset<std::string> reported;
    int salvaged = 0;
    for (int shard = 1; shard <= 3; ++shard) {
        SCOPED_TRACE("shard " + std::to_string(shard));
        const std::string report = dir.pathOf("report.txt");
        BatchResult result =
            runBatch(dir, {"--salvage", "--shard", std::to_string(shard) + "/3", "--report", report, source, target});
        const std::string text = readWhole(report);
        for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
            std::string line = text.substr(at, text.find('\n', at) - at);
            salvaged += line.rfind("salvaged\t", 0) == 0;
            reported.insert(line.substr(line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1));
        }
        EXPECT_EQ(result.exitStatus, text.find("salvaged\t") == std::string::npos ? 0 : 1);
    }
    EXPECT_EQ(salvaged, 4);
    EXPECT_EQ(reported.size(), 8u);
    EXPECT_EQ(std::set<std::string>(reported.begin(), reported.end()).size(), 8u) << "a file in two shards";
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(target), expected);
}

// A salvaged output whose input is gone is an orphan of the shard its
// input's name falls in, in place as in a TARGET of its own, and told by
// that shard alone.
TEST(BatchSalvage, OrphanedSalvagesAreToldByTheirInputsShard) {
    const std::string cut = layered().substr(0, blockStart(1) + 40);
    const int kFiles = 12;  // enough that names split differently by output stem and by input stem
    std::map<std::string, int> shardOf[2];
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "TARGET of its own");
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = inPlace ? source : dir.pathOf("target");
        for (int i = 0; i < kFiles; ++i) writeInput(source + "/n" + std::to_string(i) + ".dig", cut);
        ASSERT_EQ(runBatch(dir, {"--salvage", source, target}).exitStatus, 1);
        for (int i = 0; i < kFiles; ++i) fs::remove(source + "/n" + std::to_string(i) + ".dig");
        std::map<std::string, int>& told = shardOf[inPlace];
        for (int shard = 1; shard <= 2; ++shard) {
            const std::string report = dir.pathOf("report.txt");
            runBatch(dir, {"--shard", std::to_string(shard) + "/2", "--report", report, source, target});
            const std::string text = readWhole(report);
            for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
                const std::string line = text.substr(at, text.find('\n', at) - at);
                EXPECT_TRUE(told.emplace(line, shard).second) << line << ": told twice";
            }
        }
        EXPECT_EQ(told.size(), 2u * kFiles);
        for (int i = 0; i < kFiles; ++i) {
            for (const char* suffix : {".salvaged.dbl", ".salvaged.png"}) {
                const std::string name = "n" + std::to_string(i) + suffix;
                EXPECT_EQ(told.count("orphan\t" + name + "\tno input gives this name"), 1u) << name;
            }
        }
    }
    EXPECT_EQ(shardOf[true], shardOf[false]);
}

// A file whose conflict in its first block makes quorbex refuse it at once,
// and whose 2,000 blocks of 65,535 x 65,535 pixels, holes on disk, keep a
// salvage reading for hours.
void writeLongSalvage(const std::string& path) {
    TestBlock first = solidBlock(0, 0, 8, 8, 5);
    first.definitions = {{5, 0x000F}, {5, 0x0F00}};
    const std::string start = digitizerFileOf({first});
    const int kBlocks = 2000;
    const off_t kBlockBytes = 32 + 2 * off_t{65535} * 65535;
    fs::create_directories(fs::path(path).parent_path());
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    std::string header = start.substr(0, 256);
    header[6] = static_cast<char>(kBlocks >> 8);
    header[7] = static_cast<char>(kBlocks & 0xFF);
    ASSERT_EQ(pwrite(file, header.data(), 256, 0), 256);
    ASSERT_EQ(pwrite(file, start.data() + 256, start.size() - 256, 256), static_cast<ssize_t>(start.size() - 256));
    std::string descriptor("\0\0\0\x20\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0HUGE BLOCK      ", 32);
    for (int block = 1; block < kBlocks; ++block) {
        off_t at = static_cast<off_t>(start.size()) + (block - 1) * kBlockBytes;
        ASSERT_EQ(pwrite(file, descriptor.data(), 32, at), 32);
    }
    ASSERT_EQ(ftruncate(file, static_cast<off_t>(start.size()) + (kBlocks - 1) * kBlockBytes), 0);
    close(file);
}

// The salvage's block list in the batch's first slot, there while it reads.
std::string salvageInSlot(const std::string& target) {
    for (const auto& entry : fs::directory_iterator(target)) {
        std::string name = entry.path().filename();
        if (name.rfind(".quorbex-batch-work.", 0) == 0 && name.find("index-lock") == std::string::npos) {
            return entry.path().string() + "/0/salvaged.dbl";
        }
    }
    return target + "/no working directory";
}

// A stop while a file is salvaged kills the salvage, places nothing of it
// and leaves no process behind; a salvage longer than --timeout fails the
// file as a conversion does, since the deadline counts to the salvage's end.
TEST(BatchSalvage, AStopOrTheTimeoutWhileSalvaging) {
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "SIGTERM" : "--timeout 2");
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        writeWhole(source + "/a.dig", layered());
        writeLongSalvage(source + "/long.dig");
        writeWhole(source + "/z.dig", layered());
        BatchRequest request;
        // A salvage the batch does not end would hold it.
        request.prefix = {"timeout", "-k", "5", "60"};
        request.arguments = {"-j", "1", "--salvage", "--timeout", stop ? "0" : "2", source, target};
        request.errorFile = dir.pathOf("errors.txt");
        pid_t pid = startBatch(request);
        std::string salvager;
        if (stop) {
            ASSERT_TRUE(waitForFile(dir.pathOf("target/a.lbm")));
            ASSERT_TRUE(waitForFile(salvageInSlot(target))) << "no salvage began";
            // timeout(1) runs the batch as its child, and the salvage is the batch's only one.
            auto childrenOf = [](const std::string& parent) {
                std::string children = readWhole("/proc/" + parent + "/task/" + parent + "/children");
                return children.substr(0, children.find(' '));
            };
            const std::string batch = childrenOf(std::to_string(pid));
            salvager = childrenOf(batch);
            ASSERT_NE(salvager, "");
            kill(std::stoi(batch), SIGTERM);
        }
        BatchResult result = finishBatch(pid, request);
        if (stop) {
            EXPECT_FALSE(fs::exists("/proc/" + salvager)) << "the salvage outlived its batch";
            EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
            EXPECT_EQ(result.standardError, "quorbex-batch: stopped, 2 not converted\n" + summary(1, 0, 0, 0));
            EXPECT_EQ(namesIn(target), (std::vector<std::string>{"a.dbl", "a.lbm"}));
        } else {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, "long.dig: took longer than 2 s\n" + summary(2, 0, 0, 1, "1 took longer than 2 s"));
            EXPECT_EQ(namesIn(target), (std::vector<std::string>{"a.dbl", "a.lbm", "z.dbl", "z.lbm"}));
        }
    }
}

// TARGET fills up as a file is salvaged: it fails with the reason, nothing
// of it is placed, no conversion starts after it, and the rerun after space
// is freed salvages it.
TEST(BatchSalvage, ASalvageIntoAFullTarget) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to mount a small file system");
    struct FullCase {
        std::vector<std::string> options;
        const char* reason;
        const char* counted;  // as the summary counts it
    } const kCases[] = {
        {{}, "Disk full.", "Disk full."},
        {{"--no-dbl"}, "cannot be placed in the target: x1.salvaged.png: No space left on device",
         "cannot be placed in the target: ...: No space left on device"},
    };
    for (const FullCase& row : kCases) {
        SCOPED_TRACE(row.reason);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        fs::create_directories(target);
        TmpfsMount small(target, "size=2m");
        QUORBEX_NEEDS(small.mounted, "a tmpfs mount");
        for (int i = 0; i < 4; ++i) {
            writeWhole(source + "/x" + std::to_string(i) + ".dig", i == 1 ? layered().substr(0, 3000) : layered());
        }
        // Once quorbex has refused the cut file, what space is left goes to a file of its own.
        const std::string filler = target + "/filler";
        std::string wrapper = writeWrapper(dir, "case \"$INPUT\" in *x1*) '" + quorbexCommand().back() +
                                                    "' \"$@\"; status=$?; dd if=/dev/zero of='" + filler +
                                                    "' bs=4096 2>/dev/null; exit $status;; esac");
        std::vector<std::string> arguments = row.options;
        arguments.insert(arguments.end(), {"-j", "1", "--salvage", "--quorbex", wrapper, source, target});
        BatchResult full = runBatch(dir, arguments);
        EXPECT_EQ(full.exitStatus, 1);
        EXPECT_EQ(full.standardError, "x1.dig: " + std::string(row.reason) + "\nquorbex-batch: '" + target +
                                          "' is full: 2 not converted; free some space and run again\n" +
                                          summary(1, 0, 0, 1, std::string("1 ") + row.counted));
        std::vector<std::string> names = namesIn(target);
        EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const std::string& name) { return name.rfind("x1", 0) == 0; }))
            << "something of the salvage was placed";
        fs::remove(filler);
        arguments = row.options;
        arguments.insert(arguments.end(), {"--salvage", source, target});
        BatchResult rerun = runBatch(dir, arguments);
        EXPECT_EQ(lastLine(rerun.standardError), summary(2, 1, 1, 0));
    }
}

// Only the refusals a salvage can help lead to one: a cut, a failed read of
// the input, a colour conflict. A quorbex that says so stands in here, over
// a cut file and a whole one.
TEST(BatchSalvage, OnlyTheRefusalsASalvageCanHelpAreSalvaged) {
    struct ReasonCase {
        const char* said;  // quorbex's last line, naming its input as it was given it
        bool cut;          // the file it says it of
        const char* outcome;
        const char* detail;  // the report's; "" for the cut file's Warning line
    } const kCases[] = {
        {"'/dev/fd/3' is truncated.", true, "salvaged", ""},
        {"Color palette error.", true, "salvaged", ""},
        {"Can not read '/dev/fd/3'.", true, "salvaged", ""},
        {"Can not read '/dev/fd/3'.", false, "failed", "Can not read 'x.dig'."},
        {"Can not read temporary file.", true, "failed", "Can not read temporary file."},
        {"Disk full.", true, "failed", "Disk full."},
        {"'/dev/fd/3' is not digitizer file.", true, "failed", "'x.dig' is not digitizer file."},
        {"Can not open 'p.lbm'.", true, "failed", "Can not open 'x.lbm'."},
    };
    const std::string cut = layered().substr(0, blockStart(1) + 50);
    const std::string warning = warningOf(modelSalvage(cut, std::nullopt, defaultColors()), "");
    for (const ReasonCase& row : kCases) {
        SCOPED_TRACE(std::string(row.said) + (row.cut ? ", of a cut file" : ", of a whole file"));
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        writeWhole(source + "/x.dig", row.cut ? cut : layered());
        std::string wrapper = writeWrapper(dir, "printf 'banner\\nbanner\\n%s\\n' \"" + std::string(row.said) + "\" >&2; exit 1");
        const std::string report = dir.pathOf("report.txt");
        BatchResult result = runBatch(dir, {"--salvage", "--quorbex", wrapper, "--report", report, source, dir.pathOf("target")});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(readWhole(report), std::string(row.outcome) + "\tx.dig\t" + (*row.detail != '\0' ? row.detail : warning) + "\n");
    }
}

// What stands at a salvage's names follows the rules of every output's: in
// the way, a file of the user's in place, an input there; and two inputs
// whose outputs a salvage would make one, "x.dig" and "x.salvaged.dig",
// clash once --salvage is given.
TEST(BatchSalvage, WhatStandsAtItsNames) {
    const std::string cut = layered().substr(0, blockStart(1) + 50);
    struct StandsCase {
        bool inPlace;
        std::map<std::string, std::string> files;  // besides x.dig, cut; "/" makes a directory
        bool salvage;
        const char* lines;
        std::vector<std::string> made;  // files that are new below TARGET
        const char* why;
    };
    const std::string whole = layered();
    const StandsCase kCases[] = {
        {false, {{"target/x.salvaged.png", "/"}}, true,
         "x.dig: in the way: x.salvaged.png in the target is a directory\n", {}, "a directory at the picture's name"},
        {true, {{"source/x.salvaged.dbl", "my notes\n"}}, true,
         "x.dig: in the way: x.salvaged.dbl is a file of the source that is no salvaged block list\n", {},
         "a file of the user's at the block list's name, in place"},
        {true, {{"source/x.salvaged.png", whole}}, true,
         "x.dig: gives the same name as x.salvaged.png; neither is converted\n", {},
         "in place, an input at the picture's name"},
        {false, {{"source/x.salvaged.dig", whole}}, true,
         "x.dig: gives the same name as x.salvaged.dig; neither is converted\n", {},
         "x.salvaged.dig's block list is x's salvaged one"},
        {false, {{"source/x.salvaged.dig", whole}}, false, "x.dig: 'x.dig' is truncated.\n",
         {"x.salvaged.dbl", "x.salvaged.lbm"}, "without --salvage they do not clash"},
    };
    for (const StandsCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = row.inPlace ? source : dir.pathOf("target");
        writeWhole(source + "/x.dig", cut);
        for (const auto& [path, bytes] : row.files) {
            if (bytes == "/") {
                fs::create_directories(dir.pathOf(path));
            } else {
                writeWhole(dir.pathOf(path), bytes);
            }
        }
        fs::create_directories(target);
        std::map<std::string, std::string> before = snapshot(target);
        std::vector<std::string> arguments = {source, target};
        if (row.salvage) arguments.insert(arguments.begin(), "--salvage");
        BatchResult result = runBatch(dir, arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(allButTheLastLine(result.standardError), row.lines);
        std::map<std::string, std::string> after = snapshot(target);
        std::vector<std::string> made;
        for (const auto& [name, bytes] : after) {
            if (before.count(name) == 0) {
                made.push_back(name);
            } else {
                EXPECT_TRUE(before[name] == bytes) << name << " changed";
            }
        }
        EXPECT_EQ(made, row.made);
    }
}

}  // namespace
