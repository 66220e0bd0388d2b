// Where the outputs may go: never in place of the input or of each other, and
// an existing name is found without opening it. Also the words that look like
// switches but are names, and the other way round.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "machine_needs.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// PathsAndSwitchesAreToldApart calls this twice, once to write in.dig and once for the bytes it
// must still hold, so it has to return the same bytes on each call.
std::string goodDigitizer() { return digitizerFileOf({solidBlock(10, 20, 8, 2, 0x81)}); }

// There is no line end here because the run echoes the accepted key right behind the question. A
// case therefore appends "y\n" or "n\n" itself.
const char kQuestion[] = "Would you like do over write?(y/n)";

// How a name of the case is put in place before the run.
enum class Make { File, HardLinkToInput, HardLinkToPicture, SymlinkToPicture };

// One name to create in the scratch directory. Only Make::File uses bytes; for the link kinds
// place() ignores it, and the cases leave it "".
struct Placed {
    std::string name;
    Make how;
    std::string bytes;  // of a File
};

// One run and what it must leave behind. The arguments are given as typed, so a case can spell one
// file in two ways, such as "pic.dbl" and "./pic.dbl".
struct PlaceCase {
    const char* why;
    // The first entry must be the digitizer input, because runPlaceCases takes its name as the
    // target of HardLinkToInput. A hard link must also come after the file it links to.
    std::vector<Placed> placed;  // in order
    std::vector<std::string> arguments;
    std::string keys;
    std::string message;  // after the banner
    int exitStatus;
    std::vector<FileOutcome> outcomes;  // every other placed file stays as it was
};

// The ASSERT_ macros return from this function only. After a failed link the caller still goes on
// with the case, so one mistake in the setup may show up as several failures.
void place(const ScratchDirectory& dir, const Placed& p, const std::string& input, const std::string& picture) {
    const std::string path = dir.pathOf(p.name);
    switch (p.how) {
    case Make::File:
        dir.writeFile(p.name, p.bytes);
        break;
    case Make::HardLinkToInput:
        // link() fails when the target is missing or the new name is already taken, which is why
        // the order of the placed entries matters.
        ASSERT_EQ(link(dir.pathOf(input).c_str(), path.c_str()), 0) << std::strerror(errno);
        break;
    case Make::HardLinkToPicture:
        ASSERT_EQ(link(dir.pathOf(picture).c_str(), path.c_str()), 0) << std::strerror(errno);
        break;
    case Make::SymlinkToPicture:
        // The target is the bare picture name, not a path from pathOf. A relative target is
        // resolved from the directory that holds the link, so it finds the picture beside it.
        ASSERT_EQ(symlink(picture.c_str(), path.c_str()), 0) << std::strerror(errno);
        break;
    }
}

// Each case gets a new directory, so that no output of one case counts as an existing file in the
// next.
void runPlaceCases(const std::vector<PlaceCase>& cases) {
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        std::vector<TestFile> before;
        for (const Placed& p : c.placed) {
            // The picture's name is fixed here, so a case that uses HardLinkToPicture or
            // SymlinkToPicture has to place pic.lbm and name its picture "pic".
            place(dir, p, c.placed.front().name, "pic.lbm");
            // The bytes are read back from the directory instead of taken from p.bytes, which is
            // empty for links. A link is thus remembered with the contents of its target.
            before.push_back({p.name, dir.readFile(p.name)});
        }
        RunResult result = runQuorbex(dir.path(), c.arguments, c.keys);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(c.message));
        // A hard link's other name changes with it, so it is left out of "as it was".
        std::vector<TestFile> unchanged;
        // Sorts the placed files by name. One that the case lists as an outcome is judged by that
        // outcome, and the others must keep the bytes read before the run. With no outcomes, as in
        // the refused cases, all of them must be untouched.
        for (const TestFile& file : before) {
            bool written = false;
            for (const FileOutcome& outcome : c.outcomes) written = written || outcome.name == file.name;
            if (!written) unchanged.push_back(file);
        }
        expectFilesLeft(dir, unchanged, c.outcomes);
    }
}

