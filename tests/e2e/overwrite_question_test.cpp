// The question before existing outputs are overwritten, answered through a pipe.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// The signature is the only thing that varies, so in.dig and bad.dig differ in nothing else and a
// rejected bad.dig can only be due to it.
std::string digitizerWithSignature(const std::string& signature) {
    TestDigitizer file;
    file.signature = signature;
    file.blocks.push_back(solidBlock(0, 0, 8, 1, 0x81));
    return buildDigitizerFile(file);
}

const char kQuestion[] = "Would you like do over write?(y/n)";
// The leading line end does two jobs. After an echoed "n\n" it makes an empty line, and at end of
// input, where no key is echoed, it ends the line of the question.
const char kBreak[] = "\nbreak!.\n";
const char kBothExist[] = "'pic.lbm' and 'pic.dbl' is already available in this disk.\n";
const char kLbmExists[] = "'pic.lbm' is already available in this disk.\n";
const char kDblExists[] = "'pic.dbl' is already available in this disk.\n";

// Short texts that no conversion would write, so a file left alone is easily told from one written
// anew.
const TestFile kOldPicture = {"pic.lbm", "old picture"};
const TestFile kOldList = {"pic.dbl", "old list\r\n"};

// One run with its answer. The keys may hold more than the answer, since the run skips what it
// does not accept and stops at the first y or n of either case.
struct QuestionCase {
    const char* why;
    std::vector<std::string> arguments;
    std::vector<TestFile> existing;      // besides in.dig and bad.dig
    std::string keys;                    // standard input, closed behind them
    std::string message;                 // standard error after the banner
    int exitStatus;
    std::vector<FileOutcome> outcomes;   // files written; all others stay as they were
};

TEST(OverwriteQuestion, AnswersThroughAPipe) {
    const std::string both = std::string(kBothExist) + kQuestion;
    const std::string lbm = std::string(kLbmExists) + kQuestion;
    const std::string dbl = std::string(kDblExists) + kQuestion;
    // What a run with a block list leaves after a yes, and also when no question is asked.
    const std::vector<FileOutcome> written = {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}};
    const std::vector<std::string> plain = {"in.dig", "pic"};
    // The switch stands behind the names here, while other cases put it in front, so both
    // positions are covered.
    const std::vector<std::string> noList = {"in.dig", "pic", "/d"};

    // In "x1\nN" the x, the 1 and the line end are skipped without an echo, then N is echoed and
    // refuses, so the text is the question, "N\n" and the break message. In " \tyn" the y decides
    // and the n behind it has no effect. The NUL case gives its length of 2, because a string
    // built from the bare literal would end at the NUL and test an empty input instead.
    // "picturefile" is cut to 8 characters, "picturef", before the question names it.
    const QuestionCase cases[] = {
        {"both exist, ignored keys, then N", plain, {kOldPicture, kOldList}, "x1\nN", both + "N\n" + kBreak, 1, {}},
        {"both exist, y", plain, {kOldPicture, kOldList}, "y", both + "y\n", 0, written},
        {"the picture exists, Y", plain, {kOldPicture}, "Y", lbm + "Y\n", 0, written},
        {"the block list exists, n", plain, {kOldList}, "n", dbl + "n\n" + kBreak, 1, {}},
        {"end of input is no", plain, {kOldPicture, kOldList}, "", both + kBreak, 1, {}},
        {"ignored keys, then end of input", plain, {kOldPicture}, "x1\r\n", lbm + kBreak, 1, {}},
        {"the first accepted key decides", plain, {kOldPicture, kOldList}, " \tyn", both + "y\n", 0, written},
        {"a NUL byte is just another ignored key", plain, {kOldList}, std::string("\0N", 2), dbl + "N\n" + kBreak, 1,
         {}},
        {"no block list wanted, but it exists: still asked", noList, {kOldList}, "y", dbl + "y\n", 0,
         {{"pic.lbm", Left::Picture}}},
        {"no block list wanted, but it exists: no", noList, {kOldList}, "N", dbl + "N\n" + kBreak, 1, {}},
        {"no block list wanted, picture exists: end of input", noList, {kOldPicture}, "", lbm + kBreak, 1, {}},
        {"/y overwrites without a word", {"/y", "in.dig", "pic"}, {kOldPicture, kOldList}, "n", "", 0, written},
        {"/y and /d: the old list stays", {"/y", "/d", "in.dig", "pic"}, {kOldPicture, kOldList}, "", "", 0,
         {{"pic.lbm", Left::Picture}}},
        {"nothing exists: no question, the keys change nothing", plain, {}, "n", "", 0, written},
        {"the names asked about are the derived ones", {"in.dig", "picturefile"}, {{"picturef.dbl", "old"}}, "y",
         std::string("'picturef.dbl' is already available in this disk.\n") + kQuestion + "y\n", 0,
         {{"picturef.lbm", Left::Picture}, {"picturef.dbl", Left::BlockList}}},
        {"a missing digitizer file stops the run before the question", {"missing.dig", "pic"},
         {kOldPicture, kOldList}, "y", "'missing.dig' is not available.\n", 1, {}},
        {"yes, then no digitizer file: the old list is already truncated", {"bad.dig", "pic"}, {kOldPicture, kOldList},
         "y", both + "y\n'bad.dig' is not digitizer file.\n", 1, {{"pic.dbl", Left::Empty}}},
    };
    for (const QuestionCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        // Both inputs are present in each case, whichever one the arguments name, so every run
        // also shows that the unused one is left alone.
        std::vector<TestFile> before = {{"in.dig", digitizerWithSignature("DIGITIZER 3 Ver2")},
                                        {"bad.dig", digitizerWithSignature("DIGITIZER 2 Ver2")}};
        before.insert(before.end(), c.existing.begin(), c.existing.end());
        writeFiles(dir, before);

        RunResult result = runQuorbex(dir.path(), c.arguments, c.keys);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(c.message));
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        // Checked apart from the exit status, so that a run ended by a signal is reported as such.
        EXPECT_EQ(result.signal, 0);
        // The whole list goes in, including old outputs that the run replaces. For those names the
        // case's outcomes say what must be there now.
        expectFilesLeft(dir, before, c.outcomes);
    }
}

}  // namespace
