// The plan: each input's output name, the clashes between them, and the share
// of each entry when the work is split with --shard; in place, which files of
// SOURCE are outputs. It opens no file: what must be read to decide, it
// leaves to the orphans phase. Clashes are found with one hash table, in time
// linear in the number of files.
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "batch.h"

namespace {

struct Planning {
    const Options& options;
    const Tree& tree;
    Plan& plan;
    std::vector<std::uint32_t> canonical;  // of each directory: the first TARGET sees under the same name
};

// Where an entry's output name would go: "canonical directory/name".
std::string clashKey(const Planning& planning, std::uint32_t directory, const std::string& name) {
    return std::to_string(planning.canonical[directory]) + "/" +
           (planning.plan.targetFoldsCase ? foldLetterCase(name) : name);
}

// Directories that TARGET sees as one get one number; and each its hashes.
void numberDirectories(Planning& planning) {
    std::unordered_map<std::string, std::uint32_t> seen;
    const std::vector<Directory>& directories = planning.tree.directories;
    planning.canonical.resize(directories.size());
    planning.plan.hashes.resize(directories.size());
    for (std::uint32_t i = 0; i < directories.size(); ++i) {
        const Directory& directory = directories[i];
        if (i != 0) planning.plan.hashes[i] = hashDirectory(planning.plan.hashes[directory.parent], directory.name);
        if (i == 0 || !planning.plan.targetFoldsCase) {
            planning.canonical[i] = i;
            continue;
        }
        planning.canonical[i] = seen.emplace(clashKey(planning, directory.parent, directory.name), i).first->second;
    }
}

std::string joined(const Tree& tree, const std::vector<std::uint32_t>& members, std::size_t except) {
    std::string text;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i == except) continue;
        if (!text.empty()) text += ", ";
        text += entryPath(tree, tree.entries[members[i]]);
    }
    return text;
}

void markClash(Plan& plan, std::uint32_t index, const std::string& detail, bool tells) {
    Fate& fate = plan.fates[index];
    fate.outcome = Outcome::Clash;
    fate.detail = detail;
    fate.tellsClash = tells;
}

void markGroupClash(Planning& planning, const std::vector<std::uint32_t>& members) {
    for (std::size_t i = 0; i < members.size(); ++i) {
        markClash(planning.plan, members[i],
                  "gives the same name as " + joined(planning.tree, members, i) +
                      (members.size() == 2 ? "; neither is converted" : "; none is converted"),
                  i == 0);
    }
}

using InputsByOutput = std::unordered_map<std::string, std::vector<std::uint32_t>>;

// With --salvage, a salvage's outputs are names too: "x.salvaged.dbl", the
// block list of x's salvage, is the block list of "x.salvaged.dig" as well.
void findSalvageClashes(Planning& planning, const std::vector<std::uint32_t>& inputs, InputsByOutput& byOutput) {
    for (std::uint32_t index : inputs) {
        const Entry& entry = planning.tree.entries[index];
        const std::string stem = outputStem(entry.name, planning.options.fullNames);
        for (const OutputKind* salvaged : planning.options.salvagedOutputs) {
            const std::string suffix = salvaged->suffix;
            for (const OutputKind* output : planning.options.outputs) {
                const std::size_t length = std::strlen(output->suffix);
                if (suffix.size() <= length || suffix.compare(suffix.size() - length, length, output->suffix) != 0) continue;
                const std::string otherStem = stem + suffix.substr(0, suffix.size() - length);
                auto other = byOutput.find(clashKey(planning, entry.directory, otherStem));
                if (other == byOutput.end()) continue;
                std::vector<std::uint32_t> members = byOutput[clashKey(planning, entry.directory, stem)];
                members.insert(members.end(), other->second.begin(), other->second.end());
                markGroupClash(planning, members);
            }
        }
    }
}

// Inputs whose output names are one: none of them is converted.
void findNameClashes(Planning& planning, const std::vector<std::uint32_t>& inputs) {
    InputsByOutput byOutput;
    for (std::uint32_t index : inputs) {
        const Entry& entry = planning.tree.entries[index];
        byOutput[clashKey(planning, entry.directory, outputStem(entry.name, planning.options.fullNames))].push_back(index);
    }
    for (const auto& group : byOutput) {
        if (group.second.size() >= 2) markGroupClash(planning, group.second);
    }
    findSalvageClashes(planning, inputs, byOutput);
}

