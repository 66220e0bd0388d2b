/*
 * Runs the converter on given bytes in a scratch directory and holds the outcome against an
 * independent model, in two stages. replayDigitizerFile writes the input, starts the program and
 * cuts the banner off standard error. judgeEnd then looks at how the process ended, and only if it
 * finds no fault does judgeResult compare the message, block list, picture and remaining files
 * with what modelConversion works out. Both append to one ReplayVerdict, so an empty fault list
 * means a pass. The expected colour map also needs defaultColors, which takes its values from a
 * further converter run, done once per process.
 */
#include "replay_oracle.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "digitizer_model.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// Far above any honest run, so only a real hang reaches it.
constexpr unsigned kTimeoutSeconds = 60;
constexpr int kAsanExitStatus = 86;   // set by runQuorbex
constexpr int kUbsanExitStatus = 87;

const char kInputName[] = "in.dig";
const char kPictureName[] = "out.lbm";
const char kBlockListName[] = "out.dbl";

// Everything the program may say after the banner of a run with /y and the
// names above. The overwrite question cannot come: /y never asks.
const std::set<std::string>& ownMessages() {
    static const std::set<std::string> messages = {
        consoleText("Not enough memory for quorbex.exe.\n"),
        consoleText("'in.dig' is too long.\n"),
        consoleText("'in.dig' is not available.\n"),
        consoleText("Can not open 'out.dbl'.\n"),
        consoleText("'in.dig' is not digitizer file.\n"),
        consoleText("'in.dig' is truncated.\n"),
        consoleText("Color palette error.\n"),
        consoleText("Can not open temporary file.\n"),
        consoleText("Can not open 'out.lbm'.\n"),
        consoleText("Can not read temporary file.\n"),
        consoleText("Disk full.\n"),
    };
    return messages;
}

// Converted maps to the empty string because a successful run must print nothing after the banner;
// judgeResult can then compare messages without treating success apart.
std::string messageFor(Ending ending) {
    switch (ending) {
    case Ending::Converted: return "";
    case Ending::NotDigitizer: return consoleText("'in.dig' is not digitizer file.\n");
    case Ending::Truncated: return consoleText("'in.dig' is truncated.\n");
    case Ending::ColourConflict: return consoleText("Color palette error.\n");
    }
    return "";
}

// The limit counts bytes of text, not of the result, where one byte can take four characters.
// Quotes and backslashes are escaped as well, so the quoted text can be read back without doubt.
std::string printable(const std::string& text, std::size_t limit = 400) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            // High half first: byte 0x1A comes out as \x1a.
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "...";
    return out + "\"";
}

// Where in the picture a byte lies, so that a mismatch names the part that is wrong.
std::string pictureRegion(std::size_t offset) {
    // The tests go up through the file, each relying on the one before. Colour map entries take 3
    // bytes, and the 8 bytes ahead of the pixel data are the BODY chunk's header.
    if (offset < kCmapDataOffset) return "header byte " + std::to_string(offset);
    if (offset < kBodyDataOffset - 8) return "colour map entry " + std::to_string((offset - kCmapDataOffset) / 3);
    if (offset < kBodyDataOffset) return "BODY chunk header";
    std::size_t body = offset - kBodyDataOffset;
    // A row is 320 bytes, 40 for each of its 8 planes. Body offset 1000 is row 3 with 40 bytes
    // left over, hence plane 1.
    return "row " + std::to_string(body / 320) + ", plane " + std::to_string(body % 320 / 40);
}

}  // namespace

const std::array<std::uint32_t, 256>& defaultColors() {
    // The lambda runs only on the first call, so a replay of many files pays for this extra run
    // once. It has a scratch directory of its own and leaves the files of the run being judged
    // alone.
    static const std::array<std::uint32_t, 256> colors = [] {
        std::array<std::uint32_t, 256> read{};
        ScratchDirectory dir;
        dir.writeFile(kInputName, buildDigitizerFile(TestDigitizer{}));
        runQuorbex(dir.path(), {"/y", kInputName, "out"});
        std::string picture = dir.readFile(kPictureName);
        for (int i = 0; i < 256; ++i) read[i] = colorMapEntry(picture, i);
        return read;
    }();
    return colors;
}

