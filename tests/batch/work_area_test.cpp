// The batch's working directory: private while it runs, and a leftover of a
// batch that is gone removed only when it is proven one, whatever its name
// says of host, boot and pid.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "batch_support.h"
#include "machine_needs.h"
#include "scratch_directory.h"

namespace fs = std::filesystem;

namespace {

// It only has to differ from the user who runs the test; no account needs to exist under it, since
// the uid goes straight to lchown.
constexpr uid_t kOtherUser = 4243;

// What a batch killed outright leaves: its working directory with its mark,
// and a slot holding what a conversion had written there, the scratch file too.
void makeLeftover(const std::string& work, uid_t owner, mode_t workMode, mode_t markMode) {
    // Each file holds its own name, so a comparison of contents later tells them apart. The path
    // goes through the slot "0", and writeWhole makes the directories on the way.
    for (const char* name : {"p.dbl", "p.lbm", "p.png", "quorbex.$$$"}) writeWhole(work + "/0/" + name, name);
    writeWhole(work + "/batch.lock", "");
    // The modes are set explicitly because those given at creation depend on the umask, and the
    // rows need exact ones.
    chmod(work.c_str(), workMode);
    chmod((work + "/0").c_str(), 0700);
    chmod((work + "/batch.lock").c_str(), markMode);
    // The iterator yields what is below the directory but not the directory itself, which
    // therefore gets its owner in a call of its own.
    for (const auto& entry : fs::recursive_directory_iterator(work)) lchown(entry.path().c_str(), owner, owner);
    lchown(work.c_str(), owner, owner);
}

TEST(BatchWorkArea, ALeftoverIsRemovedOnlyWhenItIsProvedOne) {
    struct LeftoverCase {
        std::string name;  // below TARGET
        uid_t owner;
        mode_t workMode;
        mode_t markMode;
        bool markLinked;  // the mark has a second name
        bool locked;      // a live batch holds its mark
        bool removed;
        const char* why;
    };
    // Most rows share this name, so what decides between them is the owner, a mode, the link or
    // the lock.
    const std::string otherHost = ".quorbex-batch-work.elsewhere.0123456789ab.77.12345";
    // Each row expected to stay differs from the first in just one condition, so a failure points
    // at the check that is missing.
    const LeftoverCase kCases[] = {
        {otherHost, 0, 0700, 0600, false, false, true, "the user's own, its slot full: every name a batch makes goes"},
        {workDirectoryName(getpid()), 0, 0700, 0600, false, false, true,
         "named after a live process of this host: names prove nothing"},
        {otherHost, kOtherUser, 0700, 0600, false, false, false,
         "another user's, private and marked: never the batch's to remove"},
        {otherHost, 0, 0700, 0600, false, true, false, "a live batch holds the mark"},
        {otherHost, 0, 0755, 0600, false, false, false, "a directory others may enter is none a batch made"},
        {otherHost, 0, 0700, 0644, false, false, false, "nor is a mark others may read"},
        {otherHost, 0, 0700, 0600, true, false, false, "nor a mark with a second name"},
    };
    for (const LeftoverCase& row : kCases) {
        SCOPED_TRACE(row.why);
        // Only root can give files away, so a row with another owner than the effective user asks
        // first whether it may run.
        if (row.owner != geteuid() && !rowMayRun(geteuid() == 0, "root, to give the leftover to another user", row.why)) {
            continue;
        }
        ScratchDirectory dir;
        const std::string source = dir.pathOf("source");
        const std::string target = dir.pathOf("target");
        writeWhole(source + "/x.dig", digitizerNumber(1));
        makeLeftover(target + "/" + row.name, row.owner, row.workMode, row.markMode);
        // The second name raises the mark's link count to 2. It lies in TARGET itself, so the
        // snapshots cover it too.
        if (row.markLinked) fs::create_hard_link(target + "/" + row.name + "/batch.lock", target + "/mark");
        // The lock belongs to this open file, so the descriptor stays open until the batch has
        // ended; closing it earlier would release the lock. O_CLOEXEC keeps the batch from
        // inheriting it.
        int mark = open((target + "/" + row.name + "/batch.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (row.locked) {
            ASSERT_EQ(flock(mark, LOCK_EX | LOCK_NB), 0);
        }
        // Taken after the link and the lock are made, so any difference later is the batch's
        // doing.
        std::map<std::string, std::string> before = snapshot(target);
        BatchResult result = runBatch(dir, {source, target});
        close(mark);
        std::map<std::string, std::string> after = snapshot(target);
        if (row.removed) {
            EXPECT_EQ(result.exitStatus, 0);
            // rfind with position 0 matches only at the start, so the message must be the first
            // thing on standard error.
            EXPECT_EQ(result.standardError.rfind("quorbex-batch: removed 1 working directory left in '" + target +
                                                     "' by batches that no longer run\n",
                                                 0),
                      0u)
                << result.standardError;
            // With x.lbm one of the two entries, nothing of the leftover can still be there.
            EXPECT_EQ(after.size(), 2u) << "more than the outputs";
            EXPECT_EQ(after.count("x.lbm"), 1u);
            continue;
        }
        // A mark held by a live batch stops this one with status 2; any other leftover that stays
        // does not keep the conversion from succeeding.
        EXPECT_EQ(result.exitStatus, row.locked ? 2 : 0) << result.standardError;
        EXPECT_EQ(result.standardError.find("removed"), std::string::npos) << result.standardError;
        // Only what was there before is compared, so the outputs the batch adds are allowed.
        for (const auto& [name, bytes] : before) {
            EXPECT_TRUE(after.count(name) == 1 && after[name] == bytes) << name << " was touched";
        }
    }
}

// While it runs, the working directory and each slot are the user's alone,
// whatever the umask.
TEST(BatchWorkArea, TheWorkingDirectoryAndItsSlotsArePrivate) {
    ScratchDirectory dir;
    writeWhole(dir.pathOf("source/x.dig"), digitizerNumber(1));
    const std::string modes = dir.pathOf("modes");
    BatchRequest request;
    // The shell takes the first word after its script as $0, so exec runs the batch with its
    // arguments unchanged. With a umask of 0 nothing is masked, and the modes seen are those the
    // batch asked for itself.
    request.prefix = {"sh", "-c", "umask 0; exec \"$0\" \"$@\""};
    // A conversion runs inside its slot, so ".." is the working directory and "." the slot.
    request.arguments = {"--quorbex", writeWrapper(dir, "stat -c %a .. . > '" + modes + "'"), dir.pathOf("source"),
                         dir.pathOf("target")};
    request.errorFile = dir.pathOf("errors.txt");
    BatchResult result = runBatch(request);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(readWhole(modes), "700\n700\n") << "the working directory, then the slot";
}

}  // namespace
