/*
 * Puts the bytes in a scratch directory, runs the driver there and copies its status, output and
 * files into a SalvageRun before the directory goes out of scope.
 */
#include "salvage_run.h"

#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

constexpr unsigned kTimeoutSeconds = 60;

}  // namespace

SalvageRun runSalvageDriver(const std::string& bytes, std::optional<std::uint64_t> readableBytes) {
    ScratchDirectory dir;
    dir.writeFile("in.dig", bytes);
    RunRequest request;
    request.program = {QUORBEX_SALVAGE_DRIVER};
    request.arguments = {"in.dig", "."};
    request.timeoutSeconds = kTimeoutSeconds;
#ifdef QUORBEX_FAULT_SHIM
    // With readableBytes 300 the fault is named "digitizer-read-300". Builds without the shim
    // ignore the argument, so callers ask readErrorsCanBeMade first.
    if (readableBytes) {
        request.environment =
            faultEnvironment(QUORBEX_FAULT_SHIM, "digitizer-read-" + std::to_string(*readableBytes), "");
    }
#endif
    RunResult result = runQuorbex(dir.path(), request);
    SalvageRun run;
    run.exitStatus = result.exitStatus;
    run.standardError = result.standardError;
    run.standardOutput = result.standardOutput;
    run.rgba = dir.readFile("salvaged.rgba");
    run.blockList = dir.readFile("salvaged.dbl");
    return run;
}

bool readErrorsCanBeMade() {
#ifdef QUORBEX_FAULT_SHIM
    return true;
#else
    return false;
#endif
}