namespace {

// The ends that no input may cause, whatever its bytes.
void judgeEnd(const RunResult& result, const std::string& message, ReplayVerdict& verdict) {
    std::string status = "exit status " + std::to_string(result.exitStatus);
    // The chain records at most one fault, the first that applies. SIGALRM is tested ahead of
    // other signals so that a timeout is reported as a hang, and the sanitizer statuses ahead of
    // the general status test so that their report is quoted.
    if (result.signal == SIGALRM) {
        verdict.faults.push_back("no end within " + std::to_string(kTimeoutSeconds) + " seconds");
    } else if (result.signal != 0) {
        verdict.faults.push_back("ended by signal " + std::to_string(result.signal));
    } else if (result.exitStatus == kAsanExitStatus || result.exitStatus == kUbsanExitStatus) {
        verdict.faults.push_back("sanitizer report (" + status + "): " + printable(result.standardError, 4000));
    } else if (result.exitStatus != 0 && result.exitStatus != 1) {
        // Past this test the exit status is 0 or 1, which the message test below relies on.
        verdict.faults.push_back(status);
    } else if (result.standardError.compare(0, bannerText().size(), bannerText()) != 0) {
        // The comparison also fails when standard error is shorter than the banner, so a banner
        // cut short ends up here.
        verdict.faults.push_back("standard error does not start with the banner: " + printable(result.standardError));
    } else if (result.exitStatus == 0 ? !message.empty() : ownMessages().count(message) == 0) {
        verdict.faults.push_back(status + " with " + printable(message) + " after the banner");
    }
}

// The result against the model of the same bytes.
void judgeResult(const ScratchDirectory& dir, const std::string& bytes, const std::string& message,
                 ReplayVerdict& verdict) {
    ExpectedConversion expected = modelConversion(bytes);
    std::string expectedMessage = messageFor(expected.ending);
    // Since judgeEnd has already tied status 0 to an empty message, comparing the text here also
    // checks the exit status against the model.
    if (message != expectedMessage) {
        verdict.faults.push_back("said " + printable(message) + " where " + printable(expectedMessage) + " was due");
    }
    if (dir.readFile(kInputName) != bytes) verdict.faults.push_back("the digitizer file changed");

    // The block list is compared for every ending, refused files included, because the model gives
    // the expected bytes for those too.
    std::string blockList = dir.readFile(kBlockListName);
    if (!dir.exists(kBlockListName)) {
        verdict.faults.push_back("no block list");
    } else if (blockList != expected.blockList) {
        std::size_t at = firstDifferingOffset(blockList, expected.blockList);
        verdict.faults.push_back("block list of " + std::to_string(blockList.size()) + " bytes, " +
                                 std::to_string(expected.blockList.size()) + " due; first difference at byte " +
                                 std::to_string(at) + ": " + printable(blockList.substr(at, 40)) + " where " +
                                 printable(expected.blockList.substr(at, 40)) + " was due");
    }

    // The model fills the canvas only for Converted, so a picture can be built and compared only
    // in this branch.
    if (expected.ending == Ending::Converted) {
        std::string picture = dir.readFile(kPictureName);
        std::string due = expectedPicture(expected.canvas, modelColorMap(expected.registers, defaultColors()));
        if (picture != due) {
            std::size_t at = firstDifferingOffset(picture, due);
            verdict.faults.push_back("picture of " + std::to_string(picture.size()) +
                                     " bytes differs at offset " + std::to_string(at) + " (" + pictureRegion(at) +
                                     ")");
        }
    } else if (dir.exists(kPictureName)) {
        verdict.faults.push_back("a picture was written although the file is refused");
    }

    // The scratch file among them: every run that gets this far removes it.
    const std::set<std::string> allowed = {kInputName, kPictureName, kBlockListName};
    // Looks for names outside the allowed set, so any new output file of the converter has to be
    // added there.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (allowed.count(name) == 0) verdict.faults.push_back("'" + name + "' left in the directory");
    }
}

}  // namespace

ReplayVerdict replayDigitizerFile(const std::string& bytes) {
    ReplayVerdict verdict;
    ScratchDirectory dir;
    dir.writeFile(kInputName, bytes);
    RunRequest request;
    request.arguments = {"/y", kInputName, "out"};
    request.timeoutSeconds = kTimeoutSeconds;
    RunResult result = runQuorbex(dir.path(), request);

    std::string message;
    if (result.standardError.size() >= bannerText().size()) message = result.standardError.substr(bannerText().size());
    // Replays are counted under the message's first line without its line end; with no line end,
    // find_first_of gives npos and substr keeps the whole text.
    verdict.ending = message.empty() ? "converted" : message.substr(0, message.find_first_of("\r\n"));
    judgeEnd(result, message, verdict);
    // A run that ended wrongly says nothing more through its files.
    if (verdict.faults.empty()) judgeResult(dir, bytes, message, verdict);
    return verdict;
}

std::vector<std::string> replayInputsIn(const std::string& directory) {
    std::vector<std::string> paths;
    std::error_code error;
    // With the error code passed in, a directory that can not be opened yields an empty list
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file() && entry.path().filename() != "README.txt") paths.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting makes reports comparable between runs.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string readWholeFile(const std::string& path) {
    // A file that can not be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
