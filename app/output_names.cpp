// The picture and block list names, derived from the one name the user gives.
#include "output_names.h"
#include "utf8.h"

namespace {

constexpr std::size_t kMaxBaseLength = 8;
constexpr std::size_t kMaxExtensionLength = 4;  // the dot included

// A Windows name may hold an unpaired surrogate, kept by the command line in
// its three-byte form; it counts as a character, so that every Windows name
// is cut by characters.
#ifdef _WIN32
constexpr bool kSurrogatesAreCharacters = true;
#else
constexpr bool kSurrogatesAreCharacters = false;
#endif

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The first `count` characters where the text is UTF-8, so that no character
// is split; other text, from a system of another encoding, by bytes.
std::string cutToCharacters(const std::string& text, std::size_t count) {
    std::size_t end = text.size();
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        Utf8Character character = decodeUtf8(text, at);
        if (character.length == 0 || (isSurrogate(character.codePoint) && !kSurrogatesAreCharacters)) {
            return text.substr(0, count);
        }
        if (characters++ == count) end = at;
        at += character.length;
    }
    return text.substr(0, end);
}

}  // namespace

// The directory is kept whole: cutting it would name another directory.
SplitName splitPath(const std::string& name) {
    SplitName split;
    std::size_t restStart = 0;
    if (name.size() >= 2 && name[1] == ':') {
        split.drive = name.substr(0, 2);
        restStart = 2;
    }
    std::size_t baseStart = restStart;
    std::size_t lastDot = std::string::npos;
    for (std::size_t i = restStart; i < name.size(); ++i) {
        if (isSeparator(name[i])) baseStart = i + 1;
        if (name[i] == '.') lastDot = i;
    }
    split.directory = name.substr(restStart, baseStart - restStart);
    if (lastDot != std::string::npos && lastDot >= baseStart) {
        split.base = cutToCharacters(name.substr(baseStart, lastDot - baseStart), kMaxBaseLength);
        split.extension = cutToCharacters(name.substr(lastDot), kMaxExtensionLength);
    } else {
        split.base = cutToCharacters(name.substr(baseStart), kMaxBaseLength);
    }
    return split;
}

std::string makePath(const std::string& drive, const std::string& directory,
                     const std::string& base, const std::string& extension) {
    std::string path;
    if (!drive.empty()) {
        path += drive[0];
        path += ':';
    }
    if (!directory.empty()) {
        path += directory;
        if (!isSeparator(directory.back())) path += '\\';
    }
    path += base;
    if (!extension.empty()) {
        if (extension[0] != '.') path += '.';
        path += extension;
    }
    return path;
}

OutputNames deriveOutputNames(const std::string& secondName) {
    SplitName split = splitPath(secondName);
    // Only a missing extension is filled in: "pic." has the extension "." and so stays "pic.".
    if (split.extension.empty()) split.extension = ".lbm";
    OutputNames names;
    names.lbmName = makePath(split.drive, split.directory, split.base, split.extension);
    names.dblName = makePath(split.drive, split.directory, split.base, ".dbl");
    return names;
}
