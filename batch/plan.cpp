// The plan: each input's output name, the clashes between them, and the share
// of each entry when the work is split with --shard.
//
// A share is decided by the entry's own output path alone, hashed with letter
// case folded: the same on every machine, whatever else the tree holds, and
// the same for every file of a clash, since files that clash have one folded
// output path. Clashes are found with one hash table, in time linear in the
// number of files.
#include <cstring>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.h"
#include "console.h"

namespace {

// The upper case of the letters of Latin, Greek and Cyrillic script, as a
// file system that folds case compares them; fixed here, so that every
// machine folds alike.
char32_t upperCase(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) != 0 ? c : c - 1;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

void appendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Where an entry's output name would go: "canonical directory/name".
std::string clashKey(const Batch& batch, const Directory& directory, const std::string& name) {
    return std::to_string(directory.canonical) + "/" + (batch.targetFoldsCase ? foldLetterCase(name) : name);
}

// Directories that TARGET sees as one get one number.
void numberDirectories(Batch& batch) {
    std::unordered_map<std::string, std::uint32_t> seen;
    for (std::uint32_t i = 0; i < batch.source.directories.size(); ++i) {
        Directory& directory = batch.source.directories[i];
        if (i == 0 || !batch.targetFoldsCase) {
            directory.canonical = i;
            continue;
        }
        auto found = seen.emplace(clashKey(batch, batch.source.directories[directory.parent], directory.name), i);
        directory.canonical = found.first->second;
    }
}

std::string joined(const Batch& batch, const std::vector<std::uint32_t>& members, std::size_t except) {
    std::string text;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i == except) continue;
        if (!text.empty()) text += ", ";
        text += entryPath(batch.source, batch.source.entries[members[i]]);
    }
    return text;
}

void markClash(Batch& batch, std::uint32_t index, const std::string& detail, bool tells) {
    Entry& entry = batch.source.entries[index];
    entry.outcome = Outcome::Clash;
    entry.detail = detail;
    entry.tellsClash = tells;
}

// Inputs whose output names are one: none of them is converted.
void findNameClashes(Batch& batch, const std::vector<std::uint32_t>& inputs) {
    std::unordered_map<std::string, std::vector<std::uint32_t>> byOutput;
    for (std::uint32_t index : inputs) {
        const Entry& entry = batch.source.entries[index];
        byOutput[clashKey(batch, batch.source.directories[entry.directory],
                          outputStem(entry.name, batch.options.fullNames))]
            .push_back(index);
    }
    for (const auto& group : byOutput) {
        const std::vector<std::uint32_t>& members = group.second;
        if (members.size() < 2) continue;
        for (std::size_t i = 0; i < members.size(); ++i) {
            markClash(batch, members[i], "gives the same name as " + joined(batch, members, i) +
                                             (members.size() == 2 ? "; neither is converted" : "; none is converted"),
                      i == 0);
        }
    }
}

// In place: an output name that is an input of this run would destroy it.
void findOutputsOnInputs(Batch& batch, const std::vector<std::uint32_t>& inputs) {
    std::unordered_map<std::string, std::uint32_t> inputNames;
    for (std::uint32_t index : inputs) {
        const Entry& entry = batch.source.entries[index];
        inputNames.emplace(clashKey(batch, batch.source.directories[entry.directory], entry.name), index);
    }
    for (std::uint32_t index : inputs) {
        Entry& entry = batch.source.entries[index];
        if (entry.outcome == Outcome::Clash) continue;
        const Directory& directory = batch.source.directories[entry.directory];
        std::string stem = outputStem(entry.name, batch.options.fullNames);
        for (const OutputKind* asked : batch.options.outputs) {
            const OutputKind& kind = *asked;
            auto found = inputNames.find(clashKey(batch, directory, stem + kind.suffix));
            if (found == inputNames.end()) continue;
            std::string over = found->second == index
                                   ? std::string(" would take its own name")
                                   : " would be written over the input " +
                                         entryPath(batch.source, batch.source.entries[found->second]);
            markClash(batch, index, std::string("its ") + kind.what + over + "; not converted", true);
            break;
        }
    }
}

bool isPageName(const std::string& name) {
    return name == kIndexPageName || name.rfind(kIndexPageTemporaryPrefix, 0) == 0;
}

// Of a page's name, whether the batch wrote it; a page being written is its own.
bool isBatchPage(int directory, const Entry& entry) {
    if (entry.name != kIndexPageName) return true;
    int file = openSeen(directory, entry.name.c_str(), entry.device, entry.inode);
    struct stat status;
    bool page = file >= 0 && fstat(file, &status) == 0 && S_ISREG(status.st_mode) && isIndexPage(file);
    if (file >= 0) close(file);
    return page;
}

