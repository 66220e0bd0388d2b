// Replays the committed corpus: small inputs that the fuzzer found to take
// distinct paths through the reader, each judged against the model.
#include <gtest/gtest.h>

#include "replay_oracle.h"

TEST(Corpus, EveryInputEndsAsItsBytesSay) {
    std::vector<std::string> inputs = replayInputsIn(QUORBEX_CORPUS_DIR);
    ASSERT_FALSE(inputs.empty()) << "no inputs in " << QUORBEX_CORPUS_DIR;
    for (const std::string& path : inputs) {
        SCOPED_TRACE(path);
        ReplayVerdict verdict = replayDigitizerFile(readWholeFile(path));
        for (const std::string& fault : verdict.faults) ADD_FAILURE() << fault;
    }
}
