// The command line as a user meets it: switches, names, the usage text, and the
// files a run creates or leaves alone, from the real binary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// One block of colour 0x81 across the first 8 pixels of the top row.
std::string oneBlockDigitizer() { return digitizerFileOf({solidBlock(0, 0, 8, 1, 0x81)}); }

// The signature differs from the accepted one in a single digit; the block is the same as in
// oneBlockDigitizer, so nothing else can be the reason for a refusal.
std::string wrongSignatureDigitizer() {
    TestDigitizer file;
    file.signature = "DIGITIZER 2 Ver2";
    file.blocks.push_back(solidBlock(0, 0, 8, 1, 0x81));
    return buildDigitizerFile(file);
}

// An argument that starts with it is made absolute: it stands for the test's directory.
const std::string kHere = "<here>";

struct ArgumentCase {
    const char* why;
    std::vector<std::string> arguments;
    std::vector<TestFile> extraFiles;       // besides in.dig and bad.dig
    std::vector<std::string> directories;
    std::string message;                    // standard error after the banner
    int exitStatus;
    std::vector<FileOutcome> outcomes;      // files written; all others stay as they were
};

// Sets up a new directory for each case, runs the program there and compares texts, status, signal
// and files. The checks are EXPECTs, so one failing case does not stop those behind it.
void runCases(const std::vector<ArgumentCase>& cases) {
    for (const ArgumentCase& c : cases) {
        std::string shown;
        // The brackets make an empty argument visible in a failure's trace.
        for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
        SCOPED_TRACE(std::string(c.why) + ":" + shown);
        ScratchDirectory dir;
        // Both files are there in each case, whether used or not, and the same list later tells
        // expectFilesLeft what was there before the run.
        std::vector<TestFile> before = {{"in.dig", oneBlockDigitizer()}, {"bad.dig", wrongSignatureDigitizer()}};
        before.insert(before.end(), c.extraFiles.begin(), c.extraFiles.end());
        // Directories first: an extra file such as art/in.dig lies in one.
        for (const std::string& directory : c.directories) dir.makeDirectory(directory);
        writeFiles(dir, before);

        std::vector<std::string> arguments = c.arguments;
        for (std::string& argument : arguments) {
            // rfind with position 0 matches at the start alone. The path is known only now, as
            // each case gets a new directory.
            if (argument.rfind(kHere, 0) == 0) argument.replace(0, kHere.size(), dir.path());
        }
        RunResult result = runQuorbex(dir.path(), arguments);
        EXPECT_EQ(result.standardError, bannerText() + c.message);
        EXPECT_EQ(result.standardOutput, "") << "a conversion writes nothing on standard output";
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.signal, 0);
        expectFilesLeft(dir, before, c.outcomes);
    }
}

const std::vector<FileOutcome> kPicAndList = {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}};
const std::vector<FileOutcome> kPicOnly = {{"pic.lbm", Left::Picture}};

TEST(CommandLine, TooFewArgumentsShowTheUsage) {
    const std::string usage = usageText();
    // The count is taken over the raw arguments, switches included. Two are enough even when one
    // is a switch: {"/y", "in.dig"} in the Names test converts.
    runCases({
        {"no arguments", {}, {}, {}, usage, 1, {}},
        {"one name", {"in.dig"}, {}, {}, usage, 1, {}},
        {"one switch", {"/y"}, {}, {}, usage, 1, {}},
        {"one empty argument", {""}, {}, {}, usage, 1, {}},
    });
}