// In place: an output name that is an input of this run would destroy it.
void findOutputsOnInputs(Planning& planning, const std::vector<std::uint32_t>& inputs) {
    const Tree& tree = planning.tree;
    std::unordered_map<std::string, std::uint32_t> inputNames;
    for (std::uint32_t index : inputs) {
        const Entry& entry = tree.entries[index];
        inputNames.emplace(clashKey(planning, entry.directory, entry.name), index);
    }
    for (std::uint32_t index : inputs) {
        const Entry& entry = tree.entries[index];
        if (planning.plan.fates[index].outcome == Outcome::Clash) continue;
        std::string stem = outputStem(entry.name, planning.options.fullNames);
        std::vector<const OutputKind*> kinds = planning.options.outputs;
        kinds.insert(kinds.end(), planning.options.salvagedOutputs.begin(), planning.options.salvagedOutputs.end());
        for (const OutputKind* kind : kinds) {
            auto found = inputNames.find(clashKey(planning, entry.directory, stem + kind->suffix));
            if (found == inputNames.end()) continue;
            std::string detail = found->second == index
                                     ? std::string("its ") + kind->what + " would take its own name; not converted"
                                     : writtenOverInput(*kind, entryPath(tree, tree.entries[found->second]));
            markClash(planning.plan, index, detail, true);
            break;
        }
    }
}

bool isPageName(const std::string& name) {
    return name == kIndexPageName || isIndexPageTemporaryName(name);
}

// In place, files of SOURCE at an input's output names are that input's
// outputs, not entries of their own. Files named like an output that no
// input gives, and the batch's index pages, are outputs only when whole, or
// the batch's own: the orphans phase reads them.
void sortOutOutputs(Planning& planning) {
    const Tree& tree = planning.tree;
    std::unordered_set<std::string> outputNames;
    for (const Entry& entry : tree.entries) {
        if (!entry.digitizer) continue;
        std::string stem = outputStem(entry.name, planning.options.fullNames);
        for (const OutputKind& kind : kOutputKinds) {
            outputNames.insert(clashKey(planning, entry.directory, stem + kind.suffix));
        }
    }
    for (std::uint32_t i = 0; i < tree.entries.size(); ++i) {
        const Entry& entry = tree.entries[i];
        Fate& fate = planning.plan.fates[i];
        if (fate.outcome != Outcome::NotDigitizer) continue;
        const OutputKind* kind = kindOfName(entry.name);
        if (outputNames.count(clashKey(planning, entry.directory, entry.name)) != 0) {
            fate.outcome = Outcome::Output;
        } else if (kind != nullptr) {
            std::string stem = stemOf(entry.name, *kind);
            const DirectoryHashes& directory = planning.plan.hashes[entry.directory];
            bool given = planning.plan.outputStems.count(targetNameHash(planning.plan.targetFoldsCase, directory, stem)) != 0;
            if (!given && shareOfStem(planning.options, directory, stem) == planning.options.shard) {
                planning.plan.candidateOutputs.push_back(i);
            }
        } else if (isPageName(entry.name)) {
            planning.plan.candidateOutputs.push_back(i);
        }
    }
}

}  // namespace

Plan planBatch(const Options& options, const Roots& roots, const Tree& tree, const WorkArea& work) {
    Plan plan;
    plan.targetFoldsCase = work.targetFoldsCase;
    Planning planning{options, tree, plan, {}};
    numberDirectories(planning);
    plan.fates.resize(tree.entries.size());
    std::vector<std::uint32_t> inputs;
    for (std::uint32_t i = 0; i < tree.entries.size(); ++i) {
        const Entry& entry = tree.entries[i];
        Fate& fate = plan.fates[i];
        fate.outcome = entry.outcome;
        fate.detail = entry.detail;
        const DirectoryHashes& directory = plan.hashes[entry.directory];
        // A file named like an output falls in its input's share, as the orphan check takes it.
        const OutputKind* outputKind = entry.digitizer ? nullptr : kindOfName(entry.name);
        std::string stem = outputKind != nullptr ? stemOf(entry.name, *outputKind)
                                                 : outputStem(entry.name, options.fullNames && entry.digitizer);
        fate.inShare = shareOfStem(options, directory, stem) == options.shard;
        if (entry.device != 0 || entry.inode != 0) plan.sourceFiles.emplace(FileId{entry.device, entry.inode}, i);
        if (!entry.digitizer) continue;
        inputs.push_back(i);
        plan.outputStems.insert(targetNameHash(plan.targetFoldsCase, directory, stem));
    }
    findNameClashes(planning, inputs);
    if (roots.inPlace) {
        findOutputsOnInputs(planning, inputs);
        sortOutOutputs(planning);
    }
    for (std::uint32_t index : inputs) {
        if (plan.fates[index].inShare && plan.fates[index].outcome == Outcome::Pending) plan.work.push_back(index);
    }
    return plan;
}
