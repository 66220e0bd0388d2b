// The orphans: whole outputs in TARGET that no input of this run gives, in
// this shard, told and left alone. TARGET is walked as SOURCE is; in place,
// SOURCE is TARGET, and the plan's candidates are opened instead: files named
// like an output no input gives, whole ones orphans, and pages, which are the
// batch's own when they begin with its marker or are being written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "file_steps.h"

namespace {

bool isOrphan(const Options& options, const Plan& plan, const DirectoryHashes& directory, const std::string& name,
              int file, const struct stat& status) {
    const OutputKind* kind = kindOfName(name);
    if (kind == nullptr || !S_ISREG(status.st_mode)) return false;
    std::string stem = stemOf(name, *kind);
    if (plan.outputStems.count(targetNameHash(plan.targetFoldsCase, directory, stem)) != 0) return false;
    if (shareOfStem(options, directory, stem) != options.shard) return false;
    return kind->isWhole(file, status);
}

// Of a page's name, whether the batch wrote it; a page being written is its own.
bool isBatchPage(int directory, const Entry& entry) {
    if (entry.name != kIndexPageName) return true;
    struct stat status;
    int file = openSeen(directory, entry.name.c_str(), entry.device, entry.inode, &status);
    bool page = file >= 0 && S_ISREG(status.st_mode) && isIndexPage(file);
    if (file >= 0) close(file);
    return page;
}

void lookAtCandidates(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan,
                      Orphans& orphans) {
    OpenDirectories kept;
    for (std::uint32_t index : plan.candidateOutputs) {
        const Entry& entry = tree.entries[index];
        int directory = openTreeDirectory(roots.source, tree, entry.directory, kept);
        if (directory < 0) continue;
        if (kindOfName(entry.name) == nullptr) {
            if (isBatchPage(directory, entry)) orphans.outputs.push_back(index);
            continue;
        }
        struct stat status;
        int file = openSeen(directory, entry.name.c_str(), entry.device, entry.inode, &status);
        if (file >= 0 && isOrphan(options, plan, plan.hashes[entry.directory], entry.name, file, status)) {
            orphans.outputs.push_back(index);
            if (plan.fates[index].inShare) orphans.paths.push_back(entryPath(tree, entry));
        }
        if (file >= 0) close(file);
    }
}

}  // namespace

Orphans findOrphans(const Options& options, const Roots& roots, const Tree& tree, const Plan& plan) {
    Orphans orphans;
    if (roots.inPlace) {
        lookAtCandidates(options, roots, tree, plan, orphans);
    } else if (stopSignal == 0) {
        walkTargetOutputs(options, roots, [&](const TargetFile& file) {
            if (isOrphan(options, plan, file.directory, file.name, file.fd, file.status)) orphans.paths.push_back(file.path);
        });
    }
    return orphans;
}
