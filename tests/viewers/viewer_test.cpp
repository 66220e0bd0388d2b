// The viewer plugins as `cmake --install` puts them into a fresh prefix and
// as viewers use them: gdk-pixbuf's whole-file load and its incremental
// loader (python3-gi), and QImageReader (python3-pyqt5), each picture pixel
// for pixel against the one quorbex writes of the same file, each damaged
// file's against the model's salvage of it (tests/corpus), each refusal with
// quorbex's own line. Then the painter as the plugins start it, and painters
// that die, hang, are missing or refuse a huge file early.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "digitizer_model.h"
#include "machine_needs.h"
#include "painter_run.h"
#include "picture_bytes.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "replay_oracle.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

enum class Viewer { GdkFile, GdkLoader, Qt };

struct ViewerMode {
    Viewer viewer;
    const char* mode;  // read_picture.py's name for it
};

const ViewerMode kViewers[] = {
    {Viewer::GdkFile, "gdk-file"},
    {Viewer::GdkLoader, "gdk-loader"},
    {Viewer::Qt, "qt"},
};

std::string readPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult runTool(const std::vector<std::string>& command, const std::vector<std::string>& environment = {}) {
    RunRequest request;
    request.program = command;
    request.environment = environment;
    request.timeoutSeconds = 120;  // only against a hang
    return runQuorbex("/", request);
}

bool pythonImports(const std::string& modules) {
    return runTool({kSystemPython, "-c", "import " + modules}).exitStatus == 0;
}

// What the viewer got: the picture as RGBA rows, or the message it was given.
struct ViewerResult {
    bool loaded = false;
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string warning;  // the picture's Warning text
    std::string rgba;
    std::string error;
    std::string helperFailure;  // the helper itself went wrong
};

ViewerResult parseAnswer(const std::string& out) {
    ViewerResult result;
    std::size_t lineEnd = out.find('\n');
    std::string line = out.substr(0, lineEnd);
    if (line.compare(0, 6, "error ") == 0) {
        result.error = line.substr(6);
    } else if (line.compare(0, 3, "ok ") == 0 && lineEnd != std::string::npos &&
               out.compare(lineEnd + 1, 8, "warning ") == 0 && out.find('\n', lineEnd + 1) != std::string::npos) {
        std::istringstream(line.substr(3)) >> result.width >> result.height >> result.channels;
        std::size_t warningEnd = out.find('\n', lineEnd + 1);
        result.warning = out.substr(lineEnd + 9, warningEnd - lineEnd - 9);
        result.rgba = out.substr(warningEnd + 1);
        result.loaded = true;
    } else {
        result.helperFailure = out.substr(0, 200);
    }
    return result;
}

// A prefix with the plugins in their installed places, with the loader cache
// and the MIME database a viewer of that prefix uses.
class PluginPrefix {
public:
    // The whole install of this build.
    void install() {
        RunResult install = runTool({QUORBEX_CMAKE, "--install", QUORBEX_BUILD_DIRECTORY, "--prefix", root_.path()});
        ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
        finish();
    }

    // Only the two plugins, taken from an installed prefix, and painter as the
    // program beside them (none when "").
    void copyPlugins(const PluginPrefix& installed, const std::string& painter) {
        for (const char* directory : {QUORBEX_GDK_PIXBUF_LOADER_DIR, QUORBEX_QT_PLUGIN_DIR}) {
            fs::create_directories(root_.pathOf(directory));
            for (const fs::directory_entry& entry : fs::directory_iterator(installed.root_.pathOf(directory))) {
                fs::copy_file(entry.path(), root_.pathOf(directory) + "/" + entry.path().filename().string());
            }
        }
        fs::copy(installed.root_.pathOf("share"), root_.pathOf("share"), fs::copy_options::recursive);
        if (!painter.empty()) {
            fs::create_directories(root_.pathOf("bin"));
            fs::copy_file(painter, root_.pathOf("bin/quorbex-thumbnailer"));
        }
        finish();
    }

    std::string path(const std::string& below) const { return root_.pathOf(below); }

