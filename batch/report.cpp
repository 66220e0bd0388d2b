// The end of a batch: on standard error a line for each failure, each clash
// and each salvaged file (its Warning line), each kind in the order the
// pages show names (name_order.h), the lines of the
// orphans, the pages and a stop, and last the summary, which counts the
// failures per reason; with --report a line for every entry of this shard,
// in the walk's order:
//
//   OUTCOME <TAB> PATH <TAB> DETAIL
//
// PATH is relative to SOURCE (for an orphan and an index page, to TARGET;
// TARGET itself is "./"), a directory that could not be read ends in "/";
// "\", TAB, LF and CR in PATH and DETAIL are written "\\", "\t", "\n" and "\r".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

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

// The entry's names as its reasons give them: its path, its outputs' paths
// and the directories on their way in TARGET, the longest first.
std::vector<std::string> namesOf(const Options& options, const Tree& tree, const Entry& entry) {
    std::vector<std::string> names = {entryPath(tree, entry)};
    for (const OutputKind& kind : kOutputKinds) names.push_back(outputPath(options, tree, entry, kind));
    const std::string directory = directoryPath(tree, entry.directory);
    for (std::size_t end = directory.find('/'); end != std::string::npos; end = directory.find('/', end + 1)) {
        names.push_back(directory.substr(0, end));
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return names;
}

// The failures per reason, most first, for the summary.
std::vector<std::pair<std::string, std::size_t>> failuresByReason(const Options& options, const Tree& tree,
                                                                  const Tally& tally) {
    std::map<std::string, std::size_t> counts;
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const Fate& fate = tally.fates[i];
        if (!fate.inShare || fate.outcome != Outcome::Failed) continue;
        ++counts[reasonWithoutNames(fate.detail, namesOf(options, tree, tree.entries[i]))];
    }
    std::vector<std::pair<std::string, std::size_t>> reasons(counts.begin(), counts.end());
    std::sort(reasons.begin(), reasons.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : comesBefore(a.first, b.first);
    });
    return reasons;
}

std::string summaryLine(const Options& options, const Tree& tree, const Tally& tally, const Counts& counts) {
    std::string line = "quorbex-batch: " + (options.dryRun ? grouped(counts.toConvert) + " to convert"
                                                           : grouped(counts.converted) + " converted");
    if (options.salvage) line += ", " + grouped(counts.salvaged) + " salvaged";
    line += ", " + grouped(counts.upToDate) + " up to date, " + grouped(counts.clashes) + " clashing, " +
            grouped(counts.notDigitizer) + " not digitizer files, " + grouped(counts.skipped) + " skipped, " +
            grouped(counts.failed) + " failed";
    std::string separator = ": ";
    for (const auto& [reason, number] : failuresByReason(options, tree, tally)) {
        line += separator + grouped(number) + " " + shownName(reason);
        separator = ", ";
    }
    return line;
}

// The entries whose line the console shows, with their paths: each failure,
// each clash by the one of its files that tells it, each salvaged file; each
// in the order the pages show names.
std::vector<std::pair<std::string, std::size_t>> toldEntries(const Tree& tree, const Tally& tally, Outcome outcome) {
    std::vector<std::pair<std::string, std::size_t>> told;
    for (std::size_t i = 0; i < tree.entries.size(); ++i) {
        const Fate& fate = tally.fates[i];
        if (!fate.inShare || fate.outcome != outcome || (outcome == Outcome::Clash && !fate.tellsClash)) continue;
        told.emplace_back(entryPath(tree, tree.entries[i]), i);
    }
    std::sort(told.begin(), told.end(), [](const auto& a, const auto& b) { return pathComesBefore(a.first, b.first); });
    return told;
}

