// The digitizer file. All numbers big-endian.
//
// Header, the first 256 bytes; only the first 32 matter:
//   offset  size  field
//        2     2  firstBlockOffset: absolute file offset of the first block
//        6     2  blockCount
//       16    16  signature "DIGITIZER 3 Ver2", no terminator
//
// Each block, the first at firstBlockOffset, every other one right behind the last:
//   descriptor, 32 bytes:
//        0     4  pixelDataOffset: 32 + 4 x number of colour definitions
//        4     2  x          Canvas column of the left edge
//        6     2  y          Canvas row of the top edge
//        8     2  width
//       10     2  height
//       12     2  aux1       only listed in the block list
//       14     2  aux2       only listed in the block list
//       16    16  label      only listed in the block list
//   colour definitions, 4 bytes each: register (folded), colour (0xFFFF: none)
//   pixels: height rows of width 16-bit values (folded), top row first
//
// The pixels follow the last whole definition, wherever pixelDataOffset points.
//
// A run stops at the first fault. A salvage (salvageNotes set) notes each
// fault instead and goes on: after a read error or the end of the file it
// keeps what came whole before it and reads nothing more.
#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "digitizer.h"
#include "picture.h"
#include "salvage.h"

namespace {

constexpr int kHeaderBytes = 256;
constexpr int kDefinitionBytes = 4;
// The first block lies inside the first window, wherever the header puts it,
// so a pipe is read like a file: nothing is ever sought.
static_assert(kInputBufferBytes > 0xFFFF + kBlockDescriptorBytes, "the first block must fit the first window");

const std::string* digitizerName = nullptr;
std::uint64_t announcedBytes = 0;

// Values past 255 keep their low 7 bits in the upper half of the indices: the
// low byte, with its top bit set whenever the high byte is not 0. The pixel
// loop folds several values at a time (foldFourValues, foldSixteenValues); the
// unit tests hold those to this rule over every value.
std::uint8_t foldValueBytes(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint8_t>(low | (high != 0 ? 0x80 : 0));
}

#if defined(__SSE2__)
// Made once: without optimisation every _mm_set1 builds its vector lane by lane.
const __m128i kEveryByte7F = _mm_set1_epi8(0x7F);
const __m128i kEveryLane0080 = _mm_set1_epi16(0x0080);

// Eight values in the 16-bit lanes, each as x86 loads two bytes: the high byte
// in the lane's low half. high + 0x7F, saturated, has its top bit set exactly
// when high is not 0.
__m128i foldEightLanes(__m128i lanes) {
    __m128i highNotZero = _mm_and_si128(_mm_adds_epu8(lanes, kEveryByte7F), kEveryLane0080);
    return _mm_or_si128(_mm_srli_epi16(lanes, 8), highNotZero);
}
#endif

// The file is read through a window of its own rather than stdio's buffer, so
// that the pixels are folded where the read put them, without another copy.
struct InputWindow {
    std::uint8_t bytes[kInputBufferBytes];
    std::size_t start;       // the next byte not yet taken
    std::size_t end;         // behind the last byte read
    std::uint64_t delivered;  // by the system, since the file's first byte
    bool failed;             // a salvage met a read error: nothing more is read
};
InputWindow window;

[[noreturn]] void refuseAsNotDigitizer() {
    stopRun("'%s' is not digitizer file.\n", shownName(*digitizerName).c_str());
}

[[noreturn]] void refuseFor(SalvageFault fault) {
    if (fault == SalvageFault::ColorConflict) refuseColorConflict();
    if (fault == SalvageFault::Unreadable) stopRun("Can not read '%s'.\n", shownName(*digitizerName).c_str());
    stopRun("'%s' is truncated.\n", shownName(*digitizerName).c_str());
}

// A run stops, so that a failing disk is not taken for a damaged file.
void meetReadError() {
    if (salvageNotes == nullptr) refuseFor(SalvageFault::Unreadable);
    SalvageFacts& facts = salvageNotes->facts;
    window.failed = true;
    facts.readFailed = true;
    facts.endOffset = window.delivered;
    noteSalvageFault(facts, SalvageFault::Unreadable);
}

// The bytes ran out inside what the header and the descriptors announce.
void meetEndOfBytes() {
    if (salvageNotes == nullptr) refuseFor(SalvageFault::Truncated);
    SalvageFacts& facts = salvageNotes->facts;
    facts.cut = true;
    facts.endBlock = salvageNotes->block;
    if (!facts.readFailed) facts.endOffset = window.delivered;
    noteSalvageFault(facts, SalvageFault::Truncated);
}

// Refills the window when it holds fewer than count bytes; returns how many it
// holds, fewer only at the end of the file or, in a salvage, behind a failed read.
std::size_t fillWindow(std::size_t count) {
    std::size_t held = window.end - window.start;
    if (held >= count || window.failed) return held;
    std::memmove(window.bytes, window.bytes + window.start, held);
    window.start = 0;
    window.end = held;
    while (window.end < count) {
        std::size_t wanted = kInputBufferBytes - window.end;
        std::size_t got = std::fread(window.bytes + window.end, 1, wanted, runFiles.digitizer);
        window.end += got;
        window.delivered += got;
        if (got == wanted) continue;
        if (std::ferror(runFiles.digitizer) == 0) break;
        // A directory opens for reading on POSIX but gives no bytes.
        if (errno == EISDIR) refuseAsNotDigitizer();
        meetReadError();
        break;
    }
    return window.end;
}

// Every byte that the header and the descriptors announce must be there; only
// a salvage gets nullptr, once they have run out.
const std::uint8_t* takeExactly(std::size_t count) {
    if (fillWindow(count) < count) {
        meetEndOfBytes();
        return nullptr;
    }
    const std::uint8_t* bytes = window.bytes + window.start;
    window.start += count;
    return bytes;
}

BlockDescriptor decodeDescriptor(const std::uint8_t* bytes) {
    BlockDescriptor block;
    block.pixelDataOffset = readBE32(bytes + 0);
    block.x = readBE16(bytes + 4);
    block.y = readBE16(bytes + 6);
    block.width = readBE16(bytes + 8);
    block.height = readBE16(bytes + 10);
    block.aux1 = readBE16(bytes + 12);
    block.aux2 = readBE16(bytes + 14);
    std::memcpy(block.label, bytes + 16, kLabelBytes);
    return block;
}

// pixelDataOffset - 32 taken as a signed number: below 36 there is none, and
// 1 to 3 bytes over a whole definition belong to the pixels.
std::uint32_t definitionCount(std::uint32_t pixelDataOffset) {
    std::uint32_t definitionBytes = pixelDataOffset - kBlockDescriptorBytes;
    if (definitionBytes & 0x80000000u) return 0;
    return definitionBytes / kDefinitionBytes;
}

// A sparse file can announce terabytes that read as zeros for hours.
void countAnnouncedBytes(const BlockDescriptor& block, std::uint32_t definitions) {
    announcedBytes += std::uint64_t{kDefinitionBytes} * definitions + 2 * std::uint64_t{block.width} * block.height;
    if (announcedBytesLimit != 0 && announcedBytes > announcedBytesLimit) {
        stopRun("'%s' is too large.\n", shownName(*digitizerName).c_str());
    }
}

// False when the bytes run out: a cut definition counts for nothing.
bool readDefinitions(std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* bytes = takeExactly(kDefinitionBytes);
        if (bytes == nullptr) return false;
        std::uint8_t colorRegister = foldColorIndex(readBE16(bytes));
        std::uint16_t color = readBE16(bytes + 2);
        if (color != kUndefinedColor) defineColor(colorRegister, color);
    }
    return true;
}

