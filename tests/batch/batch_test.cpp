// quorbex-batch over small trees, checked against plain quorbex runs of the same inputs.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "machine_needs.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

struct BatchResult {
    int exitStatus = -1;
    std::string standardError;
};

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Runs quorbex-batch with standard error to errorFile, behind the words of
// prefix (another user's setpriv); returns its pid.
pid_t startBatch(const std::vector<std::string>& arguments, const std::string& errorFile,
                 const std::vector<std::string>& environment = {}, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words = prefix;
    words.push_back(QUORBEX_BATCH_BINARY);
    words.insert(words.end(), arguments.begin(), arguments.end());
    pid_t pid = fork();
    if (pid == 0) {
        int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (error < 0 || null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(error, 2);
        setenv("ASAN_OPTIONS", "exitcode=86", 0);
        setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 0);
        for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

BatchResult finishBatch(pid_t pid, const std::string& errorFile) {
    BatchResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.standardError = readWhole(errorFile);
    return result;
}

BatchResult runBatch(const ScratchDirectory& dir, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
    std::string errorFile = dir.pathOf("batch-errors.txt");
    return finishBatch(startBatch(arguments, errorFile, environment), errorFile);
}

// Every file and directory below root, relative, directories ending in "/".
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name + "/"] = "";
        } else {
            entries[name] = readWhole(entry.path().string());
        }
    }
    return entries;
}

struct Plain {
    std::string picture;
    std::string blockList;
    std::string lastLine;  // of standard error
    int exitStatus;
};

// A plain run of quorbex on the bytes, as a user would start it.
Plain convertPlainly(const std::string& input, bool noBlockList = false, const std::string& name = "in.dig") {
    ScratchDirectory dir;
    dir.writeFile(name, input);
    std::vector<std::string> arguments = {"/y"};
    if (noBlockList) arguments.push_back("/d");
    arguments.insert(arguments.end(), {name, "p"});
    RunResult run = runQuorbex(dir.path(), arguments);
    std::string text = run.standardError;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return {dir.readFile("p.lbm"), dir.readFile("p.dbl"), text.substr(text.rfind('\n') + 1), run.exitStatus};
}

// A digitizer file of its own for each number, so that a picture in the
// wrong place shows.
std::string digitizerNumber(std::uint16_t number) {
    TestDigitizer file;
    TestBlock block = solidBlock(number % 300, number % 200, 20, 20, number % 250 + 1);
    block.definitions = {{static_cast<std::uint16_t>(number % 250 + 1), static_cast<std::uint16_t>(number * 37 % 4096)}};
    block.label = "block " + std::to_string(number);
    file.blocks = {block, solidBlock(0, 0, 4, 4, 3)};
    return buildDigitizerFile(file);
}

struct TreeFile {
    std::string path;  // below SOURCE
    std::uint16_t number;
    std::string output;  // below TARGET, without extension
};

// Converted: nested, long names alike in their first 8 characters, a space,
// a leading "-", two dots, no extension, a non-ASCII name, a name that
// is only a dot and letters (no extension: the picture needs a name).
const TreeFile kConverted[] = {
    {"a/b/c/scan_long_name_0001.DIG", 1, "a/b/c/scan_long_name_0001"},
    {"a/b/c/scan_long_name_0002.DIG", 2, "a/b/c/scan_long_name_0002"},
    {"a/scan_long_name_0001.dig", 3, "a/scan_long_name_0001"},
    {"with space/two words.dig", 4, "with space/two words"},
    {"-lead/-x.dig", 5, "-lead/-x"},
    {"archive.tar.dig", 6, "archive.tar"},
    {"noextension", 7, "noextension"},
    {"\xC3\xA4rger.dig", 8, "\xC3\xA4rger"},
    {"sub/.dig", 12, "sub/.dig"},
};

struct Tree {
    std::string truncated;  // a digitizer file cut short
};

