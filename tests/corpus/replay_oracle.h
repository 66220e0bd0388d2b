// Replays one digitizer file through the real binary ("quorbex /y in.dig out"
// in a fresh directory) and judges everything the run left behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ReplayVerdict {
    std::string ending;               // "converted", or the message without its name, for counting
    std::vector<std::string> faults;  // empty when the run ended as it must
};

// Faults are of two kinds: an end no input may cause (a signal, a hang, a
// sanitizer report, an exit status other than 0 or 1, anything on standard
// error but the banner and one of the program's own messages), and a result
// other than the one modelConversion works out from the bytes.
ReplayVerdict replayDigitizerFile(const std::string& bytes);

// The regular files directly in a directory, sorted; afl-fuzz's README.txt left out.
std::vector<std::string> replayInputsIn(const std::string& directory);

std::string readWholeFile(const std::string& path);

// The colours of the groups a file leaves alone, as the converter writes them
// for a file without blocks; the palette's own tests check their values.
const std::array<std::uint32_t, 256>& defaultColors();
