// The run from start to end: banner, command line, the overwrite question, the
// stages in their fixed order, and every way the run ends.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "digitizer.h"
#include "help_and_version.h"
#include "output_names.h"
#include "picture.h"
#include "run.h"
#include "run_state.h"
#include "scratch_lock.h"

namespace {

struct CommandLine {
    RunOptions options;
    bool usageError = false;
    std::string names[2];  // digitizer file, picture
    int tooLongSlot = -1;  // the slot of the first name past kMaxNameLength
};

// Standard error for a run, standard output when --help asks for the text.
void printBanner(std::FILE* out) {
    std::fputs("============ Digitizer file to LBM file ============\n", out);
    std::fputs("                        Programmed by the quorbex authors.\n", out);
}

void printUsage(std::FILE* out) {
    std::fputs("usage : QUORBEX [/|-[switchs]] [DIGfile] [LBMfile]\n", out);
    std::fputs("        It will use the digitizer file,\n", out);
    std::fputs("        And after finished it will make [.lbm] and [.dbl] extension file.\n", out);
    std::fputs("switchs:\n", out);
    std::fputs("        /y ---- Do not answer.\n", out);
    std::fputs("        /d ---- Do not make [.dbl] extension file.\n", out);
}

// A switch is "/" or "-" and one letter. On POSIX every absolute path starts
// with "/", so a word with a second "/" is a path; Windows keeps the DOS rule.
bool isSwitch(const std::string& argument) {
    if (argument.empty() || (argument[0] != '/' && argument[0] != '-')) return false;
#ifndef _WIN32
    if (argument[0] == '/' && argument.find('/', 1) != std::string::npos) return false;
#endif
    return true;
}

// What follows a switch's letter is ignored. An empty word is a name that
// leaves its slot empty. "--" is no name, but it counts as an argument.
CommandLine scanArguments(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    bool switchesEnded = false;
    for (const std::string& argument : arguments) {
        if (!switchesEnded && argument == kEndOfSwitches) {
            switchesEnded = true;
            continue;
        }
        if (!switchesEnded && isSwitch(argument)) {
            char letter = argument.size() > 1 ? argument[1] : '\0';
            if (letter == 'd' || letter == 'D') {
                commandLine.options.noBlockList = true;
            } else if (letter == 'y' || letter == 'Y') {
                commandLine.options.noQuery = true;
            } else {
                commandLine.usageError = true;
            }
            continue;
        }
        int slot = -1;
        if (commandLine.names[0].empty()) {
            slot = 0;
        } else if (commandLine.names[1].empty()) {
            slot = 1;
        }
        if (slot < 0) {
            commandLine.usageError = true;
            continue;
        }
        commandLine.names[slot] = argument;
        if (argument.size() > kMaxNameLength && commandLine.tooLongSlot < 0) commandLine.tooLongSlot = slot;
    }
    return commandLine;
}

// Windows file names ignore letter case.
bool sameName(const std::string& first, const std::string& second) {
#ifdef _WIN32
    if (first.size() != second.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(first[i])) != std::tolower(static_cast<unsigned char>(second[i]))) {
            return false;
        }
    }
    return true;
#else
    return first == second;
#endif
}

// Creating the block list truncates it, before the input is read and before
// the picture is written over it: neither may be the same file.
void refuseBlockListInPlaceOfOthers(const OutputNames& names, const std::string& digitizerName) {
    if (sameName(names.lbmName, names.dblName) || namesSameFile(names.lbmName, names.dblName)) {
        stopRun("Can not open '%s'.\n", shownName(names.lbmName).c_str());
    }
    if (namesSameFile(names.dblName, digitizerName)) stopRun("Can not open '%s'.\n", shownName(names.dblName).c_str());
}

