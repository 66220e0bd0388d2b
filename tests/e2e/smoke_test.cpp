/*
 * Runs the converter once on a one-block file and checks its exit status, messages, picture and
 * leftover scratch file.
 */
#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

// The block covers x 0 to 7 of row 0, so index 7 is its last pixel.
TEST(Smoke, ConvertsOneBlock) {
    ScratchDirectory dir;
    TestDigitizer file;
    file.blocks.push_back(solidBlock(0, 0, 8, 1, 0x81));
    dir.writeFile("in.dig", buildDigitizerFile(file));
    RunResult result = runQuorbex(dir.path(), {"in.dig", "pic"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, bannerText());
    std::string picture = dir.readFile("pic.lbm");
    EXPECT_EQ(decodeCanvas(picture)[7], 0x81);
    EXPECT_FALSE(dir.exists("quorbex.$$$"));
}
