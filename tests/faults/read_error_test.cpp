// A read of the digitizer file that fails, as on a failing disk, is told as
// such and not taken for a damaged file; an end of file still is one.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "file_outcomes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// More than one read window (128 KiB), so that a later read comes; a fault
// behind 140,000 bytes strikes in the pixels of the second read.
std::string largeDigitizer() { return digitizerFileOf({solidBlock(0, 0, 320, 224, 0x42)}); }

TEST(ReadErrors, AFailedReadIsNoEndOfFile) {
    const std::string dig = largeDigitizer();
    const std::string whole = "#1\r\n";
    struct Case {
        const char* why;
        std::string bytes;
        const char* fault;
        std::string message;
        int exitStatus;
        std::vector<FileOutcome> outcomes;
    } const kCases[] = {
        {"the first read, of the header, fails", dig, "digitizer-read-0", "Can not read 'in.dig'.\n", 1,
         {{"pic.dbl", Left::Empty}}},
        {"a later read, of pixels, fails: the count line and the entry stay", dig, "digitizer-read-140000",
         "Can not read 'in.dig'.\n", 1, {{"pic.dbl", Left::BlockList}}},
        {"the file read whole", dig, "digitizer-read-1000000", "", 0,
         {{"pic.dbl", Left::BlockList}, {"pic.lbm", Left::Picture}}},
        {"an end of file inside the pixels is no error", dig.substr(0, dig.size() - 2), "digitizer-read-1000000",
         "'in.dig' is truncated.\n", 1, {{"pic.dbl", Left::BlockList}}},
        {"an end of file inside the header is no error", dig.substr(0, 20), "digitizer-read-1000000",
         "'in.dig' is not digitizer file.\n", 1, {{"pic.dbl", Left::Empty}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        ScratchDirectory dir;
        ScratchDirectory logs;
        dir.writeFile("in.dig", c.bytes);
        RunRequest request;
        request.arguments = {"/y", "in.dig", "pic"};
        request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, c.fault, logs.pathOf("fault.log"));
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_EQ(result.exitStatus, c.exitStatus);
        EXPECT_EQ(result.standardError, bannerText() + c.message);
        std::string log = logs.readFile("fault.log");
        EXPECT_EQ(log.find("fault digitizer-read") != std::string::npos, c.message.rfind("Can not read", 0) == 0)
            << log;
        expectFilesLeft(dir, {{"in.dig", c.bytes}}, c.outcomes);
    }
}

}  // namespace
