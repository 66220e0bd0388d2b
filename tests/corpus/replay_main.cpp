// quorbex_replay DIRECTORY...
//
// Replays every file in the directories (afl-fuzz's queue, crashes and hangs)
// and judges each run; prints how the runs ended and every fault, and exits
// with status 1 when there was one.
#include <cstdio>
#include <map>
#include <string>

#include "replay_oracle.h"

int main(int argc, char** argv) {
    std::map<std::string, unsigned> endings;
    unsigned inputs = 0;
    unsigned faulty = 0;
    for (int i = 1; i < argc; ++i) {
        unsigned inDirectory = 0;
        for (const std::string& path : replayInputsIn(argv[i])) {
            ReplayVerdict verdict = replayDigitizerFile(readWholeFile(path));
            ++inputs;
            ++inDirectory;
            ++endings[verdict.ending];
            if (verdict.faults.empty()) continue;
            ++faulty;
            for (const std::string& fault : verdict.faults) std::printf("FAULT %s: %s\n", path.c_str(), fault.c_str());
        }
        std::printf("%6u inputs in %s\n", inDirectory, argv[i]);
    }
    std::printf("Replayed %u inputs, %u with faults. How they ended:\n", inputs, faulty);
    for (const auto& [ending, count] : endings) std::printf("%6u  %s\n", count, ending.c_str());
    return faulty == 0 ? 0 : 1;
}