    // A viewer's environment for this prefix; PATH leads to no painter unless given.
    std::vector<std::string> environment(const std::string& path = "/nonexistent") const {
        std::string qtPlugins = QUORBEX_QT_PLUGIN_DIR;
        qtPlugins = qtPlugins.substr(0, qtPlugins.rfind('/'));
        return {"GDK_PIXBUF_MODULE_FILE=" + root_.pathOf("loaders.cache"), "QT_PLUGIN_PATH=" + root_.pathOf(qtPlugins),
                "XDG_DATA_DIRS=" + root_.pathOf("share") + ":/usr/share", "XDG_DATA_HOME=" + root_.pathOf("share"),
                "PATH=" + path};
    }

private:
    void finish() {
        RunResult mime = runTool({"update-mime-database", root_.pathOf("share/mime")});
        ASSERT_EQ(mime.exitStatus, 0) << mime.standardError;
        std::string loader;
        for (const fs::directory_entry& entry : fs::directory_iterator(root_.pathOf(QUORBEX_GDK_PIXBUF_LOADER_DIR))) {
            loader = entry.path().string();
        }
        RunResult cache = runTool({QUORBEX_QUERY_LOADERS, loader});
        ASSERT_EQ(cache.exitStatus, 0) << cache.standardError;
        ASSERT_NE(cache.standardOutput.find("image/x-quorbex-digitizer"), std::string::npos) << cache.standardOutput;
        std::ofstream(root_.pathOf("loaders.cache")) << cache.standardOutput;
    }

    ScratchDirectory root_;
};

// Skips, or fails in CI, unless the machine has what the viewers' reads need.
#define QUORBEX_NEEDS_VIEWER_TOOLS()                                                                       \
    do {                                                                                                   \
        QUORBEX_NEEDS(programOnPath("update-mime-database"), "update-mime-database (shared-mime-info)");   \
        QUORBEX_NEEDS(canRun(QUORBEX_QUERY_LOADERS), "gdk-pixbuf-query-loaders (libgdk-pixbuf-2.0-0)");  \
        QUORBEX_NEEDS(pythonImports("gi; gi.require_version('GdkPixbuf', '2.0'); "                         \
                                    "from gi.repository import GdkPixbuf"),                                \
                      "python3-gi and gir1.2-gdkpixbuf-2.0");                                              \
        QUORBEX_NEEDS(pythonImports("PyQt5.QtGui"), "python3-pyqt5");                                      \
    } while (false)

std::vector<std::string> readCommand(const ViewerMode& viewer, const std::string& file, bool hostile = false) {
    std::vector<std::string> command = {kSystemPython, QUORBEX_READ_PICTURE};
    if (hostile) command.push_back("--hostile");
    command.push_back(viewer.mode);
    command.push_back(file);
    return command;
}

ViewerResult readAs(const ViewerMode& viewer, const std::string& file, const std::vector<std::string>& environment,
                    bool hostile = false) {
    RunResult run = runTool(readCommand(viewer, file, hostile), environment);
    ViewerResult result = parseAnswer(run.standardOutput);
    if (run.exitStatus != 0) result.helperFailure += " status " + std::to_string(run.exitStatus) + ": " + run.standardError;
    return result;
}

// quorbex's line for a file the painter was handed on its standard input, as
// each viewer shows it: gdk-pixbuf has no name for the file, whole-file loads
// are prefixed with it; Qt names the file as it was opened.
std::string expectedError(Viewer viewer, const std::string& quorbexLine, const std::string& path) {
    std::string line = quorbexLine;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (viewer == Viewer::Qt) return line;
    const std::string quoted = "'" + path + "'";
    std::size_t at = line.find(quoted);
    if (at != std::string::npos) line.replace(at, quoted.size(), at == 0 ? "The file" : "the file");
    if (viewer == Viewer::GdkLoader) return line;
    return "Failed to load image \xE2\x80\x9C" + path + "\xE2\x80\x9D: " + line;
}

// quorbex's message for this file, without the banner; "" when it converts.
std::string quorbexMessage(const ScratchDirectory& dir, const std::string& name) {
    RunResult result = runQuorbex(dir.path(), {"/y", "/d", dir.pathOf(name), dir.pathOf("picture")});
    if (result.exitStatus == 0) return "";
    const std::string banner = bannerText();
    return result.standardError.compare(0, banner.size(), banner) == 0 ? result.standardError.substr(banner.size())
                                                                       : result.standardError;
}

