// An exFAT TARGET, as on a USB stick: no links needed, names that differ only
// in letter case clash there, and a rerun finds the outputs up to date.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// Runs the batch twice over an exFAT file system made for the test: a 32 MiB image is formatted,
// bound to a loop device and mounted through FUSE. The steps depend on each other in that order,
// as the device comes from the image and the mount from the device. commandOutput brings back the
// device's name, with an empty string standing for a failed command, and ExfatMount records how
// far the setup got so that leaving the test early undoes just that much.
std::string commandOutput(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string output;
    char buffer[256];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
    // pclose returns the command's wait status, so text printed by a command that then failed is
    // dropped as well.
    if (pclose(pipe) != 0) return "";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// An image file on a loop device, mounted with exfat-fuse; undone at the end.
struct ExfatMount {
    std::string device;
    std::string directory;
    bool mounted = false;
    // The unmount comes first because a loop device stays in use while a file system on it is
    // mounted.
    ~ExfatMount() {
        if (mounted) std::system(("umount '" + directory + "'").c_str());
        if (!device.empty()) std::system(("losetup -d '" + device + "'").c_str());
    }
};

TEST(BatchRemovable, AnExfatTargetFoldsCaseAndStaysUpToDate) {
    QUORBEX_NEEDS(geteuid() == 0, "root, for a loop device");
    QUORBEX_NEEDS(canRun("/usr/sbin/mkfs.exfat"), "mkfs.exfat (exfatprogs)");
    QUORBEX_NEEDS(canRun("/usr/sbin/mount.exfat-fuse"), "mount.exfat-fuse (exfat-fuse)");
    ScratchDirectory dir;
    std::string image = dir.pathOf("stick.img");
    // Declared after dir and so destroyed before it: the mount is gone before the directory that
    // holds the image and mount point.
    ExfatMount stick;
    stick.directory = dir.pathOf("stick");
    fs::create_directories(stick.directory);
    ASSERT_EQ(std::system(("truncate -s 32M '" + image + "' && mkfs.exfat '" + image + "' >/dev/null").c_str()), 0);
    stick.device = commandOutput("losetup -f --show '" + image + "'");
    QUORBEX_NEEDS(!stick.device.empty(), "a loop device");
    ASSERT_EQ(std::system(("mount.exfat-fuse '" + stick.device + "' '" + stick.directory + "' 2>/dev/null").c_str()), 0);
    stick.mounted = true;

    std::string source = dir.pathOf("source");
    std::string target = stick.directory + "/pictures";
    writeWhole(source + "/A.dig", digitizerNumber(1));
    writeWhole(source + "/a.dig", digitizerNumber(2));
    writeWhole(source + "/Dir/y.dig", digitizerNumber(3));
    writeWhole(source + "/dir/y.dig", digitizerNumber(4));
    writeWhole(source + "/sub/x.dig", digitizerNumber(5));
    // Both pairs differ in letter case alone, one in the file's name and one in its directory's,
    // so four of the five inputs clash.
    const std::string clashes = "A.dig: gives the same name as a.dig; neither is converted\n"
                                "Dir/y.dig: gives the same name as dir/y.dig; neither is converted\n";
    BatchResult first = runBatch(dir, {source, target});
    EXPECT_EQ(first.exitStatus, 1);
    EXPECT_EQ(first.standardError, clashes + summaryLine(1, 0, 0, 4, 0, 0));
    Plain plain = convertPlainly(digitizerNumber(5));
    EXPECT_TRUE(readWhole(target + "/sub/x.lbm") == plain.picture);
    EXPECT_TRUE(readWhole(target + "/sub/x.dbl") == plain.blockList);
    // Nothing changed in between: x.dig moves from converted to up to date, and the four clashes
    // are told again.
    BatchResult again = runBatch(dir, {source, target});
    EXPECT_EQ(again.standardError, clashes + summaryLine(0, 1, 0, 4, 0, 0));
}

}  // namespace