// The block list is named after the picture: "pic" gives pic.dbl, and "longname1" is first cut to
// "longname" and gives longname.dbl. A clash must be found by the file and not by the spelling,
// hence the "./" and hard link cases. The error names the picture or the input as it was typed, or
// the block list when a hard link is the clash.
TEST(OutputPlaces, TheBlockListNeverTakesTheInputsPlace) {
    const std::string dig = goodDigitizer();
    // Used by the case with /d, where pic.dbl is the input itself: it is asked about although this
    // run does not write it.
    const std::string asked = "'pic.dbl' is already available in this disk.\n";
    std::vector<PlaceCase> cases = {
        {"the input has the block list's name", {{"pic.dbl", Make::File, dig}}, {"/y", "pic.dbl", "pic"}, "",
         "Can not open 'pic.dbl'.\n", 1, {}},
        {"refused before the question, so a yes cannot destroy it", {{"pic.dbl", Make::File, dig}},
         {"pic.dbl", "pic"}, "y", "Can not open 'pic.dbl'.\n", 1, {}},
        {"the input named with ./", {{"pic.dbl", Make::File, dig}}, {"/y", "./pic.dbl", "pic"}, "",
         "Can not open 'pic.dbl'.\n", 1, {}},
        {"the picture named with ./", {{"pic.dbl", Make::File, dig}}, {"/y", "pic.dbl", "./pic"}, "",
         "Can not open './pic.dbl'.\n", 1, {}},
        {"a hard link of the input has the block list's name",
         {{"scan.dig", Make::File, dig}, {"pic.dbl", Make::HardLinkToInput, ""}}, {"/y", "scan.dig", "pic"}, "",
         "Can not open 'pic.dbl'.\n", 1, {}},
        {"the same, asked", {{"scan.dig", Make::File, dig}, {"pic.dbl", Make::HardLinkToInput, ""}},
         {"scan.dig", "pic"}, "y", "Can not open 'pic.dbl'.\n", 1, {}},
        {"the picture's base name is cut to 8 characters, the input's name",
         {{"longname.dbl", Make::File, dig}}, {"/y", "longname.dbl", "longname1"}, "",
         "Can not open 'longname.dbl'.\n", 1, {}},
        {"the same, asked", {{"longname.dbl", Make::File, dig}}, {"longname.dbl", "longname1.lbm"}, "y",
         "Can not open 'longname.dbl'.\n", 1, {}},
        {"with /d no block list is made, so the input can be read",
         {{"pic.dbl", Make::File, dig}}, {"/y", "/d", "pic.dbl", "pic"}, "", "", 0, {{"pic.lbm", Left::Picture}}},
        {"with /d and asked: the question still names the existing .dbl",
         {{"pic.dbl", Make::File, dig}}, {"/d", "pic.dbl", "pic"}, "y", asked + kQuestion + "y\n", 0,
         {{"pic.lbm", Left::Picture}}},
        {"the picture may name the input, which is read whole first", {{"pic.lbm", Make::File, dig}},
         {"/y", "pic.lbm", "pic"}, "", "", 0, {{"pic.lbm", Left::Picture}, {"pic.dbl", Left::BlockList}}},
    };
    if (binaryIsWindows()) {
        // The test makes its hard links with POSIX calls, which wine's files need not follow.
        std::vector<PlaceCase> plain;
        for (const PlaceCase& c : cases) {
            // In this test a link is the last entry of its case, so looking at back() is enough. A
            // new case that places a file after a link would slip through. Of the 11 cases, the
            // two with hard links are dropped.
            if (c.placed.back().how == Make::File) plain.push_back(c);
        }
        cases = plain;
    }
    runPlaceCases(cases);
}