// Every pixel opaque and in the colour quorbex's picture gives its index.
void expectPicture(const ViewerResult& result, const std::string& picture) {
    ASSERT_EQ(result.helperFailure, "");
    ASSERT_TRUE(result.loaded) << result.error;
    ASSERT_EQ(result.width, 320);
    ASSERT_EQ(result.height, 224);
    EXPECT_EQ(result.channels, 3) << "an opaque picture comes as RGB";
    EXPECT_EQ(result.warning, "") << "a whole file is not salvaged";
    ASSERT_EQ(result.rgba.size(), std::size_t{320} * 224 * 4);
    std::vector<std::uint8_t> indices = decodeCanvas(picture);
    int wrong = 0;
    for (int i = 0; i < 320 * 224 && wrong < 5; ++i) {
        const auto* pixel = reinterpret_cast<const std::uint8_t*>(result.rgba.data()) + 4 * i;
        std::uint32_t actual = std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2];
        std::uint32_t expected = colorMapEntry(picture, indices[static_cast<std::size_t>(i)]);
        if (actual != expected || pixel[3] != 255) {
            ++wrong;
            ADD_FAILURE() << "row " << i / 320 << ", column " << i % 320 << " is " << hexRgb(actual) << " alpha "
                          << int{pixel[3]} << ", not " << hexRgb(expected) << " opaque";
        }
    }
}

// The model's salvage, alpha too, and the painter's Warning line as it wrote it.
void expectSalvagedPicture(const ViewerResult& result, const ExpectedSalvage& expected, const std::string& warning) {
    ASSERT_EQ(result.helperFailure, "");
    ASSERT_TRUE(result.loaded) << result.error;
    ASSERT_EQ(result.width, 320);
    ASSERT_EQ(result.height, 224);
    bool opaque = true;
    for (std::size_t i = 3; i < expected.rgba.size(); i += 4) opaque = opaque && expected.rgba[i] == 255;
    EXPECT_EQ(result.channels, opaque ? 3 : 4) << "RGBA where the picture shows through, else RGB";
    EXPECT_EQ(result.warning.compare(0, 10, "Salvaged: "), 0) << result.warning;
    EXPECT_EQ(result.warning, warning);
    ASSERT_EQ(result.rgba.size(), expected.rgba.size());
    int wrong = 0;
    for (std::size_t i = 0; i < 320 * 224 && wrong < 5; ++i) {
        const auto* actual = reinterpret_cast<const std::uint8_t*>(result.rgba.data()) + 4 * i;
        const std::uint8_t* due = expected.rgba.data() + 4 * i;
        if (std::equal(due, due + 4, actual)) continue;
        ++wrong;
        ADD_FAILURE() << "row " << i / 320 << ", column " << i % 320 << " is "
                      << hexRgb(std::uint32_t{actual[0]} << 16 | std::uint32_t{actual[1]} << 8 | actual[2]) << " alpha "
                      << int{actual[3]} << ", not "
                      << hexRgb(std::uint32_t{due[0]} << 16 | std::uint32_t{due[1]} << 8 | due[2]) << " alpha "
                      << int{due[3]};
    }
}

// The Warning line of the painter's stream for these bytes, "" when it has none.
std::string paintersWarning(const std::string& painter, const std::string& bytes) {
    RunRequest request;
    request.program = {painter, "--pixels"};
    request.standardInput = bytes;
    request.timeoutSeconds = 60;  // only against a hang
    RunResult run = runQuorbex("/", request);
    const std::string key = "P7\n# Warning ";
    if (run.exitStatus != 0 || run.standardOutput.compare(0, key.size(), key) != 0) return "";
    return run.standardOutput.substr(key.size(), run.standardOutput.find('\n', key.size()) - key.size());
}

// Every index a value can fold to, in no block's colours: the default
// palette, and values of 256 and more folded into the upper half.
std::string everyIndexFile() {
    TestBlock block = blockAt(0, 0, 320, 224);
    for (int i = 0; i < 320 * 224; ++i) block.pixels.push_back(static_cast<std::uint16_t>((i * 7) % 0x300));
    return digitizerFileOf({block});
}