// SOURCE as the tree tests use it.
Tree buildTree(const std::string& source) {
    for (const TreeFile& file : kConverted) writeWhole(source + "/" + file.path, digitizerNumber(file.number));
    Tree tree;
    tree.truncated = digitizerNumber(9).substr(0, 300);
    writeWhole(source + "/a/truncated.dig", tree.truncated);
    writeWhole(source + "/notes.txt", "not a picture\n");
    writeWhole(source + "/tiny.dig", "DIGITIZER");
    TestDigitizer older;
    older.signature = "DIGITIZER 3 Ver1";
    writeWhole(source + "/older.dig", buildDigitizerFile(older));
    writeWhole(source + "/b/SCAN.DIG", digitizerNumber(10));
    writeWhole(source + "/b/SCAN.dig", digitizerNumber(11));
    fs::create_symlink(source + "/archive.tar.dig", source + "/linked.dig");
    return tree;
}

void expectConvertedTree(const std::string& target, bool noBlockList = false) {
    std::map<std::string, std::string> expected;
    for (const TreeFile& file : kConverted) {
        SCOPED_TRACE(file.path);
        Plain plain = convertPlainly(digitizerNumber(file.number), noBlockList);
        ASSERT_EQ(plain.exitStatus, 0);
        expected[file.output + ".lbm"] = plain.picture;
        if (!noBlockList) expected[file.output + ".dbl"] = plain.blockList;
        for (fs::path dir = fs::path(file.output).parent_path(); !dir.empty(); dir = dir.parent_path()) {
            expected[dir.generic_string() + "/"] = "";
        }
    }
    std::map<std::string, std::string> found = snapshot(target);
    for (const auto& [name, bytes] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(found.count(name), 1u) << "missing";
        EXPECT_TRUE(found[name] == bytes) << "differs from a plain quorbex run";
    }
    for (const auto& entry : found) EXPECT_EQ(expected.count(entry.first), 1u) << "unexpected " << entry.first;
}

std::string summaryLine(int converted, int already, int failed, int other) {
    return "quorbex-batch: " + std::to_string(converted) + " converted, " + std::to_string(already) +
           " already there, " + std::to_string(failed) + " failed, " + std::to_string(other) +
           " not digitizer files\n";
}

// What every run over the tree reports besides its counts.
std::string treeFailures(const std::string& source, const Tree& tree) {
    return source + "/a/truncated.dig: " + convertPlainly(tree.truncated, false, "truncated.dig").lastLine +
           "\n" + source + "/b/SCAN.DIG: gives the same name as " + source +
           "/b/SCAN.dig; neither is converted\n" + source + "/b/SCAN.dig: gives the same name as " + source +
           "/b/SCAN.DIG; neither is converted\n";
}

ino_t inodeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(BatchTree, EveryFileUnderItsFullNameAndEachFailureWithQuorbexsMessage) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    Tree tree = buildTree(source);
    std::map<std::string, std::string> before = snapshot(source);

    BatchResult first = runBatch(dir, {"-j", "3", source, target});
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(first.standardError, summaryLine(9, 0, 3, 3) + treeFailures(source, tree));
    expectConvertedTree(target);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";

    SCOPED_TRACE("a second run finds every picture there and touches none");
    std::string picture = target + "/a/b/c/scan_long_name_0001.lbm";
    ino_t firstInode = inodeOf(picture);
    BatchResult second = runBatch(dir, {source, target});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.standardError, summaryLine(0, 9, 3, 3) + treeFailures(source, tree));
    EXPECT_EQ(inodeOf(picture), firstInode);
    expectConvertedTree(target);

    SCOPED_TRACE("--force converts again and replaces");
    BatchResult forced = runBatch(dir, {"--force", source, target});
    EXPECT_EQ(forced.exitStatus, 1);
    EXPECT_EQ(forced.standardError, summaryLine(9, 0, 3, 3) + treeFailures(source, tree));
    EXPECT_NE(inodeOf(picture), firstInode);
    expectConvertedTree(target);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";
}

