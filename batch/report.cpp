// The end of a batch: the summary on standard error, a line for each failure
// and each clash, and with --report a line for every entry of this shard:
//
//   OUTCOME <TAB> PATH <TAB> DETAIL
//
// PATH is relative to SOURCE (for an orphan and an index page, to TARGET;
// TARGET itself is "./"), a directory that could not be read ends in "/";
// "\", TAB, LF and CR in PATH and DETAIL are written "\\", "\t", "\n" and "\r".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "batch.h"
#include "file_steps.h"

namespace {

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Converted: return "converted";
    case Outcome::Salvaged: return "salvaged";
    case Outcome::UpToDate:
    case Outcome::SalvagedUpToDate: return "up-to-date";
    case Outcome::Failed: return "failed";
    case Outcome::Clash: return "clash";
    case Outcome::NotDigitizer: return "not-digitizer";
    case Outcome::Skipped: return "skipped";
    case Outcome::Convert: return "convert";
    case Outcome::Pending:
    case Outcome::NotConverted: return "not-converted";
    case Outcome::Output: break;
    }
    return "";
}

struct Counts {
    std::size_t converted = 0;
    std::size_t salvaged = 0;
    std::size_t upToDate = 0;  // the salvaged among them too
    std::size_t salvagedUpToDate = 0;
    std::size_t failed = 0;
    std::size_t clashes = 0;
    std::size_t notDigitizer = 0;
    std::size_t skipped = 0;
    std::size_t notConverted = 0;
    std::size_t toConvert = 0;  // --dry-run
    std::size_t orphans = 0;
};

void count(Counts& counts, Outcome outcome) {
    switch (outcome) {
    case Outcome::Converted: ++counts.converted; break;
    case Outcome::Salvaged: ++counts.salvaged; break;
    case Outcome::UpToDate: ++counts.upToDate; break;
    case Outcome::SalvagedUpToDate:
        ++counts.upToDate;
        ++counts.salvagedUpToDate;
        break;
    case Outcome::Failed: ++counts.failed; break;
    case Outcome::Clash: ++counts.clashes; break;
    case Outcome::NotDigitizer: ++counts.notDigitizer; break;
    case Outcome::Skipped: ++counts.skipped; break;
    case Outcome::Convert: ++counts.toConvert; break;
    case Outcome::Pending:
    case Outcome::NotConverted: ++counts.notConverted; break;
    case Outcome::Output: break;
    }
}


// A path below TARGET as the user named TARGET, for the console.
std::string inTarget(const Options& options, const std::string& path) {
    std::string target = options.target;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (path.empty()) return target;
    return target.back() == '/' ? target + path : target + "/" + path;
}

void printSummary(const Options& options, const Tree& tree, const Tally& tally, const PagesOutcome& outcome,
                  const Counts& counts) {
    std::string first = options.dryRun ? grouped(counts.toConvert) + " to convert"
                                             : grouped(counts.converted) + " converted";
    if (options.salvage) first += ", " + grouped(counts.salvaged) + " salvaged";
    say("quorbex-batch: %s, %s up to date, %s failed, %s clashing, %s not digitizer files, %s skipped\n", first.c_str(),
        grouped(counts.upToDate).c_str(), grouped(counts.failed).c_str(), grouped(counts.clashes).c_str(),
        grouped(counts.notDigitizer).c_str(), grouped(counts.skipped).c_str());
    if (counts.orphans > 0) {
        say("quorbex-batch: %s %s in the target no input gives, left alone\n", grouped(counts.orphans).c_str(),
            counts.orphans == 1 ? "output" : "outputs");
    }
    const IndexPagesResult& pages = outcome.pages;
    if (outcome.written) {
        say("quorbex-batch: index pages: %s written, %s removed, %s left alone, %s failed\n",
            grouped(pages.pagesWritten).c_str(), grouped(pages.pagesRemoved).c_str(),
            grouped(pages.leftAlone.size()).c_str(), grouped(pages.failures.size()).c_str());
    }
    if (stopSignal != 0) {
        say("quorbex-batch: stopped, %s not converted\n", grouped(counts.notConverted).c_str());
    } else if (tally.targetFull) {
        say("quorbex-batch: '%s' is full: %s not converted; free some space and run again\n",
            shownName(options.target).c_str(), grouped(counts.notConverted).c_str());
    }
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const Fate& fate = tally.fates[i];
        if (!fate.inShare) continue;
        if (fate.outcome == Outcome::Failed || (fate.outcome == Outcome::Clash && fate.tellsClash) ||
            fate.outcome == Outcome::Salvaged || fate.outcome == Outcome::SalvagedUpToDate) {
            say("%s: %s\n", shownName(entryPath(tree, tree.entries[i])).c_str(), shownName(fate.detail).c_str());
        }
    }
    for (const std::vector<IndexPagesNote>* notes : {&pages.leftAlone, &pages.failures}) {
        for (const IndexPagesNote& note : *notes) {
            say("%s: %s\n", shownName(inTarget(options, note.path)).c_str(), shownName(note.message).c_str());
        }
    }
}