// A group with one register defined turns its other registers white; a later
// block paints over an earlier one and defines colours of its own.
std::string overlappingBlocksFile() {
    TestBlock under = solidBlock(0, 0, 200, 150, 16);
    under.definitions = {{16, 0x0F8}};
    TestBlock over = blockAt(100, 100, 220, 124);
    over.definitions = {{40, 0xA5C}, {41, 0x5CA}};
    for (int i = 0; i < 220 * 124; ++i) over.pixels.push_back(static_cast<std::uint16_t>(16 + i % 3 * 12 + i % 2));
    return digitizerFileOf({under, over});
}

struct FileCase {
    const char* why;
    std::string name;
    std::string bytes;
    std::string qtError;  // "": quorbex's line
};

std::vector<FileCase> fileCases() {
    std::string sample = readPath(QUORBEX_SAMPLE_FILE);
    std::string conflicts = colorConflictAcrossBlocks();
    return {
        {"the sample", "sample.dig", sample, ""},
        {"every index, the default palette and folded values", "SCAN0001.DIG", everyIndexFile(), ""},
        {"overlapping blocks, a group defined in part", "overlap.dig", overlappingBlocksFile(), ""},
        {"cut short: salvaged, the rest transparent", "damaged.dig", sample.substr(0, sample.size() / 2 + 1), ""},
        {"a colour conflict: salvaged, opaque, each block in its own colours", "conflict.dig", conflicts, ""},
        {"a colour conflict, cut short", "conflict-cut.dig", conflicts.substr(0, conflicts.size() / 2), ""},
        {"cut in the header, before the first block: nothing to salvage", "header.dig", sample.substr(0, 200), ""},
        // Qt asks the plugin whether the bytes are a digitizer file before it
        // reads, and tries the other plugins when they are not.
        {"no digitizer file, only named like one", "notes.dig", "a few words of plain text, not a picture at all\n",
         "Unsupported image format"},
    };
}

// A damaged file shows what survived; only one with nothing to salvage, or
// none of a digitizer file, gives quorbex's line.
TEST(ViewerPlugins, ShowQuorbexsPictureOrWhatSurvivedOrSayQuorbexsLine) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    PluginPrefix prefix;
    ASSERT_NO_FATAL_FAILURE(prefix.install());
    ScratchDirectory files;
    for (const FileCase& c : fileCases()) {
        files.writeFile(c.name, c.bytes);
        std::string message = quorbexMessage(files, c.name);
        std::string picture = files.readFile("picture.lbm");
        const ExpectedSalvage salvage = modelSalvage(c.bytes, std::nullopt, defaultColors());
        const std::string warning = paintersWarning(prefix.path("bin/quorbex-thumbnailer"), c.bytes);
        for (const ViewerMode& viewer : kViewers) {
            SCOPED_TRACE(std::string(c.why) + ", " + c.name + ", through " + viewer.mode);
            ViewerResult result = readAs(viewer, files.pathOf(c.name), prefix.environment());
            if (message.empty()) {
                expectPicture(result, picture);
            } else if (salvage.salvaged) {
                expectSalvagedPicture(result, salvage, warning);
            } else {
                EXPECT_EQ(result.helperFailure, "");
                EXPECT_FALSE(result.loaded);
                EXPECT_EQ(result.error, viewer.viewer == Viewer::Qt && !c.qtError.empty()
                                            ? c.qtError
                                            : expectedError(viewer.viewer, message, files.pathOf(c.name)));
            }
        }
        std::remove(files.pathOf("picture.lbm").c_str());
    }
}

