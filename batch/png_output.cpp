// The PNG of a conversion, made in its slot from the picture quorbex wrote
// there and read back by the converter's own reader, so that its palette and
// every pixel's index are the picture's and nothing is converted twice.
//
// Each slot has a PNG maker of its own: a child of the batch, started when
// the slot's first PNG is due, that makes one PNG for each job it reads from
// its pipe, while the batch goes on starting and placing conversions. A
// child of its own for every PNG would cost the batch a fork each, which is
// what limits its pace.
//
// A maker is a process group of its own that dies with the batch, like a
// conversion, and a stop kills it. Its pipes, numbers big-endian:
//
//   job     4 bytes: the entry
//   result  4 the slot, 4 the entry, 4 the errno, 1: 1 when made, 2: the
//           reason's length, the reason; in one write, so never interleaved
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "batch.h"
#include "digitizer.h"
#include "file_steps.h"
#include "ilbm_layout.h"
#include "png_file.h"

namespace {

// The picture's bytes, and one more to see that nothing is behind them.
bool readPicture(int slotDirectory, std::vector<std::uint8_t>& bytes, std::string& why) {
    int file = openat(slotDirectory, kIlbmKind.slotName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        why = errno == ENOENT ? "quorbex wrote no picture"
                              : std::string("the picture quorbex wrote cannot be read: ") + std::strerror(errno);
        return false;
    }
    bytes.resize(kPictureLength + 1);
    ssize_t got = preadFull(file, bytes.data(), bytes.size(), 0);
    if (got < 0) why = std::string("the picture quorbex wrote cannot be read: ") + std::strerror(errno);
    close(file);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return why.empty();
}

constexpr std::size_t kJobBytes = 4;
constexpr std::size_t kResultHeadBytes = 15;
// A write to a pipe of at most PIPE_BUF bytes is never interleaved with another.
constexpr std::size_t kLongestReason = PIPE_BUF - kResultHeadBytes;

void appendBE32(std::string& bytes, std::uint32_t value) {
    std::uint8_t field[4];
    putBE32(field, value);
    bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

std::uint32_t readBE32(const std::string& bytes, std::size_t at) {
    return ::readBE32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

std::size_t readBE16(const std::string& bytes, std::size_t at) {
    return ::readBE16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

bool readJob(int jobs, std::uint32_t& entry) {
    std::string bytes(kJobBytes, '\0');
    if (readFull(jobs, &bytes[0], kJobBytes) != static_cast<ssize_t>(kJobBytes)) return false;
    entry = readBE32(bytes, 0);
    return true;
}

// The maker's life: a PNG for each job, until the batch closes the pipe.
[[noreturn]] void servePngs(const Run& run, std::uint32_t slotIndex, int jobs, int results) {
    const SlotPlace& place = run.work.slots[slotIndex];
    std::uint32_t entry;
    while (readJob(jobs, entry)) {
        Made made = makeSlotPng(place.directory, outputPath(run.options, run.tree, run.tree.entries[entry], kPngKind));
        std::string& why = made.why;
        why.resize(std::min(why.size(), kLongestReason));
        std::string result;
        appendBE32(result, slotIndex);
        appendBE32(result, entry);
        appendBE32(result, static_cast<std::uint32_t>(made.error));
        result += made.made ? '\1' : '\0';
        result += static_cast<char>(why.size() >> 8);
        result += static_cast<char>(why.size() & 0xFF);
        result += why;
        // The batch is gone, or its pipe broken: it then makes the PNG itself.
        if (write(results, result.data(), result.size()) != static_cast<ssize_t>(result.size())) _exit(1);
    }
    _exit(0);
}

bool startPngMaker(Run& run, RunSlot& slot) {
    if (run.pngResults[0] < 0) {
        if (pipe2(run.pngResults, O_CLOEXEC) != 0) return false;
        fcntl(run.pngResults[0], F_SETFL, O_NONBLOCK);
    }
    int jobs[2];
    if (pipe2(jobs, O_CLOEXEC) != 0) return false;
    // As for a conversion: no maker after a stop.
    const Forked forked = forkBatchChild(run.signals);
    if (forked.pid == 0) {
        closePngMakerPipes(run);
        close(jobs[1]);
        close(run.pngResults[0]);
        servePngs(run, static_cast<std::uint32_t>(&slot - run.slots.data()), jobs[0], run.pngResults[1]);
    }
    close(jobs[0]);
    if (forked.pid < 0) {
        close(jobs[1]);
        return false;
    }
    slot.pngMaker = forked.pid;
    slot.pngJobs = jobs[1];
    return true;
}

}  // namespace

bool askForPng(Run& run, RunSlot& slot) {
    if (slot.noPngMaker) return false;
    if (slot.pngMaker < 0 && !startPngMaker(run, slot)) {
        slot.noPngMaker = true;
        return false;
    }
    std::string job;
    appendBE32(job, slot.entry);
    if (write(slot.pngJobs, job.data(), job.size()) != static_cast<ssize_t>(job.size())) {
        // The maker is gone; it is reaped as any other child.
        forgetPngMaker(slot);
        slot.noPngMaker = true;
        return false;
    }
    slot.makingPng = true;
    return true;
}

std::vector<PngResult> takePngResults(Run& run) {
    std::vector<PngResult> results;
    if (run.pngResults[0] < 0) return results;
    std::string& bytes = run.pngResultBytes;
    char buffer[PIPE_BUF];
    for (;;) {
        ssize_t got = read(run.pngResults[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t at = 0;
    while (bytes.size() - at >= kResultHeadBytes) {
        std::size_t length = readBE16(bytes, at + 13);
        if (bytes.size() - at < kResultHeadBytes + length) break;
        std::size_t slot = readBE32(bytes, at);
        std::uint32_t entry = readBE32(bytes, at + 4);
        // Only for the job the slot has now: a maker that died after its answer was redone.
        if (slot < run.slots.size() && run.slots[slot].makingPng && run.slots[slot].entry == entry) {
            results.push_back({slot, Made{bytes[at + 12] != 0, bytes.substr(at + kResultHeadBytes, length),
                                          static_cast<int>(readBE32(bytes, at + 8))}});
        }
        at += kResultHeadBytes + length;
    }
    bytes.erase(0, at);
    return results;
}

bool isPngMaker(const RunSlot& slot, pid_t pid) { return slot.pngMaker > 0 && slot.pngMaker == pid; }

void forgetPngMaker(RunSlot& slot) {
    if (slot.pngJobs >= 0) close(slot.pngJobs);
    slot.pngJobs = -1;
    slot.pngMaker = -1;
}

void stopPngMakers(Run& run) {
    for (RunSlot& slot : run.slots) {
        if (slot.pngMaker > 0) kill(-slot.pngMaker, SIGKILL);
    }
}

void closePngMakerPipes(const Run& run) {
    for (const RunSlot& other : run.slots) {
        if (other.pngJobs >= 0) close(other.pngJobs);
    }
}

void endPngMakers(Run& run) {
    for (RunSlot& slot : run.slots) {
        if (slot.pngJobs >= 0) close(slot.pngJobs);
        slot.pngJobs = -1;
    }
    for (RunSlot& slot : run.slots) {
        if (slot.pngMaker < 0) continue;
        while (waitpid(slot.pngMaker, nullptr, 0) < 0 && errno == EINTR) {
        }
        slot.pngMaker = -1;
    }
    for (int& end : run.pngResults) {
        if (end >= 0) close(end);
        end = -1;
    }
}

Made makeSlotPng(int slotDirectory, const std::string& pngPath) {
    Made result;
    std::vector<std::uint8_t> bytes;
    if (!readPicture(slotDirectory, bytes, result.why)) return result;
    std::unique_ptr<Canvas> pixels(new Canvas);
    ColorMap colors;
    if (!decodePicture(bytes.data(), bytes.size(), *pixels, colors)) {
        result.why = "the picture quorbex wrote cannot be read back; no PNG made";
        return result;
    }
    int png = openat(slotDirectory, kPngKind.slotName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (png < 0) {
        result.error = errno;
        result.why = cannotBePlaced(pngPath, result.error);
        return result;
    }
    std::string failure;
    bool written = writeIndexedPng(png, *pixels, colors, failure);
    int error = written ? 0 : errno;  // 0 when the PNG library refused the picture
    // A write that fails late (NFS, a quota) is told only by close.
    if (close(png) != 0 && written) {
        written = false;
        error = errno;
    }
    result.made = written;
    if (written) return result;
    result.error = error;
    result.why = error == 0 ? "the PNG cannot be made: " + failure : cannotBePlaced(pngPath, error);
    return result;
}
