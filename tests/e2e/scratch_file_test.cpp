// A leftover "quorbex.$$$" that is no file of the user's own alone, left by
// the user or planted by another user in a shared directory: the run refuses
// it with its message, never follows it, never waits on it, and no file but
// the run's own outputs changes or appears. Built once more with
// QUORBEX_FAULT_SHIM, the directory's lock fails, so that the scratch file's
// own lock meets the leftover first.
// The shared directories and another user's file need two users, so a test
// that is not root (CI is) or runs a Windows binary (under wine, as root)
// tries the user's own directory alone, as its own user.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "digitizer_builder.h"
#include "machine_needs.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {


// The user who converts, and another one who shares directories with them.
struct Users {
    bool two;
    uid_t user;
    gid_t userGroup;
};
constexpr uid_t kOtherUser = 65533;
constexpr gid_t kOtherGroup = 65533;

const Users& users() {
    static const Users known = geteuid() == 0 && !binaryIsWindows() ? Users{true, 65534, 65534}
                                                                      : Users{false, geteuid(), getegid()};
    return known;
}

enum class Leftover { None, OwnStale, LinkToFile, DanglingLink, HardLink, Fifo, Directory, OthersWritableFile };

struct LeftoverCase {
    Leftover leftover;
    bool converts;
    const char* why;
};

const LeftoverCase kLeftovers[] = {
    {Leftover::None, true, "nothing there: the scratch file is made"},
    {Leftover::OwnStale, true, "the user's own stale scratch file is used"},
    {Leftover::LinkToFile, false, "a link to the user's file: following it would overwrite that file"},
    {Leftover::DanglingLink, false, "a dangling link: following it would create its target"},
    {Leftover::HardLink, false, "a hard link to the user's file: truncating it would empty that file"},
    {Leftover::Fifo, false, "a FIFO: opening it would wait for ever, writing it would hand the picture over"},
    {Leftover::Directory, false, "a directory cannot be the scratch file"},
    {Leftover::OthersWritableFile, false, "another user's world-writable file would receive the picture"},
};

enum class Shared { No, Sticky, Group };

struct DirectoryCase {
    Shared shared;
    mode_t mode;
    const char* why;
};

// The user's own, root's (sticky), the other user's in the user's group.
const DirectoryCase kDirectories[] = {
    {Shared::No, 0755, "the user's own directory"},
    {Shared::Sticky, 01777, "a sticky world-writable directory, as /tmp"},
    {Shared::Group, 0775, "a group-writable one that another user owns"},
};

// Everything under a directory as lstat sees it, with the bytes of files and
// the targets of links; directories by kind, owner and mode only, since their
// sizes change with their entries.
std::map<std::string, std::string> snapshot(const std::string& top) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(top, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) continue;
        std::string description = "mode " + std::to_string(status.st_mode) + " owner " +
                                  std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
        if (S_ISREG(status.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            description += " links " + std::to_string(status.st_nlink) + " bytes " +
                           std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (S_ISLNK(status.st_mode)) {
            description += " to " + std::filesystem::read_symlink(path, error).string();
        }
        entries[std::filesystem::relative(it->path(), top).generic_string()] = description;
    }
    return entries;
}

// The names whose entries differ, each with how; empty when none do.
std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string found;
    for (const auto& [name, description] : before) {
        auto now = after.find(name);
        if (now == after.end()) {
            found += " gone: " + name;
        } else if (now->second != description) {
            found += " changed: " + name;
        }
    }
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) found += " appeared: " + entry.first;
    }
    return found;
}

void expectZero(int result, const std::string& what) { EXPECT_EQ(result, 0) << what << ": " << std::strerror(errno); }

void plant(Leftover leftover, const std::string& at, uid_t owner, gid_t group, const std::string& usersFile,
           const std::string& missingFile) {
    switch (leftover) {
    case Leftover::None:
        return;
    case Leftover::OwnStale:
        std::ofstream(at) << "left by an earlier run of the user's";
        owner = users().user;
        group = users().userGroup;
        break;
    case Leftover::LinkToFile:
        expectZero(symlink(usersFile.c_str(), at.c_str()), "symlink");
        break;
    case Leftover::DanglingLink:
        expectZero(symlink(missingFile.c_str(), at.c_str()), "symlink");
        break;
    case Leftover::HardLink:
        // The other name keeps the file's owner: the user's own.
        expectZero(link(usersFile.c_str(), at.c_str()), "link");
        return;
    case Leftover::Fifo:
        expectZero(mkfifo(at.c_str(), 0666), "mkfifo");
        expectZero(chmod(at.c_str(), 0666), "chmod");
        break;
    case Leftover::Directory:
        expectZero(mkdir(at.c_str(), 0777), "mkdir");
        expectZero(chmod(at.c_str(), 0777), "chmod");
        break;
    case Leftover::OthersWritableFile:
        std::ofstream(at) << "another user's file";
        expectZero(chmod(at.c_str(), 0666), "chmod");
        owner = kOtherUser;
        group = kOtherGroup;
        break;
    }
    expectZero(lchown(at.c_str(), owner, group), "lchown");
}