void printSummary(const Options& options, const Tree& tree, const Tally& tally, const PagesOutcome& outcome,
                  const Counts& counts, const std::string& reportFailure) {
    for (Outcome outcome : {Outcome::Failed, Outcome::Clash, Outcome::Salvaged, Outcome::SalvagedUpToDate}) {
        for (const auto& [path, index] : toldEntries(tree, tally, outcome)) {
            say("%s: %s\n", shownName(path).c_str(), shownName(tally.fates[index].detail).c_str());
        }
    }
    const IndexPagesResult& pages = outcome.pages;
    for (const std::vector<IndexPagesNote>* notes : {&pages.leftAlone, &pages.failures}) {
        for (const IndexPagesNote& note : *notes) {
            say("%s: %s\n", shownName(inTarget(options, note.path)).c_str(), shownName(note.message).c_str());
        }
    }
    if (!reportFailure.empty()) {
        say("quorbex-batch: cannot write the report '%s': %s\n", shownName(options.report).c_str(), reportFailure.c_str());
    }
    if (counts.orphans > 0) {
        say("quorbex-batch: %s %s in the target no input gives, left alone\n", grouped(counts.orphans).c_str(),
            counts.orphans == 1 ? "output" : "outputs");
    }
    if (stopSignal != 0) {
        say("quorbex-batch: stopped, %s not converted\n", grouped(counts.notConverted).c_str());
    } else if (tally.targetFull) {
        say("quorbex-batch: '%s' is full: %s not converted; free some space and run again\n",
            shownName(options.target).c_str(), grouped(counts.notConverted).c_str());
    }
    if (outcome.written) {
        say("quorbex-batch: index pages: %s written, %s removed, %s left alone, %s failed\n",
            grouped(pages.pagesWritten).c_str(), grouped(pages.pagesRemoved).c_str(),
            grouped(pages.leftAlone.size()).c_str(), grouped(pages.failures.size()).c_str());
    }
    // Last, so that it is what stays on the screen.
    say("%s\n", summaryLine(options, tree, tally, counts).c_str());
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

std::string reasonWithoutNames(const std::string& detail, const std::vector<std::string>& names) {
    std::string reason = detail;
    for (const std::string& name : names) {
        if (name.empty()) continue;
        // quorbex's own messages quote the names: 'x' is truncated., Can not read 'x'.
        const std::string quoted = "'" + name + "'";
        for (std::size_t at; (at = reason.find(quoted)) != std::string::npos;) {
            std::size_t end = at + quoted.size();
            if (end < reason.size() && reason[end] == ' ') {
                ++end;
            } else if (at > 0 && reason[at - 1] == ' ') {
                --at;
            }
            reason.erase(at, end - at);
        }
        // The batch's own give them after a colon: "in the way: x.lbm in the target is ..."
        const std::string after = ": " + name;
        for (std::size_t at = reason.find(after); at != std::string::npos; at = reason.find(after, at + 1)) {
            std::size_t end = at + after.size();
            if (end < reason.size() && reason[end] != ' ' && reason[end] != ':') continue;
            reason.replace(at + 2, name.size(), "...");
        }
    }
    return reason;
}

// The backslash is escaped too, so that a name holding a backslash and a "t" stays distinct from
// one holding a TAB. No TAB or line feed survives in a field, which keeps each record on one line
// with three columns.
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
    // A salvaged file is no whole one.
    bool failures = counts.failed > 0 || counts.clashes > 0 || counts.salvaged > 0 || counts.salvagedUpToDate > 0 ||
                    !pages.pages.failures.empty();
    int status = failures || tally.targetFull ? kSomeFailed : kAllDone;
    // Written before the summary, so that the summary stays the last line also when the report fails.
    std::string failure;
    if (!options.report.empty() && !writeReport(options, roots, tree, orphans, tally, pages.pages, reportFile, failure)) {
        status = kSomeFailed;
        if (failure.empty()) failure = "cannot be written";
    }
    printSummary(options, tree, tally, pages, counts, failure);
    return stopSignal != 0 ? 128 + stopSignal : status;
}