TEST(BatchTree, NoBlockListsWithNoDbl) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    buildTree(source);
    BatchResult result = runBatch(dir, {"--no-dbl", source, dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    expectConvertedTree(dir.pathOf("target"), true);
}

TEST(BatchTree, AllConvertedIsStatusZero) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("source/read.me"), "text");
    BatchResult result = runBatch(dir, {dir.pathOf("source") + "/", dir.pathOf("new/deep/target")});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, summaryLine(1, 0, 0, 1));
    EXPECT_EQ(readWhole(dir.pathOf("new/deep/target/x.lbm")), convertPlainly(digitizerNumber(1)).picture);
}

// A directory where the picture should go: the block list must not go in alone.
TEST(BatchTree, OutputInTheWayFailsWithoutPlacingTheBlockList) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("target/x.lbm/keep"), "");
    BatchResult result = runBatch(dir, {"--force", dir.pathOf("source"), dir.pathOf("target")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, summaryLine(0, 0, 1, 0) + dir.pathOf("source") +
                                        "/x.dig: cannot be placed in the target: Is a directory\n");
    std::map<std::string, std::string> expected = {{"x.lbm/", ""}, {"x.lbm/keep", ""}};
    EXPECT_TRUE(snapshot(dir.pathOf("target")) == expected);
}

// Read-only for the batch's user, with a file and a directory it cannot read at all.
TEST(BatchTree, ReadOnlySourceIsConvertedAndWhatCannotBeReadIsListed) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to run the batch as another user");
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_BATCH_BINARY}),
                  std::string("a way for nobody to run ") + QUORBEX_BATCH_BINARY);
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    writeWhole(source + "/sub/y.dig", digitizerNumber(2));
    writeWhole(source + "/secret.dig", digitizerNumber(3));
    writeWhole(source + "/locked/z.dig", digitizerNumber(4));
    fs::create_directory(target);
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    chmod(dir.path().c_str(), 0755);
    for (const char* path : {"/x.dig", "/sub/y.dig"}) chmod((source + path).c_str(), 0444);
    for (const char* path : {"", "/sub"}) chmod((source + path).c_str(), 0555);
    for (const char* path : {"/secret.dig", "/locked"}) chmod((source + path).c_str(), 0);
    std::map<std::string, std::string> before = snapshot(source);
    std::string errorFile = dir.pathOf("errors.txt");
    BatchResult result = finishBatch(
        startBatch({source, target}, errorFile, {},
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
        errorFile);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, summaryLine(2, 0, 2, 0) + source + "/locked/: cannot be read: Permission denied\n" +
                                        source + "/secret.dig: cannot be read: Permission denied\n");
    EXPECT_EQ(readWhole(target + "/x.lbm"), convertPlainly(digitizerNumber(1)).picture);
    EXPECT_EQ(readWhole(target + "/sub/y.dbl"), convertPlainly(digitizerNumber(2)).blockList);
    EXPECT_TRUE(snapshot(source) == before) << "SOURCE changed";
}

// A private directory left by a batch killed outright, and TARGET inside SOURCE.
TEST(BatchTree, LeftoverWorkDirectoryAndTargetInsideSourceAreNeitherConvertedNorTouched) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    writeWhole(source + "/x.dig", digitizerNumber(1));
    std::string leftover = source + "/out/.quorbex-batch-work.otherhost.77.0123456789abcdef/0/stale.dig";
    writeWhole(leftover, digitizerNumber(2));
    writeWhole(source + "/.quorbex-batch-work.h.1.2/y.dig", digitizerNumber(3));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        BatchResult result = runBatch(dir, {source, source + "/out"});
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.standardError, summaryLine(run == 0 ? 1 : 0, run == 0 ? 0 : 1, 0, 0));
    }
    EXPECT_EQ(readWhole(leftover), digitizerNumber(2));
    std::map<std::string, std::string> expected = {
        {"x.lbm", convertPlainly(digitizerNumber(1)).picture},
        {"x.dbl", convertPlainly(digitizerNumber(1)).blockList},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/", ""},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/0/", ""},
        {".quorbex-batch-work.otherhost.77.0123456789abcdef/0/stale.dig", digitizerNumber(2)},
    };
    EXPECT_TRUE(snapshot(source + "/out") == expected);
}

