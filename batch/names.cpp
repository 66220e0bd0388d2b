// The name rules every phase shares: an input's output stem, letter case as
// a file system that folds it compares names, the hashes of paths, and the
// share of an output with --shard.
//
// A share is decided by the entry's own output path alone, hashed with letter
// case folded: the same on every machine, whatever else the tree holds, and
// the same for every file of a clash, since files that clash have one folded
// output path.
#include "batch.h"
#include "utf8.h"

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
        unsigned char byte = static_cast<unsigned char>(name[at]);
        if (byte < 0x80) {
            folded += static_cast<char>(upperCase(byte));
            ++at;
            continue;
        }
        Utf8Character character = decodeUtf8(name, at);
        if (character.length == 0) {
            // Not UTF-8: the byte stands for itself.
            folded += name[at++];
            continue;
        }
        char32_t upper = upperCase(character.codePoint);
        if (upper == character.codePoint) {
            folded.append(name, at, character.length);
        } else {
            appendUtf8(folded, upper);
        }
        at += character.length;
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