// Which pixels got a value, and the painting block's own colours for them,
// which stay kUndefinedColor until a block in the file conflicts.
void noteSalvagedPixels(std::uint32_t offset, std::uint32_t count) {
    SalvageNotes& notes = *salvageNotes;
    std::memset(notes.painted + offset, 1, count);
    if (notes.facts.conflicts == 0) return;
    for (std::uint32_t i = offset; i < offset + count; ++i) notes.pixelColors[i] = notes.blockColors[canvas->pixels[i]];
}

// Placement is a plain linear offset, so a block running past column 319
// continues on the next row; what falls beyond the Canvas is read and dropped.
void paintSlowly(std::uint32_t rowStart, std::uint32_t column, const std::uint8_t* values, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t offset = rowStart + ((column + i) & 0xFFFF);
        if (offset >= kCanvasBytes) continue;
        canvas->pixels[offset] = foldValueBytes(values[2 * i], values[2 * i + 1]);
        if (salvageNotes != nullptr) noteSalvagedPixels(offset, 1);
    }
}

// Paints count values into row r of the block, from its column c on.
void paintRun(const BlockDescriptor& block, std::uint32_t r, std::uint32_t c, const std::uint8_t* values,
              std::uint32_t count) {
    std::uint32_t rowStart = ((block.y + r) & 0xFFFF) * kCanvasWidth;
    std::uint32_t column = block.x + c;
    // Nearly every run lies wholly inside the Canvas; it is folded in groups,
    // which need no help from the compiler to be fast.
    if (column + count <= 0x10000 && rowStart + column + count <= kCanvasBytes) {
        std::uint32_t first = rowStart + column;
        std::uint8_t* out = canvas->pixels + first;
        std::uint8_t* end = out + count;
#if defined(__SSE2__)
        // Two groups a turn halve the loop's own share of the work.
        for (; end - out >= 32; out += 32, values += 64) {
            foldSixteenValues(values, out);
            foldSixteenValues(values + 32, out + 16);
        }
        for (; end - out >= 16; out += 16, values += 32) foldSixteenValues(values, out);
#endif
        for (; end - out >= 4; out += 4, values += 8) foldFourValues(values, out);
        for (; out < end; ++out, values += 2) *out = foldValueBytes(values[0], values[1]);
        if (salvageNotes != nullptr) noteSalvagedPixels(first, count);
        return;
    }
    paintSlowly(rowStart, column, values, count);
}