std::string testDigitizer() {
    TestDigitizer file;
    TestBlock block = solidBlock(10, 20, 30, 40, 0x21);
    block.definitions = {{0x21, 0x0F80}};
    block.label = "PLANTED";
    file.blocks.push_back(block);
    return buildDigitizerFile(file);
}

TEST(ScratchFile, ALeftoverThatIsNoFileOfTheUsersOwnIsRefusedAndLeftAlone) {
    if (users().two) {
        std::vector<std::string> needed = {quorbexCommand().back()};
#ifdef QUORBEX_FAULT_SHIM
        needed.push_back(QUORBEX_FAULT_SHIM);
#endif
        QUORBEX_NEEDS(nobodyCanRun(needed), "a way for nobody to run " + needed.back());
    }
    const uid_t kUser = users().user;
    const gid_t kUserGroup = users().userGroup;
    const std::string digitizer = testDigitizer();
    std::string picture;
    std::string blockList;
    {
        ScratchDirectory alone;
        alone.writeFile("in.dig", digitizer);
        RunResult result = runQuorbex(alone.path(), {"/y", "in.dig", "pic"});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        picture = alone.readFile("pic.lbm");
        blockList = alone.readFile("pic.dbl");
        ASSERT_EQ(picture.size(), kPictureBytes);
    }

    for (const DirectoryCase& directory : kDirectories) {
        for (const LeftoverCase& leftover : kLeftovers) {
            if (!users().two && (directory.shared != Shared::No || leftover.leftover == Leftover::OthersWritableFile)) {
                continue;
            }
            SCOPED_TRACE(std::string(directory.why) + "; " + leftover.why);
            ScratchDirectory top;
            ScratchDirectory logs;
            expectZero(chmod(top.path().c_str(), 0711), "chmod");
            expectZero(chown(logs.path().c_str(), kUser, kUserGroup), "chown");
            // The user's home, with a file of theirs and the place of one a link would create.
            top.makeDirectory("home");
            expectZero(chown(top.pathOf("home").c_str(), kUser, kUserGroup), "chown");
            top.writeFile("home/precious.txt", "the user's own file\n");
            expectZero(chown(top.pathOf("home/precious.txt").c_str(), kUser, kUserGroup), "chown");
            const std::string work = top.pathOf("work");
            top.makeDirectory("work");
            const uid_t owners[] = {kUser, 0, kOtherUser};
            const gid_t groups[] = {kUserGroup, 0, kUserGroup};
            const auto which = static_cast<std::size_t>(directory.shared);
            if (users().two) expectZero(chown(work.c_str(), owners[which], groups[which]), "chown");
            expectZero(chmod(work.c_str(), directory.mode), "chmod");
            top.writeFile("work/in.dig", digitizer);
            expectZero(chown(top.pathOf("work/in.dig").c_str(), kUser, kUserGroup), "chown");
            // In a shared directory the other user plants it; in the user's own, the user left it.
            bool othersPlant = directory.shared != Shared::No;
            plant(leftover.leftover, work + "/" + kScratchName, othersPlant ? kOtherUser : kUser,
                  othersPlant ? kOtherGroup : kUserGroup, top.pathOf("home/precious.txt"),
                  top.pathOf("home/.profile"));
            std::map<std::string, std::string> before = snapshot(top.path());

            RunRequest request;
            request.arguments = {"/y", "in.dig", "pic"};
            if (users().two) {
                request.userId = static_cast<int>(kUser);
                request.groupId = static_cast<int>(kUserGroup);
            }
            request.timeoutSeconds = 20;
#ifdef QUORBEX_FAULT_SHIM
            request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, "directory-lock", logs.pathOf("fault.log"));
#endif
            RunResult result = runQuorbex(work, request);
#ifdef QUORBEX_FAULT_SHIM
            EXPECT_NE(logs.readFile("fault.log").find("fault directory-lock\n"), std::string::npos)
                << "the directory's lock never failed";
#endif

            EXPECT_EQ(result.signal, 0) << "the run hung";
            std::map<std::string, std::string> after = snapshot(top.path());
            EXPECT_EQ(top.readFile("work/pic.dbl"), blockList);
            if (leftover.converts) {
                EXPECT_EQ(result.exitStatus, 0);
                EXPECT_EQ(result.standardError, bannerText());
                EXPECT_TRUE(top.readFile("work/pic.lbm") == picture) << "the picture differs from a run alone";
                EXPECT_EQ(after.count(std::string("work/") + kScratchName), 0u) << "the scratch file stayed";
                before.erase(std::string("work/") + kScratchName);
            } else {
                EXPECT_EQ(result.exitStatus, 1);
                EXPECT_EQ(result.standardError, bannerText() + consoleText("Can not open temporary file.\n"));
                EXPECT_FALSE(top.exists("work/pic.lbm"));
            }
            after.erase("work/pic.dbl");
            after.erase("work/pic.lbm");
            EXPECT_EQ(differences(before, after), "") << "only the run's outputs may change";
        }
    }
}

}  // namespace
