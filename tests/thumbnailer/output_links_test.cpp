// A neighbour, another user who shares a group directory with the
// thumbnailer's user, plants links on the way to OUTPUT so that the thumbnail
// lands among the user's own files: only links that no other user could have
// put are followed, and a link at OUTPUT's own name is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "digitizer_builder.h"
#include "machine_needs.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr int kNeighbour = 4243;  // no name needed: setpriv takes the number

// Makes the link as that user; true when it worked.
bool linkAs(int user, const std::string& target, const std::string& link) {
    const std::string id = std::to_string(user);
    RunRequest request;
    request.program = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "ln", "-s", target, link};
    return runQuorbex("/", request).exitStatus == 0;
}

std::string readPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below path, links as links, with the contents of each file.
std::map<std::string, std::string> snapshot(const std::string& path) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
        std::string contents = entry.is_symlink() ? "-> " + fs::read_symlink(entry.path()).string()
                               : entry.is_regular_file() ? readPath(entry.path())
                                                         : "(directory)";
        entries[entry.path().string()] = contents;
    }
    return entries;
}

TEST(ThumbnailerOutput, LinksOnTheWayAreFollowedOnlyWhereNoOtherUserCouldHavePutThem) {
    QUORBEX_NEEDS(geteuid() == 0, "root, to act as other users");
    QUORBEX_NEEDS(canRun("/usr/bin/setpriv"), "setpriv (util-linux)");
    QUORBEX_NEEDS(nobodyCanRun({QUORBEX_THUMBNAILER_BINARY}),
                  std::string("a way for other users to run ") + QUORBEX_THUMBNAILER_BINARY);
    ScratchDirectory dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    TestBlock block = solidBlock(0, 0, 320, 224, 1);
    block.definitions = {{1, 0x0F0}};
    dir.writeFile("scan.dig", digitizerFileOf({block}));
    ASSERT_EQ(chmod(dir.pathOf("scan.dig").c_str(), 0644), 0);
    // A group directory, as such directories often are: anyone in it may
    // write, and it is not sticky, so the kernel's link protection never applies.
    const std::string share = dir.pathOf("share");
    dir.makeDirectory("share");
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);
    // The user's own home, with a file a thumbnail must not replace.
    const std::string home = dir.pathOf("home");
    for (const char* directory : {"home", "home/Pictures", "home/Other"}) {
        dir.makeDirectory(directory);
        ASSERT_EQ(chown(dir.pathOf(directory).c_str(), kNobody, kNobody), 0);
    }
    dir.writeFile("home/Pictures/keep.png", "the user's own picture\n");
    ASSERT_TRUE(linkAs(kNeighbour, home + "/Pictures", share + "/pictures"));
    ASSERT_TRUE(linkAs(kNeighbour, home, share + "/up"));
    ASSERT_TRUE(linkAs(kNeighbour, home + "/Pictures/keep.png", share + "/thumb.png"));
    ASSERT_EQ(symlink((home + "/Pictures").c_str(), (share + "/rootlink").c_str()), 0);
    ASSERT_TRUE(linkAs(kNobody, "Other", home + "/mine"));

    struct Case {
        std::string output;
        std::string refused;  // the link named, or "" when the thumbnail is written
        std::string written;  // where it lands
        const char* why;
    };
    const Case cases[] = {
        {share + "/pictures/thumb.png", share + "/pictures", "", "a neighbour's link in a group directory"},
        {share + "/up/Pictures/thumb.png", share + "/up", "", "a neighbour's link further up the path"},
        {share + "/rootlink/thumb.png", "", home + "/Pictures/thumb.png", "root's link in a group directory: followed"},
        {home + "/mine/thumb.png", "", home + "/Other/thumb.png",
         "the user's own link in the user's own directory: followed"},
        {share + "/thumb.png", "", share + "/thumb.png", "a neighbour's link at OUTPUT's own name: replaced, not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::map<std::string, std::string> homeBefore = snapshot(home);
        const std::map<std::string, std::string> shareBefore = snapshot(share);
        RunRequest request;
        request.program = {QUORBEX_THUMBNAILER_BINARY};
        request.arguments = {"--salvage", "-s", "128", dir.pathOf("scan.dig"), c.output};
        request.userId = kNobody;
        request.groupId = kNobody;
        request.timeoutSeconds = 60;  // only against a hang
        RunResult result = runQuorbex(dir.path(), request);
        EXPECT_EQ(dir.readFile("home/Pictures/keep.png"), "the user's own picture\n");
        if (!c.refused.empty()) {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.standardError, "'" + c.refused +
                                                 "' is a link in a directory other users can change; name the "
                                                 "directory it points to.\n");
            EXPECT_TRUE(snapshot(home) == homeBefore) << "the user's home changed";
            EXPECT_TRUE(snapshot(share) == shareBefore) << "the group directory changed";
            continue;
        }
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError, "");
        struct stat written;
        ASSERT_EQ(lstat(c.written.c_str(), &written), 0) << c.written;
        EXPECT_TRUE(S_ISREG(written.st_mode)) << c.written << " is no file of its own";
        EXPECT_EQ(written.st_uid, static_cast<uid_t>(kNobody));
        EXPECT_EQ(readPath(c.written).compare(1, 3, "PNG"), 0) << c.written;
        fs::remove(c.written);
    }
}

}  // namespace