// A picture named out.dbl has the base name "out", so its block list would be out.dbl as well. The
// run must refuse with the picture's name, even under /y, and leave existing files alone. With /d
// only the picture is written, and the name is free to use.
TEST(OutputPlaces, ThePictureNeverTakesTheBlockListsPlace) {
    const std::string dig = goodDigitizer();
    std::vector<PlaceCase> cases = {
        {"the picture has the block list's name", {{"in.dig", Make::File, dig}}, {"/y", "in.dig", "out.dbl"}, "",
         "Can not open 'out.dbl'.\n", 1, {}},
        {"the same name, existing: refused before the question",
         {{"in.dig", Make::File, dig}, {"out.dbl", Make::File, "old\r\n"}}, {"in.dig", "out.dbl"}, "y",
         "Can not open 'out.dbl'.\n", 1, {}},
        {"with /d there is no block list to lose",
         {{"in.dig", Make::File, dig}, {"out.dbl", Make::File, "old\r\n"}}, {"/y", "/d", "in.dig", "out.dbl"}, "",
         "", 0, {{"out.dbl", Left::Picture}}},
    };
    // The same arguments have opposite results by platform: out.DBL and the derived out.dbl are
    // one file on Windows and two files elsewhere. The link cases are added only where the POSIX
    // calls in place() apply.
    if (binaryIsWindows()) {
        cases.push_back({"names differing in letter case are one name", {{"in.dig", Make::File, dig}},
                         {"/y", "in.dig", "out.DBL"}, "", "Can not open 'out.DBL'.\n", 1, {}});
    } else {
        cases.push_back({"names differing in letter case are two files", {{"in.dig", Make::File, dig}},
                         {"/y", "in.dig", "out.DBL"}, "", "", 0,
                         {{"out.DBL", Left::Picture}, {"out.dbl", Left::BlockList}}});
        cases.push_back({"the block list is a hard link of the picture",
                         {{"in.dig", Make::File, dig}, {"pic.lbm", Make::File, "old"},
                          {"pic.dbl", Make::HardLinkToPicture, ""}},
                         {"/y", "in.dig", "pic"}, "", "Can not open 'pic.lbm'.\n", 1, {}});
        // Writing the block list would follow the link and end up in pic.lbm. Comparing the two
        // names alone would not show this.
        cases.push_back({"the block list is a link to the picture",
                         {{"in.dig", Make::File, dig}, {"pic.lbm", Make::File, "old"},
                          {"pic.dbl", Make::SymlinkToPicture, ""}},
                         {"/y", "in.dig", "pic"}, "", "Can not open 'pic.lbm'.\n", 1, {}});
    }
    runPlaceCases(cases);
}

// Names the probe must see as taken without opening them: an open of a FIFO
// waits for a writer that never comes.
TEST(OutputPlaces, TheProbeLooksWithoutOpening) {
    if (binaryIsWindows()) GTEST_SKIP() << "FIFOs and links";
    enum class Kind { Fifo, DanglingLink };
    struct Case {
        const char* why;
        const char* name;
        Kind kind;
        std::vector<std::string> arguments;
        std::string keys;
        std::string message;
        int exitStatus;
    } const kCases[] = {
        {"a FIFO as the picture, answered n", "pic.lbm", Kind::Fifo, {"in.dig", "pic"}, "n",
         std::string("'pic.lbm' is already available in this disk.\n") + kQuestion + "n\n\nbreak!.\n", 1},
        {"a FIFO as the block list, answered n", "pic.dbl", Kind::Fifo, {"in.dig", "pic"}, "n",
         std::string("'pic.dbl' is already available in this disk.\n") + kQuestion + "n\n\nbreak!.\n", 1},
        {"a FIFO as the unwanted block list, with /y /d", "pic.dbl", Kind::Fifo, {"/y", "/d", "in.dig", "pic"}, "",
         "", 0},
        {"a dangling link as the picture", "pic.lbm", Kind::DanglingLink, {"in.dig", "pic"}, "n",
         std::string("'pic.lbm' is already available in this disk.\n") + kQuestion + "n\n\nbreak!.\n", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        dir.writeFile("in.dig", goodDigitizer());
        const std::string path = dir.pathOf(c.name);
        if (c.kind == Kind::Fifo) {
            // Nothing opens the other end of this FIFO, so a probe that opened it would block
            // instead of reporting the name as taken.
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
        } else {
            // The directory "nowhere" is never made, so a check that follows the link finds
            // nothing, while one that looks at the name itself finds it.
            ASSERT_EQ(symlink("nowhere/pic.lbm", path.c_str()), 0) << std::strerror(errno);
        }
        RunRequest request;
        request.arguments = c.arguments;
        request.standardInput = c.keys;
        // Bounds the wait, so that an open that blocks becomes a failed case and does not stop the
        // whole test program.
        request.timeoutSeconds = 20;
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_EQ(result.signal, 0) << "the run hung";
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + consoleText(c.message));
        struct stat status;
        // lstat looks at the name itself. stat would follow the dangling link and fail even though
        // the link is still there.
        EXPECT_EQ(lstat(path.c_str(), &status), 0);
        EXPECT_EQ(c.kind == Kind::Fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode), true);
    }
}