// Returns only when the user agrees; any other end of the question ends the run.
void askBeforeOverwriting(const OutputNames& names, bool lbmExists, bool dblExists) {
    if (lbmExists && dblExists) {
        consolePrint("'%s' and '%s' is already available in this disk.\n", shownName(names.lbmName).c_str(),
                     shownName(names.dblName).c_str());
    } else {
        consolePrint("'%s' is already available in this disk.\n",
                     shownName(lbmExists ? names.lbmName : names.dblName).c_str());
    }
    consolePrint("Would you like do over write?(y/n)");
    beginKeyInput();
    int key;
    do {
        key = readKey();
    } while (key != -1 && key != 'y' && key != 'Y' && key != 'n' && key != 'N');
    endKeyInput();
    if (key == -1) stopRun("\nbreak!.\n");
    consolePrint("%c\n", key);
    if (key == 'n' || key == 'N') stopRun("\nbreak!.\n");
}

}  // namespace

int run(const std::vector<std::string>& arguments) {
    guardStandardStreams();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    switch (findRequest(arguments)) {
    case Request::Help:
        printBanner(stdout);
        printUsage(stdout);
        return finishStandardOutput();
    case Request::Version:
        std::fputs("quorbex " QUORBEX_VERSION "\n", stdout);
        return finishStandardOutput();
    case Request::Work:
        break;
    }
    printBanner(stderr);

    CommandLine commandLine = scanArguments(arguments);
    if (arguments.size() < 2 || commandLine.usageError) {
        printUsage(stderr);
        return kExitFailure;
    }
    if (commandLine.tooLongSlot >= 0) {
        consolePrint("'%s' is too long.\n", shownName(commandLine.names[commandLine.tooLongSlot]).c_str());
        return kExitFailure;
    }
    const RunOptions& options = commandLine.options;
    const std::string& digitizerName = commandLine.names[0];

    canvas = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
    if (canvas == nullptr) {
        consolePrint("Not enough memory for quorbex.exe.\n");
        return kExitFailure;
    }
    copyBuffer = static_cast<std::uint8_t*>(std::malloc(kCopyBufferBytes));
    if (copyBuffer == nullptr) {
        releaseMemory();
        consolePrint("Not enough memory for quorbex.exe.\n");
        return kExitFailure;
    }

    OutputNames names = deriveOutputNames(commandLine.names[1]);
    seedColorMap();

    // The reader closes it once it has read the file.
    openDigitizerFile(digitizerName);

    if (!options.noBlockList) refuseBlockListInPlaceOfOthers(names, digitizerName);

    // The ".dbl" name counts even when no block list is wanted.
    bool lbmExists = nameIsTaken(names.lbmName);
    bool dblExists = nameIsTaken(names.dblName);
    if ((lbmExists || dblExists) && !options.noQuery) askBeforeOverwriting(names, lbmExists, dblExists);

    if (!options.noBlockList) {
        // Binary, so that the block list writes its own CR LF on every platform.
        // The reader closes it beside the digitizer file.
        runFiles.blockList = openNamedFile(names.dblName, "wb");
        if (runFiles.blockList == nullptr) stopRun("Can not open '%s'.\n", shownName(names.dblName).c_str());
    }

    readDigitizerFile(digitizerName);
    buildColorMap();
    // Ahead of the check: on Windows a look at the scratch file while another
    // run removes it can make that removal linger and the next creation fail.
    lockScratchFile();
    // The scratch file's fixed name may also be the name of the input.
    if (namesSameFile(kScratchName, digitizerName)) stopRun("Can not open temporary file.\n");
    writeScratchForm();
    wrapForm(names.lbmName);

    // The picture's last buffered bytes reach the disk only here.
    if (!closeRunFile(runFiles.picture)) stopRun("Disk full.\n");
    releaseMemory();
    closeAllFiles();
    // Let go only once the file is gone, so that the next run makes a new one.
    bool removed = removeNamedFile(kScratchName);
    unlockScratchFile();
    return removed ? kExitSuccess : kExitScratchNotRemoved;
}