// A file without the .dig name is claimed by its bytes alone, by one rule
// everywhere: the desktop's MIME type (which gdk-pixbuf's viewers go by),
// the Qt plugin's own look, and libmagic's rule for Ristretto.
TEST(ViewerPlugins, ClaimAFileByItsBytesAsTheMimeTypeDoes) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    QUORBEX_NEEDS(programOnPath("file"), "file (libmagic)");
    PluginPrefix prefix;
    ASSERT_NO_FATAL_FAILURE(prefix.install());
    const std::string sample = readPath(QUORBEX_SAMPLE_FILE);
    struct Case {
        const char* why;
        std::string bytes;
        bool claimed;
    };
    const Case cases[] = {
        {"the sample", sample, true},
        {"bytes 0-1 not zero", "AB" + sample.substr(2), false},
        {"text with the signature at 16", "Some notes, and DIGITIZER 3 Ver2 at byte 16 of them.\n", false},
    };
    ScratchDirectory files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        files.writeFile("SCAN0001", c.bytes);
        for (const ViewerMode& viewer : {kViewers[1], kViewers[2]}) {
            ViewerResult result = readAs(viewer, files.pathOf("SCAN0001"), prefix.environment());
            EXPECT_EQ(result.loaded || result.error.find("is truncated") != std::string::npos, c.claimed)
                << viewer.mode << ": " << result.error;
        }
        RunResult magic = runTool({"file", "--brief", "--mime-type", files.pathOf("SCAN0001")},
                                  {"MAGIC=" + prefix.path("share/quorbex/digitizer.magic") + ":/usr/share/misc/magic"});
        EXPECT_EQ(magic.standardOutput == "image/x-quorbex-digitizer\n", c.claimed) << "libmagic: " << magic.standardOutput;
    }
}

// What the painter holds when a careless viewer starts it: its three pipes,
// nothing blocked, nothing ignored.
TEST(ViewerPlugins, StartThePainterWithOnlyItsPipesAndEverySignalAtItsDefault) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    PluginPrefix installed;
    ASSERT_NO_FATAL_FAILURE(installed.install());
    PluginPrefix probed;
    ASSERT_NO_FATAL_FAILURE(probed.copyPlugins(installed, QUORBEX_PAINTER_PROBE));
    ScratchDirectory files;
    files.writeFile("sample.dig", readPath(QUORBEX_SAMPLE_FILE));
    ASSERT_EQ(quorbexMessage(files, "sample.dig"), "");
    const std::string picture = files.readFile("picture.lbm");
    for (const ViewerMode& viewer : kViewers) {
        SCOPED_TRACE(viewer.mode);
        std::vector<std::string> environment = probed.environment();
        environment.push_back("QUORBEX_PROBE_REPORT=" + files.pathOf(std::string("report-") + viewer.mode));
        environment.push_back("QUORBEX_PROBE_PAINTER=" + installed.path("bin/quorbex-thumbnailer"));
        expectPicture(readAs(viewer, files.pathOf("sample.dig"), environment, true), picture);
        EXPECT_EQ(files.readFile(std::string("report-") + viewer.mode),
                  "fd 0 pipe\nfd 1 pipe\nfd 2 pipe\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    }
}

struct PainterCase {
    const char* why;
    std::string script;   // the painter beside the plugins; "" for none
    std::string error;    // what every viewer is told
    double fewestSeconds;  // the answer comes no sooner
};

TEST(ViewerPlugins, AnswerWithinThePaintersTimeWhateverThePainterDoes) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    PluginPrefix installed;
    ASSERT_NO_FATAL_FAILURE(installed.install());
    const std::string timeLimit =
        "quorbex-thumbnailer took longer than " + std::to_string(kPainterSeconds) + " s and was stopped.";
    const PainterCase cases[] = {
        {"killed", "#!/bin/sh\nkill -KILL $$\n", "quorbex-thumbnailer was ended by signal 9.", 0},
        {"hung, reading nothing", "#!/bin/sh\nexec /bin/sleep 600\n", timeLimit, kPainterSeconds - 0.5},
        {"hung after it read everything", "#!/bin/sh\n/bin/cat >/dev/null\nexec /bin/sleep 600\n", timeLimit,
         kPainterSeconds - 0.5},
        {"hung with its outputs closed", "#!/bin/sh\nexec >&- 2>&-\n/bin/cat >/dev/null\nexec /bin/sleep 600\n",
         timeLimit, kPainterSeconds - 0.5},
        {"an answer that is no picture", "#!/bin/sh\n/bin/cat >/dev/null\necho P7\n", "quorbex-thumbnailer gave no picture.",
         0},
        {"missing", "", "quorbex-thumbnailer, which paints digitizer files, is neither beside this ", 0},
    };
    ScratchDirectory files;
    files.writeFile("sample.dig", readPath(QUORBEX_SAMPLE_FILE));
    // Every case and viewer side by side, so that the time limit is waited for once.
    struct Started {
        const PainterCase* painterCase;
        const ViewerMode* viewer;
        StartedRun run;
    };
    std::vector<std::unique_ptr<PluginPrefix>> prefixes;
    std::vector<Started> runs;
    auto start = std::chrono::steady_clock::now();
    for (const PainterCase& c : cases) {
        std::string painter;
        if (!c.script.empty()) {
            painter = files.pathOf("painter-" + std::to_string(prefixes.size()));
            std::ofstream(painter) << c.script;
            ASSERT_EQ(chmod(painter.c_str(), 0755), 0);
        }
        prefixes.push_back(std::make_unique<PluginPrefix>());
        ASSERT_NO_FATAL_FAILURE(prefixes.back()->copyPlugins(installed, painter));
        for (const ViewerMode& viewer : kViewers) {
            RunRequest request;
            request.program = readCommand(viewer, files.pathOf("sample.dig"));
            request.environment = prefixes.back()->environment();
            request.timeoutSeconds = 120;
            std::string answer = files.pathOf("answer-" + std::to_string(runs.size()));
            runs.push_back({&c, &viewer, startQuorbex("/", request, answer)});
        }
    }
    for (const Started& started : runs) {
        SCOPED_TRACE(std::string(started.painterCase->why) + ", through " + started.viewer->mode);
        RunResult run = finishQuorbex(started.run);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.exitStatus, 0);
        ViewerResult result = parseAnswer(run.standardError);
        EXPECT_FALSE(result.loaded);
        std::string expected =
            expectedError(started.viewer->viewer, started.painterCase->error, files.pathOf("sample.dig"));
        if (started.painterCase->script.empty()) {
            EXPECT_NE(result.error.find(expected), std::string::npos) << result.error;
        } else {
            EXPECT_EQ(result.error, expected);
        }
        EXPECT_GE(seconds, started.painterCase->fewestSeconds);
        EXPECT_LT(seconds, kPainterSeconds + 5.0) << "a viewer waited past the painter's time";
    }
}

