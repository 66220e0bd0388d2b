// The desktop files as `cmake --install` puts them into a fresh prefix and
// as a desktop uses them: GIO names the type from the installed MIME
// package, and the installed thumbnailer entry's command runs as a file
// manager runs it, as another user in a current directory it cannot write.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "png_decoder.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

constexpr char kMimeType[] = "image/x-quorbex-digitizer";
// Within this namespace the name hides the int constant of machine_needs.h, which is why the
// request's int fields take it through a cast.
constexpr unsigned kNobody = 65534;

std::string readPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Setting request.program puts the command in quorbex's place, so a tool gets the same capture of
// exit status and output as the program under test.
RunResult runTool(const std::string& directory, const std::vector<std::string>& command,
                  const std::vector<std::string>& environment = {}) {
    RunRequest request;
    request.program = command;
    request.environment = environment;
    request.timeoutSeconds = 120;  // only against a hang
    return runQuorbex(directory, request);
}

// Each test gets an install of its own in a fresh prefix, removed with the fixture. A failed
// assertion in SetUp keeps the test body from running, so the bodies can take the installed files
// for granted.
class InstalledDesktopFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Every user must reach the installed program, as under /usr.
        ASSERT_EQ(chmod(prefix_.path().c_str(), 0755), 0);
        RunResult install = runTool(prefix_.path(), {QUORBEX_CMAKE, "--install", QUORBEX_BUILD_DIRECTORY, "--prefix",
                                                     prefix_.path()});
        ASSERT_EQ(install.exitStatus, 0) << install.standardOutput << install.standardError;
    }

    std::string installed(const std::string& path) const { return prefix_.pathOf(path); }

    ScratchDirectory prefix_;
};

std::string sampleBytes() { return readPath(QUORBEX_SAMPLE_FILE); }

// A digitizer file with its first block at offset firstBlockOffset.
std::string blocksAt(std::uint16_t firstBlockOffset) {
    TestDigitizer file;
    // The offset shows in the file's first four bytes, high byte first: 442 is 1BA in hexadecimal,
    // so the file begins 00 00 01 BA.
    file.firstBlockOffset = firstBlockOffset;
    file.blocks = {solidBlock(0, 0, 4, 4, 1)};
    return buildDigitizerFile(file);
}