// In place, files of SOURCE at an input's output names are that input's
// outputs, not entries of their own; outputs whose input is gone are orphans;
// the batch's index pages are outputs too.
void sortOutOutputs(Batch& batch) {
    std::unordered_map<std::string, bool> outputNames;
    for (const Entry& entry : batch.source.entries) {
        if (!entry.digitizer) continue;
        std::string stem = outputStem(entry.name, batch.options.fullNames);
        for (std::size_t k = 0; k < kOutputKindCount; ++k) {
            outputNames.emplace(clashKey(batch, batch.source.directories[entry.directory], stem + kOutputKinds[k].suffix),
                                true);
        }
    }
    for (Entry& entry : batch.source.entries) {
        if (entry.outcome != Outcome::NotDigitizer) continue;
        if (outputNames.count(clashKey(batch, batch.source.directories[entry.directory], entry.name)) != 0) {
            entry.outcome = Outcome::Output;
        } else if (kindOfName(entry.name) != nullptr) {
            int directory = openSourceDirectory(batch, entry.directory);
            int file = directory < 0 ? -1 : openat(directory, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat status;
            if (file >= 0 && fstat(file, &status) == 0 &&
                isOrphan(batch, batch.source.directories[entry.directory], entry.name, file, status)) {
                entry.outcome = Outcome::Output;
                if (entry.inShare) batch.orphans.push_back(entryPath(batch.source, entry));
            }
            if (file >= 0) close(file);
        } else if (isPageName(entry.name)) {
            int directory = openSourceDirectory(batch, entry.directory);
            if (directory >= 0 && isBatchPage(directory, entry)) entry.outcome = Outcome::Output;
        }
    }
}

}  // namespace

std::string outputStem(const std::string& name, bool fullNames) {
    if (fullNames) return name;
    // A leading dot opens no extension.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string foldLetterCase(const std::string& name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        unsigned char lead = static_cast<unsigned char>(name[at]);
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : lead & 0x0Fu;
        bool valid = length != 0 && at + length <= name.size();
        for (std::size_t i = 1; valid && i < length; ++i) {
            unsigned char next = static_cast<unsigned char>(name[at + i]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3Fu);
        }
        if (!valid || (length == 2 && c < 0x80) || (length == 3 && c < 0x800)) {
            // Not UTF-8: the byte stands for itself.
            folded += name[at++];
            continue;
        }
        appendUtf8(folded, upperCase(c));
        at += length;
    }
    return folded;
}

// FNV-1a, 64 bits.
std::uint64_t hashBytes(std::uint64_t state, const std::string& bytes) {
    for (unsigned char byte : bytes) {
        state ^= byte;
        state *= 1099511628211ull;
    }
    return state;
}

long shareOf(std::uint64_t hash, long shards) {
    // FNV's low bits alone spread poorly; mixed first as splitmix64 does.
    hash ^= hash >> 30;
    hash *= 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 27;
    hash *= 0x94D049BB133111EBull;
    hash ^= hash >> 31;
    return static_cast<long>(hash % static_cast<std::uint64_t>(shards)) + 1;
}

void hashDirectory(Directory& directory, const Directory& parent) {
    directory.exactHash = hashBytes(parent.exactHash, directory.name + "/");
    directory.foldedHash = hashBytes(parent.foldedHash, foldLetterCase(directory.name) + "/");
}

std::uint64_t targetNameHash(const Batch& batch, const Directory& directory, const std::string& name) {
    return batch.targetFoldsCase ? hashBytes(directory.foldedHash, foldLetterCase(name))
                                 : hashBytes(directory.exactHash, name);
}

std::uint64_t shareHash(const Directory& directory, const std::string& stem) {
    return hashBytes(directory.foldedHash, foldLetterCase(stem));
}

bool inThisShard(const Batch& batch, std::uint64_t hash) {
    return shareOf(hash, batch.options.shards) == batch.options.shard;
}

bool isOrphan(const Batch& batch, const Directory& directory, const std::string& name, int file,
              const struct stat& status) {
    const OutputKind* kind = kindOfName(name);
    if (kind == nullptr || !S_ISREG(status.st_mode)) return false;
    std::string stem = name.substr(0, name.size() - std::strlen(kind->suffix));
    if (batch.outputStems.count(targetNameHash(batch, directory, stem)) != 0) return false;
    if (!inThisShard(batch, shareHash(directory, stem))) return false;
    return kind->isWhole(file, status);
}

void planBatch(Batch& batch) {
    Tree& tree = batch.source;
    numberDirectories(batch);
    std::vector<std::uint32_t> inputs;
    for (std::uint32_t i = 0; i < tree.entries.size(); ++i) {
        Entry& entry = tree.entries[i];
        const Directory& directory = tree.directories[entry.directory];
        std::string stem = outputStem(entry.name, batch.options.fullNames && entry.digitizer);
        entry.inShare = inThisShard(batch, shareHash(directory, stem));
        if (entry.device != 0 || entry.inode != 0) batch.sourceFiles.emplace(FileId{entry.device, entry.inode}, i);
        if (!entry.digitizer) continue;
        inputs.push_back(i);
        batch.outputStems.insert(targetNameHash(batch, directory, stem));
    }
    findNameClashes(batch, inputs);
    if (batch.inPlace) {
        findOutputsOnInputs(batch, inputs);
        sortOutOutputs(batch);
    }
    for (std::uint32_t index : inputs) {
        if (tree.entries[index].inShare && tree.entries[index].outcome == Outcome::Pending) batch.work.push_back(index);
    }
}