// Three shards at once into one TARGET: each file once, each clash reported by one shard.
TEST(BatchShards, ThreeShardsConvertEachFileExactlyOnce) {
    ScratchDirectory dir;
    std::string source = dir.pathOf("source");
    std::string target = dir.pathOf("target");
    Tree tree = buildTree(source);
    std::vector<pid_t> pids;
    for (int k = 1; k <= 3; ++k) {
        pids.push_back(startBatch({"-j", "2", "--shard", std::to_string(k) + "/3", source, target},
                                  dir.pathOf("shard" + std::to_string(k) + ".txt")));
    }
    int converted = 0, already = 0, failed = 0, other = 0;
    std::vector<std::string> failureLines;
    for (int k = 1; k <= 3; ++k) {
        BatchResult result = finishBatch(pids[k - 1], dir.pathOf("shard" + std::to_string(k) + ".txt"));
        int counts[4] = {};
        int length = 0;
        ASSERT_EQ(std::sscanf(result.standardError.c_str(),
                              "quorbex-batch: %d converted, %d already there, %d failed, %d not digitizer files\n%n",
                              &counts[0], &counts[1], &counts[2], &counts[3], &length),
                  4)
            << result.standardError;
        ASSERT_EQ(result.standardError.substr(0, length),
                  summaryLine(counts[0], counts[1], counts[2], counts[3]));
        converted += counts[0];
        already += counts[1];
        failed += counts[2];
        other += counts[3];
        EXPECT_EQ(result.exitStatus, counts[2] == 0 ? 0 : 1);
        std::string rest = result.standardError.substr(length);
        for (std::size_t at = 0; at < rest.size(); at = rest.find('\n', at) + 1) {
            failureLines.push_back(rest.substr(at, rest.find('\n', at) + 1 - at));
        }
    }
    EXPECT_EQ(converted, 9);
    EXPECT_EQ(already, 0);
    EXPECT_EQ(failed, 3);
    EXPECT_EQ(other, 3);
    std::sort(failureLines.begin(), failureLines.end());
    std::string joined;
    for (const std::string& line : failureLines) joined += line;
    EXPECT_EQ(joined, treeFailures(source, tree));
    expectConvertedTree(target);
}

// A quorbex that stops on one file until the batch is interrupted.
std::string writeStallingQuorbex(const ScratchDirectory& dir) {
    std::string path = dir.pathOf("stalling-quorbex");
    writeWhole(path, "#!/bin/sh\n"
                     "\"$REAL_QUORBEX\" \"$@\" 2>/dev/null\n"
                     "case \"$*\" in *stall*) : > \"$STALL_MARK\"; exec sleep 60;; esac\n");
    chmod(path.c_str(), 0755);
    return path;
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(BatchSignals, StopLeavesNoWorkDirectoryAndNoPartialOutput) {
    const int kSignals[] = {SIGINT, SIGTERM};
    for (int signal : kSignals) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        ScratchDirectory dir;
        std::string source = dir.pathOf("source");
        std::string target = dir.pathOf("target");
        writeWhole(source + "/a_first.dig", digitizerNumber(1));
        writeWhole(source + "/m_stall.dig", digitizerNumber(2));
        writeWhole(source + "/z_last.dig", digitizerNumber(3));
        std::string errorFile = dir.pathOf("errors.txt");
        std::string mark = dir.pathOf("stalled");
        pid_t pid = startBatch({"-j", "1", "--quorbex", writeStallingQuorbex(dir), source, target}, errorFile,
                               {"REAL_QUORBEX=" + quorbexCommand().back(), "STALL_MARK=" + mark});
        ASSERT_TRUE(waitForFile(mark));
        // The slot holds the stalled conversion's finished picture now.
        kill(pid, signal);
        BatchResult result = finishBatch(pid, errorFile);
        EXPECT_EQ(result.exitStatus, 130);
        EXPECT_EQ(result.standardError,
                  summaryLine(1, 0, 0, 0) + "quorbex-batch: stopped, 2 not converted\n");
        Plain plain = convertPlainly(digitizerNumber(1));
        std::map<std::string, std::string> expected = {{"a_first.lbm", plain.picture},
                                                       {"a_first.dbl", plain.blockList}};
        EXPECT_TRUE(snapshot(target) == expected);
    }
}

