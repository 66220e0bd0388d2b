// Runs salvage_driver on one digitizer file in a fresh directory, apart from
// the tests that judge it, which see the converter's headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct SalvageRun {
    int exitStatus = -1;
    std::string standardError;
    std::string standardOutput;
    std::string rgba;       // salvaged.rgba, empty when not written
    std::string blockList;  // salvaged.dbl
};

// readableBytes: the fault library fails every read behind them.
SalvageRun runSalvageDriver(const std::string& bytes, std::optional<std::uint64_t> readableBytes);

// Whether runSalvageDriver can make a read fail (the fault library is built on Linux only).
bool readErrorsCanBeMade();