// The desktop's generic types (shared-mime-info's own) go into the same
// database as ours, as under /usr, so that their rules compete with ours.
TEST_F(InstalledDesktopFiles, GioNamesTheTypeByTheSignatureAndByTheName) {
    // The macro skips by returning from the function it stands in, so the needs are checked in the
    // test body itself, before any work.
    QUORBEX_NEEDS(programOnPath("update-mime-database"), "update-mime-database (shared-mime-info)");
    QUORBEX_NEEDS(programOnPath("gio"), "gio (libglib2.0-bin)");
    const std::string genericTypes = "/usr/share/mime/packages/freedesktop.org.xml";
    QUORBEX_NEEDS(access(genericTypes.c_str(), R_OK) == 0, genericTypes + " (shared-mime-info)");
    {
        // The inner block closes the copy before update-mime-database reads the directory. The
        // flush inside the assertion brings out a write error that would otherwise stay in the
        // stream's buffer.
        std::ofstream copy(installed("share/mime/packages/freedesktop.org.xml"), std::ios::binary);
        copy << readPath(genericTypes);
        ASSERT_TRUE(copy.flush()) << "the generic types not copied";
    }
    // The database is built from the packages directory, so this must follow both the install and
    // the copy, and come before the first gio call.
    RunResult update = runTool(prefix_.path(), {"update-mime-database", installed("share/mime")});
    ASSERT_EQ(update.exitStatus, 0) << update.standardError;

    TestDigitizer olderVersion;
    olderVersion.signature = "DIGITIZER 3 Ver1";
    TestDigitizer headerOnly;
    headerOnly.headerBytes = 32;
    // "Notes, line one." is exactly 16 characters long, which puts the signature at byte 16 of a
    // plain text.
    std::string signedText = "Notes, line one.DIGITIZER 3 Ver2 is what the files say at byte 16.\n";
    struct Case {
        std::string name;
        std::string bytes;
        bool ours;
        const char* why;
    };
    const Case cases[] = {
        {"scan.dig", sampleBytes(), true, "by its name and its signature"},
        {"SCAN0001", sampleBytes(), true, "by its content alone"},
        {"SCAN0256", blocksAt(256), true, "first block at 256: begins 00 00 01 00, as an icon does"},
        {"SCAN0512", blocksAt(512), true, "first block at 512: begins 00 00 02 00, as a cursor does"},
        {"SCAN0442", blocksAt(442), true, "first block at 442: begins 00 00 01 BA, as an MPEG stream does"},
        {"SCAN0000", blocksAt(0), true, "first block at 0, in the header"},
        {"SHORTHDR", buildDigitizerFile(headerOnly), true, "only the header's first 32 bytes"},
        {"notes", "a few words of plain text, not a picture\n", false, "neither"},
        {"signed-notes", signedText, false, "text with the signature at byte 16"},
        {"SCAN0002", buildDigitizerFile(olderVersion), false, "another signature, no extension"},
    };
    ScratchDirectory files;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": " + c.name);
        files.writeFile(c.name, c.bytes);
        // Both XDG variables point into the prefix, so neither the user's MIME database nor the
        // system's has a say in the answer.
        RunResult info = runTool(files.path(), {"gio", "info", "-a", "standard::content-type", files.pathOf(c.name)},
                                 {"XDG_DATA_HOME=" + installed("share"), "XDG_DATA_DIRS=" + installed("share"),
                                  "GIO_USE_VFS=local"});
        ASSERT_EQ(info.exitStatus, 0) << info.standardError;
        const std::string key = "standard::content-type: ";
        std::size_t at = info.standardOutput.find(key);
        // Without the key, at would be npos and the substr below would start at a meaningless
        // place, so the test stops here.
        ASSERT_NE(at, std::string::npos) << info.standardOutput;
        std::string type = info.standardOutput.substr(at + key.size());
        type = type.substr(0, type.find('\n'));
        if (c.ours) {
            EXPECT_EQ(type, kMimeType);
        } else {
            // Which other type gio names depends on the generic rules and does not matter; it only
            // must not be ours.
            EXPECT_NE(type, kMimeType);
        }
    }
}

// The keys of the entry's one group.
std::map<std::string, std::string> readEntry(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "[Thumbnailer Entry]");
    while (std::getline(lines, line)) {
        std::size_t equals = line.find('=');
        // Only the first "=" splits, so a value may hold more of them: "Exec=a --b=c" gives "a
        // --b=c" under Exec. Lines without one, such as blank lines, are passed over, and a
        // repeated key keeps its last value.
        if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// The Exec line's words with the fields a file manager fills in: %s the
// size, %i the input's path, %u its URI, %o the output's path.
std::vector<std::string> expandExec(const std::string& exec, const std::string& size, const std::string& input,
                                    const std::string& output) {
    std::vector<std::string> words;
    std::istringstream in(exec);
    // The line is split into words before the fields are filled in, so a path with a space stays
    // one argument. Quotes have no special meaning here.
    for (std::string word; in >> word;) {
        std::string expanded;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // A "%" at the very end of a word has no field letter behind it and is kept as it
            // stands.
            if (word[i] != '%' || i + 1 == word.size()) {
                expanded += word[i];
                continue;
            }
            // Taking the letter moves i past it, so "%%s" gives "%s" and not a size. With size
            // 128, "%s.png" becomes "128.png"; an unknown letter adds nothing.
            char field = word[++i];
            if (field == 's') expanded += size;
            if (field == 'i') expanded += input;
            if (field == 'u') expanded += "file://" + input;
            if (field == 'o') expanded += output;
            if (field == '%') expanded += '%';
        }
        words.push_back(expanded);
    }
    return words;
}

