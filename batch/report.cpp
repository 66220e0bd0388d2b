// The end of a batch: the summary on standard error, a line for each failure
// and each clash, and with --report a line for every entry of this shard:
//
//   OUTCOME <TAB> PATH <TAB> DETAIL
//
// PATH is relative to SOURCE (for an orphan and an index page, to TARGET;
// TARGET itself is "./"), a directory that could not be read ends in "/";
// "\", TAB, LF and CR in PATH and DETAIL are written "\\", "\t", "\n" and "\r".
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "batch.h"
#include "console.h"

namespace {

// Pending is reported as not converted, since an entry still pending at the end was never handled.
// Output has no name; writeReport leaves such entries out before asking.
const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Converted: return "converted";
    case Outcome::UpToDate: return "up-to-date";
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

// Groups the outcomes as outcomeName does, so the summary's figures agree with the report's lines.
// Output adds to no figure.
void count(Counts& counts, Outcome outcome) {
    switch (outcome) {
    case Outcome::Converted: ++counts.converted; break;
    case Outcome::UpToDate: ++counts.upToDate; break;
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
std::string inTarget(const Batch& batch, const std::string& path) {
    // Trailing slashes go so that joining gives just one: "out//" and "a/b" make "out/a/b". A lone
    // "/" is kept, and "/" with "a" makes "/a".
    std::string target = batch.options.target;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (path.empty()) return target;
    return target.back() == '/' ? target + path : target + "/" + path;
}

// Reads the figures reportBatch has just counted, so it must come after them. Everything goes
// through say to standard error, with names passed through shownName first.
void printSummary(const Batch& batch) {
    const Counts& counts = batch.counts;
    // A dry run ends its candidates as Convert, never Converted, so the first figure has to come
    // from the other count.
    std::string first = batch.options.dryRun ? grouped(counts.toConvert) + " to convert"
                                             : grouped(counts.converted) + " converted";
    say("quorbex-batch: %s, %s up to date, %s failed, %s clashing, %s not digitizer files, %s skipped\n", first.c_str(),
        grouped(counts.upToDate).c_str(), grouped(counts.failed).c_str(), grouped(counts.clashes).c_str(),
        grouped(counts.notDigitizer).c_str(), grouped(counts.skipped).c_str());
    if (counts.orphans > 0) {
        say("quorbex-batch: %s %s in the target no input gives, left alone\n", grouped(counts.orphans).c_str(),
            counts.orphans == 1 ? "output" : "outputs");
    }
    if (batch.pagesWritten) {
        const IndexPagesResult& pages = batch.pages;
        say("quorbex-batch: index pages: %s written, %s removed, %s left alone, %s failed\n",
            grouped(pages.pagesWritten).c_str(), grouped(pages.pagesRemoved).c_str(),
            grouped(pages.leftAlone.size()).c_str(), grouped(pages.failures.size()).c_str());
    }
    // A stop is named before a full target when both happened, as the exit status also puts the
    // stop first.
    if (stopSignal != 0) {
        say("quorbex-batch: stopped, %s not converted\n", grouped(counts.notConverted).c_str());
    } else if (batch.targetFull) {
        say("quorbex-batch: '%s' is full: %s not converted; free some space and run again\n",
            shownName(batch.options.target).c_str(), grouped(counts.notConverted).c_str());
    }
    for (const Entry& entry : batch.source.entries) {
        if (!entry.inShare) continue;
        // A clash that is not marked to be told still counts in the summary and has its line in
        // the report; only the console leaves it out.
        if (entry.outcome == Outcome::Failed || (entry.outcome == Outcome::Clash && entry.tellsClash)) {
            say("%s: %s\n", shownName(entryPath(batch.source, entry)).c_str(), shownName(entry.detail).c_str());
        }
    }
    for (const std::vector<IndexPagesNote>* notes : {&batch.pages.leftAlone, &batch.pages.failures}) {
        for (const IndexPagesNote& note : *notes) {
            say("%s: %s\n", shownName(inTarget(batch, note.path)).c_str(), shownName(note.message).c_str());
        }
    }
}

// Writes the outcomes as they stand, so it must run after the conversions and index pages are
// finished. An existing report is overwritten, and the "e" keeps the descriptor from any program
// executed later.
bool writeReport(const Batch& batch) {
    std::FILE* report = std::fopen(batch.options.report.c_str(), "we");
    if (report == nullptr) return false;
    for (const Entry& entry : batch.source.entries) {
        // Entries of other shards are left to those shards' own reports.
        if (!entry.inShare || entry.outcome == Outcome::Output) continue;
        std::fprintf(report, "%s\t%s\t%s\n", outcomeName(entry.outcome),
                     escapedForReport(entryPath(batch.source, entry)).c_str(), escapedForReport(entry.detail).c_str());
    }
    for (const std::string& orphan : batch.orphans) {
        std::fprintf(report, "orphan\t%s\tno input gives this name\n", escapedForReport(orphan).c_str());
    }
    const auto writeNotes = [&](const char* outcome, const std::vector<IndexPagesNote>& notes) {
        for (const IndexPagesNote& note : notes) {
            // An empty path means TARGET itself and would leave the column blank.
            const std::string path = note.path.empty() ? "./" : note.path;
            std::fprintf(report, "%s\t%s\t%s\n", outcome, escapedForReport(path).c_str(),
                         escapedForReport(note.message).c_str());
        }
    };
    writeNotes("page-left-alone", batch.pages.leftAlone);
    writeNotes("page-failed", batch.pages.failures);
    // Text may sit in the buffer until here, so a full disk can show up only at the flush; ferror
    // catches a write that failed earlier.
    bool written = std::fflush(report) == 0 && std::ferror(report) == 0;
    // fclose stands first so that it runs even when writing has failed; otherwise the stream would
    // stay open.
    return std::fclose(report) == 0 && written;
}

}  // namespace

// The format is read for conversions, so names and messages must be passed as arguments to %s: a
// file called "50%s" used as the format would read an argument that is not there.
void say(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);  // a closed console costs only this text
    va_end(arguments);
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

// The last step of a batch; its result is the exit status. The progress line is erased first, or
// the summary would start behind it.
int reportBatch(Batch& batch) {
    endProgress();
    // Counted afresh from the entries, so nothing is added twice if this is called again.
    batch.counts = Counts();
    for (const Entry& entry : batch.source.entries) {
        if (entry.inShare) count(batch.counts, entry.outcome);
    }
    batch.counts.orphans = batch.orphans.size();
    printSummary(batch);
    // Pages and orphans left alone are no failures; a clash is one, even where the console did not
    // tell it.
    bool failures = batch.counts.failed > 0 || batch.counts.clashes > 0 || !batch.pages.failures.empty();
    // A full target counts as failure by itself, even if no entry were marked failed.
    int status = failures || batch.targetFull ? kSomeFailed : kAllDone;
    if (!batch.options.report.empty() && !writeReport(batch)) {
        say("quorbex-batch: cannot write the report '%s': %s\n", shownName(batch.options.report).c_str(),
            std::strerror(errno));
        status = kSomeFailed;
    }
    // A stop overrides the other results, in the shell's convention: SIGINT, signal 2, gives 130.
    // The summary and report have been written by then all the same.
    return stopSignal != 0 ? 128 + stopSignal : status;
}
