// quorbex-batch: converts every digitizer file below SOURCE into TARGET, by
// running the quorbex binary once per file, N at a time. The phases follow
// one another here, each taking what the ones before it returned; batch.h
// tells what each of them does.
#include <cstdio>

#include "batch.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
    // One that cannot be filled is left closed; the null device the roots open then refuses the start.
    openNullForClosedStandardStreams();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    const Options options = parseOptions(argc, argv);
    const StopSignals signals = installSignalHandlers();
    const Roots roots = openRoots(options);
    WorkArea work = prepareWorkArea(options, roots);
    TemporaryFile reportFile;
    if (!work.ready || !createReportFile(options, roots, reportFile)) {
        removeWorkArea(options, roots, work);
        return kCannotStart;
    }
    Progress progress = beginProgress(options);
    const Tree tree = walkSource(options, roots, progress);
    const Plan plan = planBatch(options, roots, tree, work);
    const Orphans orphans = findOrphans(options, roots, tree, plan);
    showProgress(progress, 0, plan.work.size(), 0, true);
    const Tally tally = runConversions(options, roots, tree, plan, orphans, work, signals, progress);
    removeWorkArea(options, roots, work);
    const PagesOutcome pages = writePages(options, roots, tree, tally, progress);
    return reportBatch(options, roots, tree, orphans, tally, pages, reportFile, progress);
}