// The pixels are painted straight from the window, as many as it holds at a
// time. False when the bytes run out: the value they cut, and every later
// one, is not painted.
bool paintPixels(const BlockDescriptor& block) {
    std::uint32_t r = 0;
    std::uint32_t c = 0;
    std::uint64_t left = std::uint64_t{block.width} * block.height;
    while (left > 0) {
        std::uint64_t chunk = fillWindow(2) / 2;
        if (chunk == 0) {
            meetEndOfBytes();
            return false;
        }
        if (chunk > left) chunk = left;
        const std::uint8_t* values = takeExactly(2 * chunk);
        left -= chunk;
        while (chunk > 0) {
            std::uint32_t count = block.width - c;
            if (count > chunk) count = static_cast<std::uint32_t>(chunk);
            paintRun(block, r, c, values, count);
            values += 2 * count;
            chunk -= count;
            c += count;
            if (c == block.width) {
                c = 0;
                ++r;
            }
        }
    }
    return true;
}

// A run lists each block as soon as its descriptor is read. A salvage keeps
// the descriptors read whole, since its count line, which comes first, counts
// them.
void listBlockCount(std::uint16_t blockCount) {
    if (salvageNotes != nullptr) {
        salvageNotes->facts.blockCount = blockCount;
    } else if (runFiles.blockList != nullptr) {
        writeCountLine(blockCount);
    }
}

void listBlock(const BlockDescriptor& block) {
    if (salvageNotes == nullptr) {
        if (runFiles.blockList != nullptr) writeBlockEntry(block);
        return;
    }
    SalvageFacts& facts = salvageNotes->facts;
    if (runFiles.blockList != nullptr) salvageNotes->descriptors[facts.entries] = block;
    ++facts.entries;
}

void beginSalvagedBlock(std::uint32_t block) {
    salvageNotes->block = block;
    beginBlockColors();
}

// A salvage in which no pixel got a value ends as quorbex's run would have.
void endSalvagedRead() {
    SalvageNotes& notes = *salvageNotes;
    SalvageFacts& facts = notes.facts;
    facts.paintedPixels = static_cast<std::uint32_t>(std::count(notes.painted, notes.painted + kCanvasBytes, 1));
    if (facts.firstFault != SalvageFault::None && facts.paintedPixels == 0) refuseFor(facts.firstFault);
    if (runFiles.blockList == nullptr) return;
    writeCountLine(static_cast<std::uint16_t>(facts.entries));
    for (std::uint32_t i = 0; i < facts.entries; ++i) writeBlockEntry(notes.descriptors[i]);
}

}  // namespace

