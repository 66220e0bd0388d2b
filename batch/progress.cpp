// The progress line: on a terminal, redrawn in place at most ten times a
// second and cut to the terminal's width; with --progress and no terminal, a
// plain line every ten seconds.
#include <cstdio>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

#include "batch.h"
#include "utf8.h"

namespace {

const char kDot[] = " \xC2\xB7 ";  // a middle dot between spaces

double now() {
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

std::size_t terminalWidth() {
    struct winsize size;
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// Rounds to whole seconds before choosing the form, so 59.6 becomes "1 min 00 s" and not "60 s";
// from an hour on the seconds are dropped, and 3725 gives "1 h 02 min".
std::string duration(double seconds) {
    long whole = static_cast<long>(seconds + 0.5);
    char text[64];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld h %02ld min", whole / 3600, whole / 60 % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld s", whole);
    }
    return text;
}

bool due(Progress& progress, bool force) {
    double time = now();
    if (!force && time - progress.lastShown < (progress.onTerminal ? 0.1 : 10.0)) return false;
    progress.lastShown = time;
    return true;
}

void show(Progress& progress, const std::string& text) {
    if (progress.onTerminal) {
        say("\r%s\x1B[K", cutToWidth(text, terminalWidth() - 1).c_str());
        progress.drawn = true;
    } else {
        say("quorbex-batch: %s\n", text.c_str());
    }
}

}  // namespace

std::string scanText(std::size_t files) { return std::string("scanning") + kDot + grouped(files) + " files"; }

std::string progressText(const ProgressFigures& figures) {
    // The cap keeps the unsigned subtraction below from wrapping.
    std::size_t done = figures.done < figures.total ? figures.done : figures.total;
    std::string text = grouped(done) + " of " + grouped(figures.total) + kDot + grouped(figures.failed) + " failed";
    if (done == 0 || figures.seconds < 1) return text;
    double rate = static_cast<double>(done) / figures.seconds;
    char figure[32];
    std::snprintf(figure, sizeof figure, rate < 10 ? "%.1f" : "%.0f", rate);
    text += kDot + std::string(figure) + " files/s";
    // With 50 of 200 done in 10 seconds the rate is 5.0, and the 150 left take about 30 s.
    if (done < figures.total) text += std::string(kDot) + "about " + duration(static_cast<double>(figures.total - done) / rate) + " left";
    return text;
}

// Counts characters, not bytes: the middle dot is two bytes wide in UTF-8.
std::string cutToWidth(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (seen++ == columns) return text.substr(0, at);
        std::size_t length = decodeUtf8(text, at).length;
        at += length > 0 ? length : 1;
    }
    return text;
}

Progress beginProgress(const Options& options) {
    Progress progress;
    progress.onTerminal = isatty(2) != 0;
    progress.plainLines = !progress.onTerminal && options.progress;
    return progress;
}

void showScan(Progress& progress, std::size_t files) {
    if ((!progress.onTerminal && !progress.plainLines) || !due(progress, false)) return;
    show(progress, scanText(files));
}

void showProgress(Progress& progress, std::size_t done, std::size_t total, std::size_t failed, bool force) {
    if (!progress.onTerminal && !progress.plainLines) return;
    if (progress.runStart < 0) progress.runStart = now();
    if (!due(progress, force)) return;
    show(progress, progressText({done, total, failed, now() - progress.runStart}));
}

void endProgress(Progress& progress) {
    if (progress.drawn) say("\r\x1B[K");
    progress.drawn = false;
}