struct UsageCase {
    std::vector<std::string> arguments;
    const char* message;  // the first line
    bool usage;           // followed by the usage text
    const char* why;
};

TEST(BatchUsage, BadCommandLinesAndUnusableDirectoriesAreStatusTwo) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    writeWhole(dir.pathOf("file"), "a file where TARGET's directory should be");
    const std::string source = dir.pathOf("source");
    const std::string target = dir.pathOf("target");
    const UsageCase kCases[] = {
        {{}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "nothing"},
        {{source}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "no TARGET"},
        {{source, target, target}, "quorbex-batch: wants a SOURCE and a TARGET directory", true, "three names"},
        {{"-j", "0", source, target}, "quorbex-batch: -j wants a positive number, not '0'", true, "no jobs"},
        {{"-jx", source, target}, "quorbex-batch: -j wants a positive number, not 'x'", true, "not a number"},
        {{source, target, "-j"}, "quorbex-batch: -j needs a value", true, "value missing at the end"},
        {{"--shard", "0/3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '0/3'", true, "K 0"},
        {{"--shard", "4/3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '4/3'", true,
         "K past N"},
        {{"--shard=3", source, target}, "quorbex-batch: --shard wants K/N with 1 <= K <= N, not '3'", true, "no N"},
        {{"--fast", source, target}, "quorbex-batch: unknown option '--fast'", true, "unknown option"},
        {{"--quorbex", dir.pathOf("file"), source, target}, "quorbex-batch: found no quorbex binary to run", false,
         "not executable"},
        {{dir.pathOf("missing"), target}, nullptr, false, "SOURCE missing"},
        {{dir.pathOf("file"), target}, nullptr, false, "SOURCE a file"},
        {{source, dir.pathOf("file/target")}, nullptr, false, "TARGET below a file"},
    };
    for (const UsageCase& row : kCases) {
        SCOPED_TRACE(row.why);
        BatchResult result = runBatch(dir, row.arguments);
        EXPECT_EQ(result.exitStatus, 2);
        if (row.message != nullptr) {
            EXPECT_EQ(result.standardError.substr(0, result.standardError.find('\n')), row.message);
            EXPECT_EQ(result.standardError.find("usage: quorbex-batch [options] SOURCE TARGET\n") != std::string::npos,
                      row.usage);
        } else {
            EXPECT_EQ(result.standardError.rfind("quorbex-batch: cannot ", 0), 0u) << result.standardError;
        }
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(BatchUsage, DoubleDashLetsSourceBeginWithADash) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("-source/x.dig"), digitizerNumber(1));
    std::string errorFile = dir.pathOf("errors.txt");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(error, 2);
        execl(QUORBEX_BATCH_BINARY, QUORBEX_BATCH_BINARY, "--", "-source", "-target", static_cast<char*>(nullptr));
        _exit(127);
    }
    BatchResult result = finishBatch(pid, errorFile);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readWhole(dir.pathOf("-target/x.lbm")), convertPlainly(digitizerNumber(1)).picture);
}

}  // namespace