// The report's lines, to standard output or into the file made at the start,
// which is then renamed onto the report's name; false with errno's text in failure.
bool writeReport(const Options& options, const Roots& roots, const Tree& tree, const Orphans& orphans,
                 const Tally& tally, const IndexPagesResult& pages, TemporaryFile& reportFile, std::string& failure) {
    const bool toStandardOutput = options.report == "-";
    const int file = toStandardOutput ? 1 : reportFile.fd;
    std::string lines;
    bool written = true;
    const auto line = [&](const char* outcome, const std::string& path, const std::string& detail) {
        lines += std::string(outcome) + "\t" + escapedForReport(path) + "\t" + escapedForReport(detail) + "\n";
        if (lines.size() >= 1 << 16) {
            written = written && writeFull(file, lines.data(), lines.size());
            lines.clear();
        }
    };
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const Fate& fate = tally.fates[i];
        if (!fate.inShare || fate.outcome == Outcome::Output) continue;
        // An up-to-date salvage is told by what it is; its Warning line is in its picture.
        line(outcomeName(fate.outcome), entryPath(tree, tree.entries[i]),
             fate.outcome == Outcome::SalvagedUpToDate ? "salvaged" : fate.detail);
    }
    for (const std::string& orphan : orphans.paths) line("orphan", orphan, "no input gives this name");
    for (const IndexPagesNote& note : pages.leftAlone) line("page-left-alone", note.path.empty() ? "./" : note.path, note.message);
    for (const IndexPagesNote& note : pages.failures) line("page-failed", note.path.empty() ? "./" : note.path, note.message);
    written = written && writeFull(file, lines.data(), lines.size());
    if (!written) failure = std::strerror(errno);
    if (toStandardOutput) return written;
    if (!written) {
        discardTemporaryFile(reportFile);
        return false;
    }
    return placeTemporaryFile(reportFile, roots.reportName, failure);
}

}  // namespace

std::string escapedForReport(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '\t': escaped += "\\t"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

int reportBatch(const Options& options, const Roots& roots, const Tree& tree, const Orphans& orphans,
                const Tally& tally, const PagesOutcome& pages, TemporaryFile& reportFile, Progress& progress) {
    endProgress(progress);
    Counts counts;
    for (const Fate& fate : tally.fates) {
        if (fate.inShare) count(counts, fate.outcome);
    }
    counts.orphans = orphans.paths.size();
    printSummary(options, tree, tally, pages, counts);
    // A salvaged file is no whole one.
    bool failures = counts.failed > 0 || counts.clashes > 0 || counts.salvaged > 0 || counts.salvagedUpToDate > 0 ||
                    !pages.pages.failures.empty();
    int status = failures || tally.targetFull ? kSomeFailed : kAllDone;
    std::string failure;
    if (!options.report.empty() && !writeReport(options, roots, tree, orphans, tally, pages.pages, reportFile, failure)) {
        say("quorbex-batch: cannot write the report '%s': %s\n", shownName(options.report).c_str(), failure.c_str());
        status = kSomeFailed;
    }
    return stopSignal != 0 ? 128 + stopSignal : status;
}
