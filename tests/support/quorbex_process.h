// Runs the real quorbex binary, with standard input from a pipe, or several
// side by side.
//
// QUORBEX_BINARY in the environment names the binary to test (the one built
// beside the tests otherwise); QUORBEX_WRAPPER, when set, is a program that
// runs it (for example "wine"), and QUORBEX_CRLF_CONSOLE=1 says that the
// binary ends console lines with CR LF.
#pragma once

#include <array>
#include <string>
#include <vector>

// The scratch file every run writes in its working directory.
constexpr char kScratchName[] = "quorbex.$$$";

// How the run gets a standard stream: the test's pipe, none at all, the null
// device, or a pipe whose reader has gone, so that every write to it fails.
enum class Stream { Pipe, Closed, NullDevice, ReaderGone };

struct RunRequest {
    std::vector<std::string> arguments;
    std::string standardInput;            // written to the pipe, which is then closed
    long long fileSizeLimit = -1;         // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1: none
    std::vector<std::string> environment; // extra "NAME=value" entries, e.g. LD_PRELOAD
    unsigned timeoutSeconds = 0;          // SIGALRM ends the run after this long; 0: no limit
    std::string standardOutputPath;       // standard output goes to this file (/dev/full); "": to a pipe
    int userId = -1;                      // the run's user and group, with no other groups (the test must
    int groupId = -1;                     // be root); -1: the test's own
    // Standard input, output and error; what is no pipe yields nothing for RunResult.
    std::array<Stream, 3> streams = {Stream::Pipe, Stream::Pipe, Stream::Pipe};
    std::vector<std::string> program;     // another program and its first words, run in place of quorbex
                                          // with the arguments behind them; empty: quorbexCommand()
};

struct RunResult {
    int exitStatus = -1;   // -1 when a signal ended the process
    int signal = 0;        // the signal that ended it, or 0
    std::string standardError;
    std::string standardOutput;  // empty when it went to standardOutputPath
};

RunResult runQuorbex(const std::string& workDirectory, const RunRequest& request);
// The common case: arguments and what standard input holds.
RunResult runQuorbex(const std::string& workDirectory, const std::vector<std::string>& arguments,
                     const std::string& standardInput = "");

// A run that goes on while the test does other things: standard input is
// empty, standard output and standard error go to the file errorFile.
struct StartedRun {
    int pid = -1;
    std::string errorFile;
};

// With a gate (a pipe: read end, write end), the run waits until the test
// closes the write end, so that many runs can be let go at once.
StartedRun startQuorbex(const std::string& workDirectory, const RunRequest& request, const std::string& errorFile,
                        const int* gate = nullptr);
// Waits for the run's end; standardError holds what errorFile got.
RunResult finishQuorbex(const StartedRun& run);

// The console text as the binary under test writes it: "\n" becomes CR LF when
// the binary is a Windows one.
std::string consoleText(const std::string& text);

// True when the binary under test is a Windows one (QUORBEX_CRLF_CONSOLE=1),
// whose command line keeps the DOS rules.
bool binaryIsWindows();

// The two banner lines every run starts with.
std::string bannerText();

// The six usage lines, "\n" as the program writes it, and as the console shows them.
std::string usageLines();
std::string usageText();

// The environment that preloads the fault library shimPath into a run with
// QUORBEX_FAULT=fault; its log goes to faultLog unless that is "".
std::vector<std::string> faultEnvironment(const std::string& shimPath, const std::string& fault,
                                          const std::string& faultLog);

// The path of the binary under test, and the wrapper words before it.
std::vector<std::string> quorbexCommand();