// A file its owner may write but not read is there all the same. As root every
// file is readable, so the run drops to the user nobody.
TEST(OutputPlaces, AWriteOnlyPictureIsAskedAbout) {
    if (binaryIsWindows()) GTEST_SKIP() << "POSIX permissions";
    ScratchDirectory dir;
    dir.writeFile("in.dig", goodDigitizer());
    dir.writeFile("pic.lbm", "old picture");
    std::vector<std::string> command;
    if (geteuid() == 0) {
        QUORBEX_NEEDS(canRun("/usr/bin/setpriv"), "setpriv, to drop root with");
        // Mode 0200, set below, grants writing to the owner alone, so the file must belong to the
        // user the run becomes. Otherwise the run could not write it either, and the case would be
        // a different one.
        ASSERT_EQ(chown(dir.pathOf("pic.lbm").c_str(), kNobody, kNobody), 0) << std::strerror(errno);
        // The run is no longer root, yet it has to enter this directory and be able to create
        // files in it.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0) << std::strerror(errno);
        // These ids must be those of the owner given to pic.lbm above. Clearing the groups keeps
        // root's supplementary groups from going along.
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ASSERT_EQ(chmod(dir.pathOf("pic.lbm").c_str(), 0200), 0) << std::strerror(errno);
    for (const std::string& word : quorbexCommand()) command.push_back(word);
    // The binary is run through the wrapper words, so that it runs as that user.
    std::string line = "cd '" + dir.path() + "' && printf n | ";
    // The quotes keep a word with spaces in one piece. A word that itself contains a single quote
    // would break the line.
    for (const std::string& word : command) line += "'" + word + "' ";
    // In a pipeline $? is the status of the last command, here the run and not printf. The echo
    // behind it succeeds whatever the run returned, so std::system gives 0 and the real status is
    // read from the file.
    line += "in.dig pic 2>err; echo $? >status";
    ASSERT_EQ(std::system(line.c_str()), 0);
    EXPECT_EQ(dir.readFile("status"), "1\n");
    EXPECT_EQ(dir.readFile("err"), bannerText() + "'pic.lbm' is already available in this disk.\n" + kQuestion +
                                       "n\n\nbreak!.\n");
    // Gives the owner reading back. Without it a test that is not root could not check the
    // contents.
    ASSERT_EQ(chmod(dir.pathOf("pic.lbm").c_str(), 0600), 0);
    EXPECT_EQ(dir.readFile("pic.lbm"), "old picture");
    EXPECT_FALSE(dir.exists("pic.dbl"));
}

// A word is a switch by its first character; on POSIX a second "/" makes a
// word starting with "/" a path, while a "-" word stays a switch whatever follows.
TEST(OutputPlaces, PathsAndSwitchesAreToldApart) {
    if (binaryIsWindows()) GTEST_SKIP() << "Windows keeps the DOS rule for \"/\"";
    // "/y" has a single slash and is a switch, while "//tmp" has a second one and becomes the
    // input. It names an existing directory, so the run gets as far as "is not digitizer file",
    // with the block list already created empty. "-d/x" acts as /d, so pic.dbl is not among the
    // outcomes.
    struct Case {
        const char* why;
        std::vector<std::string> arguments;
        std::string message;
        int exitStatus;
        std::vector<FileOutcome> outcomes;
    } const kCases[] = {
        {"a second / right behind the first makes a path", {"/y", "//tmp", "pic"},
         "'//tmp' is not digitizer file.\n", 1, {{"pic.dbl", Left::Empty}}},
        {"a - word is a switch even with a / in it", {"-d/x", "/y", "in.dig", "pic"}, "", 0,
         {{"pic.lbm", Left::Picture}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        dir.writeFile("in.dig", goodDigitizer());
        RunResult result = runQuorbex(dir.path(), c.arguments);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + c.message);
        expectFilesLeft(dir, {{"in.dig", goodDigitizer()}}, c.outcomes);
    }
}

}  // namespace
