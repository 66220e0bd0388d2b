// The name rules every phase shares: an input's output stem, the hashes of
// paths (letter case folded as name_order.h folds it), and the share of an
// output with --shard.
//
// A share is decided by the entry's own output path alone, hashed with letter
// case folded: the same on every machine, whatever else the tree holds, and
// the same for every file of a clash, since files that clash have one folded
// output path.
#include "batch.h"

std::string outputStem(const std::string& name, bool fullNames) {
    if (fullNames) return name;
    // A leading dot opens no extension.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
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

DirectoryHashes hashDirectory(const DirectoryHashes& parent, const std::string& name) {
    return DirectoryHashes{hashBytes(parent.exact, name + "/"), hashBytes(parent.folded, foldLetterCase(name) + "/")};
}

std::uint64_t targetNameHash(bool foldsCase, const DirectoryHashes& directory, const std::string& name) {
    return foldsCase ? hashBytes(directory.folded, foldLetterCase(name)) : hashBytes(directory.exact, name);
}

long shareOfStem(const Options& options, const DirectoryHashes& directory, const std::string& stem) {
    return shareOf(hashBytes(directory.folded, foldLetterCase(stem)), options.shards);
}

std::string outputPath(const Options& options, const Tree& tree, const Entry& entry, const OutputKind& kind) {
    return directoryPath(tree, entry.directory) + outputStem(entry.name, options.fullNames) + kind.suffix;
}