TEST_F(InstalledDesktopFiles, TheThumbnailerEntryRunsAsAFileManagerRunsIt) {
    QUORBEX_NEEDS(pngDecoderAvailable(), kPngDecoderNeeds);
    std::map<std::string, std::string> entry = readEntry(readPath(installed("share/thumbnailers/quorbex.thumbnailer")));
    // The value is a list whose entries each end in a semicolon, so the type alone would not
    // match.
    EXPECT_EQ(entry["MimeType"], std::string(kMimeType) + ";");
    ASSERT_EQ(access(installed("bin/" + entry["TryExec"]).c_str(), X_OK), 0)
        << "TryExec=" << entry["TryExec"] << " is not the installed program";

    // Root writes into any directory, so as root the run is another user's.
    bool asRoot = geteuid() == 0;
    ScratchDirectory top;
    // The other user must pass through this directory to reach the input, the output and the
    // current directory below it.
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    top.makeDirectory("in");
    top.makeDirectory("out");
    top.makeDirectory("here");
    top.writeFile("in/scan.dig", sampleBytes());
    // Cut at 5000 bytes, the sample still yields a picture with gaps; cut at 200 it must be
    // refused, as the last two rows expect.
    top.writeFile("in/damaged.dig", sampleBytes().substr(0, 5000));
    top.writeFile("in/header.dig", sampleBytes().substr(0, 200));
    ASSERT_EQ(chmod(top.pathOf("here").c_str(), 0555), 0);
    if (asRoot) {
        // The directory was made by root, so nobody could not create the thumbnail there without
        // owning it.
        ASSERT_EQ(chown(top.pathOf("out").c_str(), kNobody, kNobody), 0);
    }

    // Expected sizes keep the shape of the 320 x 224 picture: at 128 the height is 128 * 224 / 320
    // = 89.6, rounded to 90, and at 256 it is 179.2, rounded to 179. At 512 the picture keeps its
    // own size and is not enlarged.
    struct Case {
        std::string size;
        std::string input;
        int width;  // 0: refused
        int height;
        const char* mode;  // python3-pil's
    };
    // A file manager shows what survived of a damaged file, with its loss visible.
    const Case cases[] = {
        {"128", "scan.dig", 128, 90, "RGB"},
        {"256", "scan.dig", 256, 179, "RGB"},
        {"512", "scan.dig", 320, 224, "RGB"},
        {"128", "damaged.dig", 128, 90, "RGBA"},
        {"128", "header.dig", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " at " + c.size);
        // The name depends on the size alone, so the damaged file's thumbnail goes over the whole
        // one's at 128, and the refused file is aimed at the same name.
        const std::string output = top.pathOf("out/thumbnail-" + c.size + ".png");
        RunRequest request;
        request.program = expandExec(entry["Exec"], c.size, top.pathOf("in/" + c.input), output);
        // The prefix's bin comes first, so a bare program name in Exec finds the installed program
        // ahead of one in /usr/bin.
        request.environment = {"PATH=" + installed("bin") + ":/usr/bin:/bin"};
        if (asRoot) {
            request.userId = static_cast<int>(kNobody);
            request.groupId = static_cast<int>(kNobody);
        }
        // Taken anew for each row, since thumbnails of earlier rows stay in the directory.
        std::set<std::string> before = entriesIn(top.pathOf("out"));
        RunResult result = runQuorbex(top.pathOf("here"), request);

        EXPECT_EQ(entriesIn(top.pathOf("here")), std::set<std::string>{}) << "written into the current directory";
        std::set<std::string> after = before;
        if (c.width == 0) {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, "'" + top.pathOf("in/" + c.input) + "' is truncated.\n");
            // This compares names only: thumbnail-128.png is there from the rows before, and a
            // refusal must add nothing to it.
            EXPECT_EQ(entriesIn(top.pathOf("out")), before) << "a thumbnail or a temporary file of a refused file";
            continue;
        }
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        // For a name already there the insert changes nothing, so a rewritten thumbnail passes as
        // well as a new one.
        after.insert("thumbnail-" + c.size + ".png");
        EXPECT_EQ(entriesIn(top.pathOf("out")), after) << "the thumbnail alone, nothing beside it";
        DecodedPng png = decodePng(output);
        ASSERT_EQ(png.failure, "");
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        EXPECT_EQ(png.mode, c.mode);
        bool warned = false;
        for (const auto& text : png.texts) warned = warned || text.first == "Warning";
        // The std::string makes this a comparison of text; two char pointers would compare
        // addresses.
        EXPECT_EQ(warned, c.mode == std::string("RGBA")) << "a salvaged thumbnail says so, a whole one does not";
    }
}

}  // namespace