std::uint64_t announcedBytesLimit = 0;

std::uint16_t readBE16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t readBE32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

void putBE32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

std::uint8_t foldColorIndex(std::uint16_t value) {
    return foldValueBytes(static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF));
}

// The four values side by side in one word, as numbers, the first on top.
// In each 16-bit lane high + 0xFF reaches bit 8 exactly when high is not 0
// and stays inside the lane; one place down, that bit is the index's top bit.
void foldFourValues(const std::uint8_t* values, std::uint8_t* indices) {
    constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FF;
    std::uint64_t lanes = std::uint64_t{readBE32(values)} << 32 | readBE32(values + 4);
    std::uint64_t high = lanes >> 8 & kLowBytes;
    std::uint64_t folded = (lanes & kLowBytes) | ((high + kLowBytes) & 0x0100010001000100) >> 1;
    // The four indices, one in the low byte of each lane, moved together.
    folded = (folded | folded >> 8) & 0x0000FFFF0000FFFF;
    putBE32(indices, static_cast<std::uint32_t>(folded | folded >> 16));
}

#if defined(__SSE2__)
void foldSixteenValues(const std::uint8_t* values, std::uint8_t* indices) {
    __m128i first = foldEightLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
    __m128i second = foldEightLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 16)));
    // Every folded lane is below 256, so the packing saturates nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(indices), _mm_packus_epi16(first, second));
}
#endif

void openDigitizerFile(const std::string& name) {
    runFiles.digitizer = openNamedFile(name, "rb");
    if (runFiles.digitizer == nullptr) stopRun("'%s' is not available.\n", shownName(name).c_str());
}

void readDigitizerFile(const std::string& name) {
    digitizerName = &name;
    std::setvbuf(runFiles.digitizer, nullptr, _IONBF, 0);

    window.start = 0;
    window.end = 0;
    window.delivered = 0;
    window.failed = false;
    announcedBytes = 0;
    // A short header is fine as long as its signature is complete; what is
    // missing of it counts as zeros.
    std::size_t headerRead = fillWindow(kHeaderBytes);
    std::uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, window.bytes, headerRead < kHeaderBytes ? headerRead : kHeaderBytes);
    if (headerRead < kDigitizerSignatureOffset + kDigitizerSignatureBytes ||
        std::memcmp(header + kDigitizerSignatureOffset, kDigitizerSignature, kDigitizerSignatureBytes) != 0) {
        // A run would have stopped at the failed read already.
        if (window.failed) refuseFor(SalvageFault::Unreadable);
        refuseAsNotDigitizer();
    }
    resetRegistry();

    std::uint16_t firstBlockOffset = readBE16(header + 2);
    std::uint16_t blockCount = readBE16(header + 6);
    listBlockCount(blockCount);

    // The window still starts at the file's first byte. An offset past the end
    // leaves nothing to take, as a seek there would.
    std::size_t held = fillWindow(firstBlockOffset);
    window.start = held < firstBlockOffset ? held : firstBlockOffset;
    // Only a salvage leaves the loop early: its bytes have run out.
    for (std::uint32_t k = 0; k < blockCount; ++k) {
        if (salvageNotes != nullptr) beginSalvagedBlock(k + 1);
        const std::uint8_t* descriptor = takeExactly(kBlockDescriptorBytes);
        if (descriptor == nullptr) break;
        BlockDescriptor block = decodeDescriptor(descriptor);
        std::uint32_t definitions = definitionCount(block.pixelDataOffset);
        countAnnouncedBytes(block, definitions);
        listBlock(block);
        if (!readDefinitions(definitions)) break;
        if (!paintPixels(block)) break;
    }

    closeRunFile(runFiles.digitizer);
    if (salvageNotes != nullptr) endSalvagedRead();
    // Flushed before the close: msvcrt's fclose does not report a last write that failed.
    if (runFiles.blockList != nullptr) {
        bool failed = std::fflush(runFiles.blockList) != 0;
        if (!closeRunFile(runFiles.blockList) || failed) stopRun("Disk full.\n");
    }
}