// Without a painter beside the plugins, the one on PATH paints.
TEST(ViewerPlugins, FindThePainterOnPathWhenNoneIsBesideThem) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    PluginPrefix installed;
    ASSERT_NO_FATAL_FAILURE(installed.install());
    PluginPrefix alone;
    ASSERT_NO_FATAL_FAILURE(alone.copyPlugins(installed, ""));
    ScratchDirectory files;
    files.writeFile("sample.dig", readPath(QUORBEX_SAMPLE_FILE));
    ASSERT_EQ(quorbexMessage(files, "sample.dig"), "");
    const std::string picture = files.readFile("picture.lbm");
    for (const ViewerMode& viewer : kViewers) {
        SCOPED_TRACE(viewer.mode);
        expectPicture(readAs(viewer, files.pathOf("sample.dig"),
                             alone.environment("relative/bin:/nonexistent:" + installed.path("bin"))),
                      picture);
    }
}

// A sparse file whose first block claims 65,535 x 65,535 pixels, and a
// terabyte behind it that is never there: the painter's bound refuses it as
// soon as the block is read, and no viewer reads on.
TEST(ViewerPlugins, RefuseAFileDeclaringHugeBlocksAtOnce) {
    QUORBEX_NEEDS_VIEWER_TOOLS();
    PluginPrefix prefix;
    ASSERT_NO_FATAL_FAILURE(prefix.install());
    ScratchDirectory files;
    TestDigitizer huge;
    huge.blockCount = 2000;
    TestBlock block;
    block.width = 0xFFFF;
    block.height = 0xFFFF;
    huge.blocks = {block};
    files.writeFile("huge.dig", buildDigitizerFile(huge));
    ASSERT_EQ(truncate(files.pathOf("huge.dig").c_str(), off_t{1} << 40), 0);
    for (const ViewerMode& viewer : kViewers) {
        SCOPED_TRACE(viewer.mode);
        auto start = std::chrono::steady_clock::now();
        ViewerResult result = readAs(viewer, files.pathOf("huge.dig"), prefix.environment());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result.helperFailure, "");
        EXPECT_FALSE(result.loaded);
        const std::string path = files.pathOf("huge.dig");
        EXPECT_EQ(result.error, expectedError(viewer.viewer, "'" + path + "' is too large.", path));
        EXPECT_LT(seconds, 5.0) << "the painter's bound, not its time limit, must end it";
    }
}

}  // namespace