TEST(CommandLine, Switches) {
    const std::string usage = usageText();
    // An old picture is there, so that a switch that failed to set noQuery shows up as a question.
    const std::vector<TestFile> oldPicture = {{"pic.lbm", "old picture"}};
    // The first character after the mark decides, in either case, and the rest is ignored: /yes
    // works as /y and -dx as -d. A mark alone or another letter is an error that shows the usage
    // text once the scan is over. --help is an exception and has to match as a whole word in lower
    // case.
    runCases({
        {"/y never asks", {"/y", "in.dig", "pic"}, oldPicture, {}, "", 0, kPicAndList},
        {"-Y: either mark, either case", {"-Y", "in.dig", "pic"}, oldPicture, {}, "", 0, kPicAndList},
        {"/yes counts as /y", {"/yes", "in.dig", "pic"}, oldPicture, {}, "", 0, kPicAndList},
        {"-dx counts as -d", {"-dx", "in.dig", "pic"}, {}, {}, "", 0, kPicOnly},
        {"/D in upper case", {"/D", "in.dig", "pic"}, {}, {}, "", 0, kPicOnly},
        {"/ alone", {"/", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"- alone", {"-", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"/x is no switch", {"/x", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"the usage text comes once, after the scan", {"/x", "in.dig", "-z", "pic"}, {}, {}, usage, 1, {}},
        {"a switch may be long", {"/" + std::string(300, 'y'), "in.dig", "pic"}, oldPicture, {}, "", 0,
         kPicAndList},
        {"--HELP is no request for help", {"--HELP", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"--helpx is no request for help", {"--helpx", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"--verbose is no switch", {"in.dig", "pic", "--verbose"}, {}, {}, usage, 1, {}},
        {"---help is no request for help", {"---help", "in.dig", "pic"}, {}, {}, usage, 1, {}},
    });
}

// On POSIX every absolute path starts with "/"; a second "/" makes it a name.
TEST(CommandLine, AbsoluteNames) {
    const std::string usage = usageText();
    const std::vector<TestFile> oldPicture = {{"pic.lbm", "old picture"}};
    // These two hold on each platform. /a.dig is taken as switch a, which does not exist; /y.dig
    // as switch y, which leaves in.dig and pic as the names and spares the question about the old
    // picture.
    std::vector<ArgumentCase> cases = {
        {"a word from the root without a second / is a switch: /a.dig has the letter a", {"/a.dig", "pic"}, {},
         {}, usage, 1, {}},
        {"a word from the root without a second / is a switch: /y.dig counts as /y", {"/y.dig", "in.dig", "pic"},
         oldPicture, {}, "", 0, kPicAndList},
    };
    if (binaryIsWindows()) {
        cases.push_back({"Windows keeps the DOS rule: an absolute name is a switch", {kHere + "/in.dig", "pic"}, {},
                         {}, usage, 1, {}});
    } else {
        // A second / after the first turns the word into a name, whatever its first letter:
        // /dev/null would otherwise be switch d. It reads as an empty file, so the run creates
        // pic.dbl and then fails at the signature. /y/ is a name by the same rule and makes three
        // names with in.dig and pic.
        std::vector<ArgumentCase> posix = {
            {"an absolute digitizer name", {kHere + "/in.dig", "pic"}, {}, {}, "", 0, kPicAndList},
            {"an absolute picture name", {"in.dig", kHere + "/art/pic"}, {}, {"art"}, "", 0,
             {{"art/pic.lbm", Left::Picture}, {"art/pic.dbl", Left::BlockList}}},
            {"both names absolute, among switches", {"/y", kHere + "/in.dig", "-d", kHere + "/pic"}, oldPicture, {},
             "", 0, kPicOnly},
            {"/dev/null is a name, not the switch d", {"/y", "/dev/null", "pic"}, {}, {},
             consoleText("'/dev/null' is not digitizer file.\n"), 1, {{"pic.dbl", Left::Empty}}},
            {"a trailing / is a second /: a third name", {"/y/", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        };
        cases.insert(cases.end(), posix.begin(), posix.end());
    }
    runCases(cases);
}

// "--" ends the switches on every platform; it is no name, but it is an argument.
TEST(CommandLine, EndOfSwitches) {
    const std::string usage = usageText();
    // One dash and 142 letters make 143 characters, the longest name accepted; the next string is
    // one longer.
    const std::string dashed143 = "-" + std::string(142, 'p');
    const std::string dashed144 = "-" + std::string(143, 'p');
    // The -- counts towards the two arguments needed, so {"--", "in.dig"} runs with an empty
    // picture name and writes .lbm and .dbl, while -- alone shows the usage. Only the first one
    // ends the switches; a second is an ordinary name. The rules for names stay in force behind
    // it: 143 characters pass, and the base name is still cut to 8, a dash and seven letters.
    runCases({
        {"-- ahead of two names changes nothing", {"--", "in.dig", "pic"}, {}, {}, "", 0, kPicAndList},
        {"switches ahead of -- still count", {"/d", "-y", "--", "in.dig", "pic"}, {{"pic.dbl", "old"}}, {}, "", 0,
         kPicOnly},
        {"a digitizer name that starts with -", {"--", "-in.dig", "pic"}, {{"-in.dig", oneBlockDigitizer()}}, {},
         "", 0, kPicAndList},
        {"after --, -d is the picture name", {"in.dig", "--", "-d"}, {}, {}, "", 0,
         {{"-d.lbm", Left::Picture}, {"-d.dbl", Left::BlockList}}},
        {"after --, /y is a name", {"--", "/y", "pic"}, {}, {}, consoleText("'/y' is not available.\n"), 1, {}},
        {"after --, --help is a name", {"--", "--help", "pic"}, {}, {},
         consoleText("'--help' is not available.\n"), 1, {}},
        {"a second -- is a name", {"--", "in.dig", "--"}, {}, {}, "", 0,
         {{"--.lbm", Left::Picture}, {"--.dbl", Left::BlockList}}},
        {"-- counts as an argument: one name passes", {"--", "in.dig"}, {}, {}, "", 0,
         {{".lbm", Left::Picture}, {".dbl", Left::BlockList}}},
        {"-- alone is too few", {"--"}, {}, {}, usage, 1, {}},
        {"three names, one of them after --", {"in.dig", "pic", "--", "more"}, {}, {}, usage, 1, {}},
        {"a usage error ahead of -- stays", {"/x", "--", "in.dig", "pic"}, {}, {}, usage, 1, {}},
        {"a 143-character name after --", {"in.dig", "--", dashed143}, {}, {}, "", 0,
         {{"-ppppppp.lbm", Left::Picture}, {"-ppppppp.dbl", Left::BlockList}}},
        {"a 144-character name after -- is refused", {"in.dig", "--", dashed144}, {}, {},
         consoleText("'" + dashed144 + "' is too long.\n"), 1, {}},
    });
}

struct RequestCase {
    const char* why;
    std::vector<std::string> arguments;
    std::string standardOutput;
};

// --help and --version answer on standard output, and do nothing else.
TEST(CommandLine, HelpAndVersion) {
    // Help puts the banner on standard output together with the usage text; the version line comes
    // without a banner.
    const std::string help = bannerText() + usageText();
    const std::string version = consoleText(std::string("quorbex ") + QUORBEX_EXPECTED_VERSION + "\n");
    // The first request settles the run: it overrides a bad switch and a surplus name ahead of it,
    // and a later request. After -- the same word is a name, as EndOfSwitches shows.
    const RequestCase kCases[] = {
        {"--help alone", {"--help"}, help},
        {"--version alone", {"--version"}, version},
        {"--version among two names: nothing is converted", {"in.dig", "pic", "--version"}, version},
        {"--help among switches and names", {"/y", "in.dig", "--help", "pic"}, help},
        {"the first request decides: --version", {"--version", "--help"}, version},
        {"the first request decides: --help", {"--help", "--version"}, help},
        {"a usage error does not count", {"/x", "in.dig", "pic", "more", "--help"}, help},
        {"ahead of --", {"--version", "--", "in.dig", "pic"}, version},
    };
    for (const RequestCase& c : kCases) {
        std::string shown;
        for (const std::string& argument : c.arguments) shown += " [" + argument + "]";
        SCOPED_TRACE(std::string(c.why) + ":" + shown);
        ScratchDirectory dir;
        // A conversion would replace this old picture or ask about it; that it keeps its bytes,
        // with no pic.dbl beside it, shows that none was made.
        const std::vector<TestFile> before = {{"in.dig", oneBlockDigitizer()}, {"pic.lbm", "old picture"}};
        writeFiles(dir, before);
        RunResult result = runQuorbex(dir.path(), c.arguments);
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        EXPECT_EQ(result.standardError, "");
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.signal, 0);
        expectFilesLeft(dir, before, {});
    }
}

// An answer that cannot be written is no success: unlike a conversion's
// console text, the answer is the whole job.
TEST(CommandLine, HelpAndVersionThatCannotBeWritten) {
    struct Output {
        const char* why;
        std::string path;  // standard output's file, or "" for a pipe
        Stream stream;
    } const kOutputs[] = {
        {"a full disk", "/dev/full", Stream::Pipe},
        {"a pipe whose reader has gone, which must not end the run by a signal", "", Stream::ReaderGone},
    };
    for (const Output& output : kOutputs) {
        for (const char* request : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(request) + " into " + output.why);
            ScratchDirectory dir;
            RunRequest run;
            run.arguments = {request};
            // /dev/full is the Linux device on which writes fail for want of space. An empty path
            // leaves standard output to the stream kind set in the next statement.
            run.standardOutputPath = output.path;
            // The middle entry is standard output. Standard error stays a pipe, so that the
            // message can be read.
            run.streams = {Stream::Pipe, output.stream, Stream::Pipe};
            RunResult result = runQuorbex(dir.path(), run);
            EXPECT_EQ(result.signal, 0);
            EXPECT_EQ(result.exitStatus, 1);
            // No banner stands ahead of this message, unlike the failures of a conversion.
            EXPECT_EQ(result.standardError, consoleText("Can not write to standard output.\n"));
            expectFilesLeft(dir, {}, {});
        }
    }
}

TEST(CommandLine, Names) {
    const std::string usage = usageText();
    // An empty argument takes no name slot, so the two names behind or around it still count as
    // two. The picture name gets .lbm when it has no extension; the list takes .dbl either way, so
    // pic.iff goes with pic.dbl. Eight characters of the base name are kept: "picturefile" becomes
    // "picturef".
    runCases({
        {"three names", {"in.dig", "pic", "more"}, {}, {}, usage, 1, {}},
        {"three names among switches", {"/y", "in.dig", "pic", "/d", "more"}, {}, {}, usage, 1, {}},
        {"an empty argument ahead of two names", {"", "in.dig", "pic"}, {}, {}, "", 0, kPicAndList},
        {"an empty argument between the names", {"in.dig", "", "pic"}, {}, {}, "", 0, kPicAndList},
        {"a switch behind the names", {"in.dig", "pic", "/d"}, {}, {}, "", 0, kPicOnly},
        {"a switch between the names", {"in.dig", "/d", "out"}, {}, {}, "", 0, {{"out.lbm", Left::Picture}}},
        {"a switch ahead of the names", {"/d", "in.dig", "out"}, {}, {}, "", 0, {{"out.lbm", Left::Picture}}},
        {"no second name: outputs without a base name", {"/y", "in.dig"}, {}, {}, "", 0,
         {{".lbm", Left::Picture}, {".dbl", Left::BlockList}}},
        {"no second name and no block list", {"in.dig", "-d"}, {}, {}, "", 0, {{".lbm", Left::Picture}}},
        {"a given extension is kept", {"in.dig", "pic.iff"}, {}, {}, "", 0,
         {{"pic.iff", Left::Picture}, {"pic.dbl", Left::BlockList}}},
        {"the base name is cut to 8 characters", {"in.dig", "picturefile"}, {}, {}, "", 0,
         {{"picturef.lbm", Left::Picture}, {"picturef.dbl", Left::BlockList}}},
        {"outputs in a directory", {"in.dig", "art/pic"}, {}, {"art"}, "", 0,
         {{"art/pic.lbm", Left::Picture}, {"art/pic.dbl", Left::BlockList}}},
        {"a digitizer file in a directory", {"art/in.dig", "pic"}, {{"art/in.dig", oneBlockDigitizer()}},
         {"art"}, "", 0, kPicAndList},
    });
}

TEST(CommandLine, FailuresAfterTheArgumentTest) {
    // The outcomes show the order of steps: a missing digitizer file leaves no block list, so the
    // input is looked for first; a bad signature leaves an empty pic.dbl, so the list is created
    // before the signature is judged. With /y and /d alone the count of two is met, but both names
    // are empty and the run fails on the first. In the last case a directory already has the name
    // pic.dbl.
    runCases({
        {"both slots empty: the empty digitizer name", {"/y", "/d"}, {}, {}, consoleText("'' is not available.\n"),
         1, {}},
        {"missing digitizer file", {"missing.dig", "pic"}, {}, {},
         consoleText("'missing.dig' is not available.\n"), 1, {}},
        {"the digitizer name gets no extension", {"in", "pic"}, {}, {}, consoleText("'in' is not available.\n"), 1,
         {}},
        {"not a digitizer file: the block list is already created", {"bad.dig", "pic"}, {}, {},
         consoleText("'bad.dig' is not digitizer file.\n"), 1, {{"pic.dbl", Left::Empty}}},
        {"not a digitizer file, no block list: nothing written", {"/d", "bad.dig", "pic"}, {}, {},
         consoleText("'bad.dig' is not digitizer file.\n"), 1, {}},
        {"the block list cannot be created", {"/y", "in.dig", "pic"}, {}, {"pic.dbl"},
         consoleText("Can not open 'pic.dbl'.\n"), 1, {}},
    });
}

// Names are refused, never cut, because a cut name is the name of another file.
TEST(CommandLine, NamesLongerThan143CharactersAreRefused) {
    const std::string usage = usageText();
    const std::string long144(144, 'p');
    // Another letter and length than long144, so the message shows which of the two names was
    // refused.
    const std::string long150(150, 'q');
    const std::string digitizer143 = std::string(139, 'd') + ".dig";
    // With "/pic" behind it the picture name comes to 143 characters. The limit applies to the
    // name as given: once .lbm is added the path has 147.
    const std::string directory139(139, 'a');
    auto tooLong = [](const std::string& name) { return consoleText("'" + name + "' is too long.\n"); };
    // Usage errors come first, then the length of the names in their order, then the opening of
    // the file. The 144-character digitizer file does exist, so its refusal cannot come from a
    // missing file.
    runCases({
        {"a 144-character picture name", {"in.dig", long144}, {}, {}, tooLong(long144), 1, {}},
        {"a 144-character digitizer name", {long144, "pic"}, {{long144, oneBlockDigitizer()}}, {},
         tooLong(long144), 1, {}},
        {"the first long name is the one named", {long150, long144}, {}, {}, tooLong(long150), 1, {}},
        {"refused before the digitizer file is opened", {"missing.dig", long144}, {}, {}, tooLong(long144), 1,
         {}},
        {"the usage text first: too few arguments", {long144}, {}, {}, usage, 1, {}},
        {"the usage text first: three names", {"in.dig", "pic", long144}, {}, {}, usage, 1, {}},
        {"a 143-character digitizer name", {digitizer143, "pic"}, {{digitizer143, oneBlockDigitizer()}}, {}, "",
         0, kPicAndList},
        {"a 143-character picture name", {"in.dig", directory139 + "/pic"}, {}, {directory139}, "", 0,
         {{directory139 + "/pic.lbm", Left::Picture}, {directory139 + "/pic.dbl", Left::BlockList}}},
    });
}

// The whole of a plain run: banner only, the block painted, the list written, no scratch file left.
TEST(CommandLine, TypicalRun) {
    ScratchDirectory dir;
    dir.writeFile("scan.dig", oneBlockDigitizer());
    RunResult result = runQuorbex(dir.path(), {"scan.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, bannerText());

    std::string picture = dir.readFile("pic.lbm");
    // An ASSERT, because the decoding and the pixel indices below rely on a picture of full size.
    ASSERT_EQ(picture.size(), kPictureBytes);
    std::vector<std::uint8_t> pixels = decodeCanvas(picture);
    EXPECT_EQ(pixels[0], 0x81) << "first pixel of the block";
    EXPECT_EQ(pixels[7], 0x81) << "last pixel of the block";
    EXPECT_EQ(pixels[8], 0) << "right of the block";
    EXPECT_EQ(dir.readFile("pic.dbl"), "#1\r\n@0:0(8:1)0:0\r\n" + std::string(16, ' ') + "\r\n");
    // The sets must be equal, so a scratch file left behind or any further output fails the test.
    EXPECT_EQ(listFiles(dir), (std::set<std::string>{"scan.dig", "pic.lbm", "pic.dbl"}));
}

}  // namespace
