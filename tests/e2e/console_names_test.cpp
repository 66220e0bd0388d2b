// Names on the console show their control bytes as "?", so that a file name
// cannot drive the terminal or forge a line, while every file is still opened
// by the name itself: one row per message that shows a name.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// ESC, BEL, a line feed, a tab, 0x1F and DEL among bytes that stay: a space,
// "~" just below DEL and the two bytes of an "é".
const std::string kRaw = "e\x1b]2;T\a\x1b[31m\nAll ok\t~\x1f\x7f\xc3\xa9";
const std::string kShown = "e?]2;T??[31m?All ok?~??\xc3\xa9";

// ReadFails: a link to /proc/self/mem, whose first bytes nothing maps, so that
// reading them fails (EIO).
enum class Input { Good, NotDigitizer, CutInPixels, CutInDescriptor, ReadFails, Missing };

struct NameCase {
    const char* why;
    Input input;                        // the digitizer file kRaw + ".dig"
    std::vector<std::string> prepared;  // under kRaw, existing files, or directories when ending in "/"
    std::vector<std::string> arguments;
    std::string standardInput;
    int exitStatus;
    std::string message;  // after the banner
};

std::string digitizerFile(Input input) {
    TestDigitizer file;
    file.blocks.push_back(solidBlock(0, 0, 8, 8, 3));
    if (input == Input::NotDigitizer) file.signature = "DIGITIZER 3 Ver1";
    std::string bytes = buildDigitizerFile(file);
    if (input == Input::CutInPixels) bytes.resize(bytes.size() - 1);
    if (input == Input::CutInDescriptor) bytes.resize(file.firstBlockOffset + 10);
    return bytes;
}

TEST(ConsoleNames, ControlBytesShowAsQuestionMarksAndTheFilesKeepTheirNames) {
    if (binaryIsWindows()) GTEST_SKIP() << "Windows file names cannot hold control bytes";
    const std::string dig = kRaw + ".dig";
    const std::string shownDig = kShown + ".dig";
    const std::string picture = kRaw + "/pic";  // the directory is kept whole, the base is cut to 8
    const std::string shownLbm = kShown + "/pic.lbm";
    const std::string shownDbl = kShown + "/pic.dbl";
    const std::string longName = kRaw + std::string(144 - kRaw.size(), 'p');
    const std::string question = "Would you like do over write?(y/n)n\n\nbreak!.\n";
    const NameCase kCases[] = {
        {"the digitizer file is not there", Input::Missing, {}, {"/y", dig, picture}, "", 1,
         "'" + shownDig + "' is not available.\n"},
        {"opened by its own name, it is no digitizer file", Input::NotDigitizer, {}, {"/y", dig, picture}, "", 1,
         "'" + shownDig + "' is not digitizer file.\n"},
        {"opened by its own name, it ends in a block's pixels", Input::CutInPixels, {}, {"/y", dig, picture}, "", 1,
         "'" + shownDig + "' is truncated.\n"},
        {"it ends in a block's descriptor", Input::CutInDescriptor, {}, {"/y", dig, picture}, "", 1,
         "'" + shownDig + "' is truncated.\n"},
        {"reading it fails", Input::ReadFails, {}, {"/y", dig, picture}, "", 1, "Can not read '" + shownDig + "'.\n"},
        {"the block list is a directory", Input::Good, {"pic.dbl/"}, {"/y", dig, picture}, "", 1,
         "Can not open '" + shownDbl + "'.\n"},
        {"the block list would take the input's place", Input::Good, {"pic.dbl"}, {"/y", kRaw + "/pic.dbl", picture},
         "", 1, "Can not open '" + shownDbl + "'.\n"},
        {"the picture and the block list would be one file", Input::Good, {}, {"/y", dig, kRaw + "/pic.dbl"}, "", 1,
         "Can not open '" + shownDbl + "'.\n"},
        {"the picture is a directory", Input::Good, {"pic.lbm/"}, {"/y", dig, picture}, "", 1,
         "Can not open '" + shownLbm + "'.\n"},
        {"a name too long is shown whole", Input::Good, {}, {"/y", dig, longName}, "", 1,
         "'" + kShown + std::string(144 - kRaw.size(), 'p') + "' is too long.\n"},
        {"the question with one name", Input::Good, {"pic.dbl"}, {dig, picture}, "n", 1,
         "'" + shownDbl + "' is already available in this disk.\n" + question},
        {"the question with both names", Input::Good, {"pic.lbm", "pic.dbl"}, {dig, picture}, "n", 1,
         "'" + shownLbm + "' and '" + shownDbl + "' is already available in this disk.\n" + question},
        {"a run that converts writes under the names themselves", Input::Good, {}, {"/y", dig, picture}, "", 0, ""},
    };
    for (const NameCase& row : kCases) {
        SCOPED_TRACE(row.why);
        ScratchDirectory dir;
        dir.makeDirectory(kRaw);
        if (row.input == Input::ReadFails) {
            EXPECT_EQ(symlink("/proc/self/mem", dir.pathOf(dig).c_str()), 0);
        } else if (row.input != Input::Missing) {
            dir.writeFile(dig, digitizerFile(row.input));
        }
        for (const std::string& name : row.prepared) {
            if (name.back() == '/') {
                dir.makeDirectory(kRaw + "/" + name);
            } else {
                dir.writeFile(kRaw + "/" + name, "an older file");
            }
        }

        RunRequest request;
        request.arguments = row.arguments;
        request.standardInput = row.standardInput;
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(row.message));
        if (row.exitStatus == 0) {
            EXPECT_EQ(dir.readFile(kRaw + "/pic.lbm").size(), kPictureBytes);
            EXPECT_TRUE(dir.exists(kRaw + "/pic.dbl"));
        }
        // Nothing under the shown names: they are for the console only.
        EXPECT_FALSE(dir.exists(shownDig));
        EXPECT_FALSE(dir.exists(kShown));
    }
}

}  // namespace
