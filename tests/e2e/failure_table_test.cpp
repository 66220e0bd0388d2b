// Every way a run can fail, one row each: the exit status, the one message
// after the banner, and what each file looks like afterwards. Built without
// QUORBEX_FAULT_SHIM, it runs the rows that plain files and a file-size limit
// can bring about; built with it (tests/faults), the rows that need a call of
// the program to fail, made to fail by that preloaded library.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "byte_text.h"
#include "digitizer_builder.h"
#include "picture_bytes.h"
#include "quorbex_process.h"
#include "scratch_directory.h"

namespace {

// It also serves as the row stride in goodPicture(): the pixel at (x, y) is element y * 320 + x.
// The height, 224 rows, stands there as a plain number.
constexpr int kWidth = 320;
// The buffer the shim gives an output it makes fail, and the one the converter
// sets on the scratch file itself: one write of the file each.
constexpr std::size_t kOutputBufferBytes = 4096;
// The table counts its write numbers and cut lengths in these two sizes. A fault in the third
// scratch write, for instance, leaves 2 * 32,768 = 65,536 bytes, so a change of a buffer in the
// converter or the shim has to be followed here.
constexpr std::size_t kScratchBufferBytes = 32 * 1024;
// The rows pass the bare name "pic", from which the run makes the two output names below. The
// expected messages spell 'in.dig', 'pic.lbm' and 'pic.dbl' out, so a changed constant needs
// changed messages too.
const char kDigitizerName[] = "in.dig";
const char kPictureName[] = "pic.lbm";
const char kBlockListName[] = "pic.dbl";

// The old contents must differ from what a complete run writes, because expectFile() can tell Old
// from Whole only by the bytes.
const std::string kOldPicture = "FORM an older picture that a failed run must leave alone";
const std::string kOldBlockList = "#1\r\n@0:0(1:1)0:0\r\nAN OLD LIST     \r\n";
const std::string kOldScratch = "left behind by an earlier run";

// --- The digitizer files ----------------------------------------------------

// A digitizer file with what a complete run makes of it.
struct Fixture {
    std::string digitizer;
    std::string countLine;             // as on disk, CR LF
    // Kept apart rather than joined, so that blockListOf() can stop after a given number of
    // blocks, as a failing run does.
    std::vector<std::string> entries;  // one per block, as on disk
    std::string picture;
};

std::string entryOf(const TestBlock& block) {
    char line[64];
    // The braces in unsigned{...} refuse a narrowing conversion: a field changed to a signed or
    // wider type stops the build instead of meeting %u with the wrong argument. The first of
    // goodBlocks() gives "@0:0(16:2)1:2" and CR LF.
    std::snprintf(line, sizeof line, "@%u:%u(%u:%u)%u:%u\r\n", unsigned{block.x}, unsigned{block.y},
                  unsigned{block.width}, unsigned{block.height}, unsigned{block.aux1}, unsigned{block.aux2});
    std::string label = block.label;
    // Pads a short label and would cut a long one, so the second line of an entry has 16
    // characters before its CR LF: "MIDDLE" gets ten blanks.
    label.resize(16, ' ');
    return line + label + "\r\n";
}

// The order of the three blocks counts. Input::Conflict spoils the block at index 1, and
// Input::Truncated takes index 2 to be the last thing in the file when it works out where to cut.
std::vector<TestBlock> goodBlocks() {
    TestBlock topLeft;
    topLeft.width = 16;
    topLeft.height = 2;
    topLeft.aux1 = 1;
    topLeft.aux2 = 2;
    topLeft.label = "TOP LEFT";
    // One register in every group of 16, so that no group keeps its default colours.
    for (std::uint16_t g = 0; g < 16; ++g) {
        // Group g gets a colour of its own, so one stored under the wrong group shows in the
        // picture. For g = 3 this defines register 48 as 0x0C33: 15 - 3 = 12 in the highest digit,
        // 3 in the two below.
        topLeft.definitions.push_back(
            {static_cast<std::uint16_t>(16 * g), static_cast<std::uint16_t>((15 - g) << 8 | g << 4 | g)});
    }
    for (int r = 0; r < topLeft.height; ++r) {
        // Column c holds register 16 * c, so each of the two rows runs 0, 16, 32 up to 240 and
        // uses exactly the registers defined above.
        for (std::uint16_t c = 0; c < topLeft.width; ++c) topLeft.pixels.push_back(static_cast<std::uint16_t>(16 * c));
    }

    TestBlock middle = solidBlock(150, 100, 4, 3, 0x0105);  // folds to 0x85
    middle.label = "MIDDLE";
    middle.definitions = {{0x0105, 0x0ABC}};

    // The last pixel lies at x = 310 + 9 = 319 and y = 223, the far corner of the Canvas. Register
    // 0xFF has no definition, but its group has one at 0xF0, so the picture must show the 0xFFFFFF
    // of an undefined register here and not a default colour.
    TestBlock bottomRight = solidBlock(310, 223, 10, 1, 0x00FF);
    bottomRight.label = "BOTTOM RIGHT";
    return {topLeft, middle, bottomRight};
}

// The picture of goodBlocks(), painted and coloured here rather than by the converter.
std::string goodPicture() {
    // Zero is a register like the others: where no block paints, the picture shows register 0,
    // which the first block defines, so the background is 0x0000F0 and not black.
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(kWidth) * 224, 0);
    auto paint = [&](int x, int y, int width, int height, std::uint8_t index) {
        for (int r = 0; r < height; ++r) {
            // Nothing clips here, so the caller must keep the rectangle inside the canvas. The
            // furthest one ends at element 223 * 320 + 319 = 71,679, the last of 71,680.
            for (int c = 0; c < width; ++c) canvas[static_cast<std::size_t>(y + r) * kWidth + x + c] = index;
        }
    };
    for (int c = 0; c < 16; ++c) paint(c, 0, 1, 2, static_cast<std::uint8_t>(16 * c));
    paint(150, 100, 4, 3, 0x85);
    paint(310, 223, 10, 1, 0xFF);

    std::array<std::uint32_t, 256> colorMap;
    colorMap.fill(0xFFFFFF);  // undefined registers of used groups
    // The digits of a definition change places: the lowest becomes the highest byte, and each is
    // multiplied by 16. Group 3's 0x0C33 turns into 0x3030C0, and by the same rule the middle
    // block's 0x0ABC is 0xC0B0A0 in the next line.
    for (std::uint32_t g = 0; g < 16; ++g) colorMap[16 * g] = (g * 16) << 16 | (g * 16) << 8 | (15 - g) * 16;
    colorMap[0x85] = 0xC0B0A0;
    return expectedPicture(canvas, colorMap);
}

enum class Input { Good, NotDigitizer, Conflict, Truncated, ManyLabels, Missing };

Fixture makeFixture(Input input) {
    TestDigitizer file;
    file.blocks = goodBlocks();
    switch (input) {
    case Input::Good:
    case Input::Missing:
    // Truncated changes no block at this point. Its cut is made in the finished bytes further
    // down, because it depends on the encoded length of the last block.
    case Input::Truncated:
        break;
    case Input::NotDigitizer:
        file.signature = "DIGITIZER 3 Ver1";
        break;
    case Input::Conflict:
        // 0x0085 is the register that 0x0105 names, and bit 12 counts.
        file.blocks[1].definitions.push_back({0x0085, 0x1ABC});
        break;
    case Input::ManyLabels:
        file.blocks.clear();
        // The 300 entries have to make a list longer than two output buffers and no longer than
        // three; failureRows() checks that, since its rows for the block list's first, second and
        // last write rest on it.
        for (std::uint16_t i = 0; i < 300; ++i) {
            TestBlock block;
            block.x = i;
            block.label = "LABEL " + std::to_string(i);
            file.blocks.push_back(block);
        }
        break;
    }
    Fixture fixture;
    fixture.digitizer = buildDigitizerFile(file);
    if (input == Input::Truncated) {
        // One byte short of the middle block's last pixel.
        fixture.digitizer.resize(fixture.digitizer.size() - encodeBlock(file.blocks[2]).size() - 1);
    }
    // The count is that of all blocks, even for a run that stops early: the truncated file leaves
    // "#3" above two entries.
    fixture.countLine = "#" + std::to_string(file.blocks.size()) + "\r\n";
    for (const TestBlock& block : file.blocks) fixture.entries.push_back(entryOf(block));
    // This is the picture of goodBlocks() whatever the input. That does no harm, as the rows look
    // for a new picture or scratch file, whole or in part, only with Input::Good; the others
    // expect the old one or none.
    fixture.picture = goodPicture();
    return fixture;
}

std::string blockListOf(const Fixture& fixture, std::size_t entries) {
    std::string list = fixture.countLine;
    // Asking for more entries than there are gives the whole list. The second bound keeps the
    // index inside the vector.
    for (std::size_t i = 0; i < entries && i < fixture.entries.size(); ++i) list += fixture.entries[i];
    return list;
}

// --- The table ----------------------------------------------------------------

enum class Before { None, Old, Directory };

enum class State {
    Absent,
    Old,        // as it was before the run
    Directory,  // still the directory it was
    Empty,
    Whole,      // what a complete run writes
    Cut,        // the first `count` bytes of Whole
    Entries,    // the block list: its count line and its first `count` entries
    Damaged,    // there, but not Whole: a write of it went missing
};

struct After {
    After(State state, std::size_t count = 0) : state(state), count(count) {}
    State state;
    std::size_t count;  // the bytes of Cut, the entries of Entries
};

const After kAbsent{State::Absent};
const After kOld{State::Old};
const After kDirectory{State::Directory};
const After kEmpty{State::Empty};
const After kWhole{State::Whole};
const After kDamaged{State::Damaged};
// The length is exact: a file one byte longer or shorter fails. The count should stay below the
// size of the whole file, because expectFile() compares with a prefix, and a prefix that reaches
// past the end is simply the whole file.
After cut(std::size_t bytes) { return {State::Cut, bytes}; }
// Unlike cut(), this counts blocks, not bytes, and the test turns it into text with blockListOf().
// entries(2) of a three-block file is the count line "#3" and two entries of two lines each.
After entries(std::size_t count) { return {State::Entries, count}; }

struct Setup {
    Input input;
    // A directory in the place of an output makes opening it for writing fail, which brings about
    // the "Can not open" rows without the shim.
    Before picture;
    Before blockList;
    Before scratch;
};

struct Request {
    Request(std::vector<std::string> arguments, std::string standardInput = "", long long fileSizeLimit = -1,
            const char* fault = nullptr)
        : arguments(std::move(arguments)), standardInput(std::move(standardInput)),
          fileSizeLimit(fileSizeLimit), fault(fault) {}
    std::vector<std::string> arguments;
    std::string standardInput;
    // Counted in bytes and applied to each file by itself, not to their sum; the rows that want no
    // limit pass -1.
    long long fileSizeLimit;
    // Null puts the row into the build without the shim, a name into the build with it.
    const char* fault;  // QUORBEX_FAULT for the shim
};

struct Outcome {
    Outcome(int exitStatus, std::string message, After picture, After blockList, After scratch,
            bool opensFiles = true)
        : exitStatus(exitStatus), message(std::move(message)), picture(picture), blockList(blockList),
          scratch(scratch), opensFiles(opensFiles) {}
    int exitStatus;
    std::string message;  // what follows the banner, "\n" as the program writes it
    After picture;
    After blockList;
    After scratch;
    // False in the two rows where an allocation fails before anything is opened; the shim's log
    // may then hold no fopen. It is looked at only for rows with a fault, since the others have no
    // log to search.
    bool opensFiles;  // as the shim sees it
};

struct FailureRow {
    const char* why;
    Setup setup;
    Request request;
    Outcome outcome;
};

const std::vector<FailureRow>& failureRows() {
    // Built at the first call, which comes from inside the test, so a failing EXPECT at the end of
    // the lambda is reported there, and once. EXPECT may stand in a function that returns a value;
    // ASSERT may not.
    static const std::vector<FailureRow> rows = [] {
        // 144 is the shortest length that has to be refused, one over the limit.
        const std::string longName(144, 'p');
        const std::size_t goodBlockListBytes = blockListOf(makeFixture(Input::Good), 3).size();
        // The expected files show the order of a run: the block list is complete before the
        // scratch file is written, and the scratch file before the picture is opened, so a failure
        // up to then leaves the old picture. The limit four bytes short of the picture hits the
        // picture alone: the scratch file is the picture without its first 8 bytes and fits with
        // four to spare.
        std::vector<FailureRow> table = {
            {"one name alone fails the argument test",
             {Input::Good, Before::Old, Before::Old, Before::Old},
             {{kDigitizerName}},
             {1, usageLines(), kOld, kOld, kOld}},
            {"a name over 143 characters is refused, not cut to another file's name",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, longName}},
             {1, "'" + longName + "' is too long.\n", kOld, kOld, kAbsent}},
            {"the digitizer file is not there",
             {Input::Missing, Before::Old, Before::Old, Before::None},
             {{"/y", "gone.dig", "pic"}},
             {1, "'gone.dig' is not available.\n", kOld, kOld, kAbsent}},
            {"both outputs exist and the answer is N after ignored keys",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{kDigitizerName, "pic"}, "x1\nN"},
             {1,
              "'pic.lbm' and 'pic.dbl' is already available in this disk.\n"
              "Would you like do over write?(y/n)N\n\nbreak!.\n",
              kOld, kOld, kAbsent}},
            {"input ends at the question: no, without an echo; switch d still asks about the .dbl",
             {Input::Good, Before::None, Before::Old, Before::None},
             {{"/d", kDigitizerName, "pic"}},
             {1, "'pic.dbl' is already available in this disk.\nWould you like do over write?(y/n)\nbreak!.\n",
              kAbsent, kOld, kAbsent}},
            {"the block list cannot be created",
             {Input::Good, Before::Old, Before::Directory, Before::None},
             {{"/y", kDigitizerName, "pic"}},
             {1, "Can not open 'pic.dbl'.\n", kOld, kDirectory, kAbsent}},
            {"no digitizer file: the block list was created first and stays empty",
             {Input::NotDigitizer, Before::Old, Before::Old, Before::Old},
             {{"/y", kDigitizerName, "pic"}},
             {1, "'in.dig' is not digitizer file.\n", kOld, kEmpty, kOld}},
            {"a colour conflict in the second of three blocks: its entry is the last",
             {Input::Conflict, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}},
             {1, "Color palette error.\n", kOld, entries(2), kAbsent}},
            {"the file ends inside the second block's pixels: its entry is the last",
             {Input::Truncated, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}},
             {1, "'in.dig' is truncated.\n", kOld, entries(2), kAbsent}},
            {"the scratch file cannot be created: the old picture is not touched",
             {Input::Good, Before::Old, Before::Old, Before::Directory},
             {{"/y", kDigitizerName, "pic"}},
             {1, "Can not open temporary file.\n", kOld, kWhole, kDirectory}},
            {"the picture cannot be created: the complete scratch file stays",
             {Input::Good, Before::Directory, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}},
             {1, "Can not open 'pic.lbm'.\n", kDirectory, kWhole, kWhole}},
            {"the disk fills while the block list is written",
             {Input::ManyLabels, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", 2000},
             {1, "Disk full.\n", kOld, cut(2000), kAbsent}},
            {"the disk fills while the scratch file is written: the old picture is not touched",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", 40000},
             {1, "Disk full.\n", kOld, kWhole, cut(40000)}},
            {"the disk fills at the picture's last buffered bytes",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", static_cast<long long>(kPictureBytes) - 4},
             {1, "Disk full.\n", cut(kPictureBytes - 4), kWhole, kWhole}},

            {"the Canvas cannot be allocated: nothing is opened",
             {Input::Good, Before::Old, Before::Old, Before::Old},
             {{kDigitizerName, "pic"}, "", -1, "canvas"},
             {1, "Not enough memory for quorbex.exe.\n", kOld, kOld, kOld, false}},
            {"the copy buffer cannot be allocated: nothing is opened",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{kDigitizerName, "pic"}, "", -1, "copy-buffer"},
             {1, "Not enough memory for quorbex.exe.\n", kOld, kOld, kAbsent, false}},
            {"reading the scratch file fails behind its first 4,096 bytes: those were copied",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-read"},
             {1, "Can not read temporary file.\n", cut(8 + 4096), kWhole, kWhole}},
            {"the scratch file comes back one byte short, as when another run emptied it: copied, then refused",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-short"},
             {1, "Can not read temporary file.\n", cut(kPictureBytes - 1), kWhole, kWhole}},
            {"the scratch file comes back one byte long, as when another run wrote more: the last piece is refused",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-long"},
             {1, "Can not read temporary file.\n", cut(8 + 17 * kOutputBufferBytes), kWhole, kWhole}},
            {"no lock on this file system, neither of the directory nor of the scratch file: it converts unguarded",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "no-locks"},
             {0, "", kWhole, kWhole, kAbsent}},
            {"only the scratch file's removal fails: 255, and all else as in a good run",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "remove"},
             {255, "", kWhole, kWhole, kWhole}},

            // One write that fails and later ones that work, or a close that fails
            // once the data went out (as NFS reports write errors): only a check of
            // that very call sees them. The first, a middle and the last write of each.
            {"the first of the block list's 3 writes fails once: nothing reached it",
             {Input::ManyLabels, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "dbl-write-1"},
             {1, "Disk full.\n", kOld, kEmpty, kAbsent}},
            {"the second of the block list's 3 writes fails once: the run stops behind the first",
             {Input::ManyLabels, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "dbl-write-2"},
             {1, "Disk full.\n", kOld, cut(kOutputBufferBytes), kAbsent}},
            {"the last of the block list's 3 writes, at its close, fails once",
             {Input::ManyLabels, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "dbl-write-3"},
             {1, "Disk full.\n", kOld, cut(2 * kOutputBufferBytes), kAbsent}},
            {"closing the block list fails after all of it went out",
             {Input::ManyLabels, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "dbl-close"},
             {1, "Disk full.\n", kOld, kWhole, kAbsent}},
            {"the first of the scratch file's 3 writes (in the BODY) fails once: the old picture is not touched",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-write-1"},
             {1, "Disk full.\n", kOld, kWhole, kDamaged}},
            {"the second of the scratch file's 3 writes (in the BODY) fails once, the third works",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-write-2"},
             {1, "Disk full.\n", kOld, kWhole, kDamaged}},
            {"the last of the scratch file's 3 writes, at its flush, fails once",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-write-3"},
             {1, "Disk full.\n", kOld, kWhole, cut(2 * kScratchBufferBytes)}},
            {"closing the scratch file fails at the end, after the picture came back whole from it",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "scratch-close"},
             {0, "", kWhole, kWhole, kAbsent}},
            {"the first of the picture's 18 writes (in the copy loop) fails once: nothing reached it",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "lbm-write-1"},
             {1, "Disk full.\n", kEmpty, kWhole, kWhole}},
            {"the 9th of the picture's 18 writes fails once: the run stops behind the 8th",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "lbm-write-9"},
             {1, "Disk full.\n", cut(8 * kOutputBufferBytes), kWhole, kWhole}},
            {"the last of the picture's 18 writes, at its flush, fails once",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "lbm-write-18"},
             {1, "Disk full.\n", cut(17 * kOutputBufferBytes), kWhole, kWhole}},
            {"closing the picture fails after all of it went out",
             {Input::Good, Before::Old, Before::Old, Before::None},
             {{"/y", kDigitizerName, "pic"}, "", -1, "lbm-close"},
             {1, "Disk full.\n", kWhole, kWhole, kWhole}},
        };
        // The limit must cut into the block list, and leave room for the good one.
        EXPECT_LT(2000u, blockListOf(makeFixture(Input::ManyLabels), 300).size());
        // A limit of 40,000 bytes must let the good block list through and stop the scratch file.
        // Of the latter, one full buffer of 32,768 bytes and 7,232 bytes of the second get in.
        EXPECT_LT(goodBlockListBytes, 40000u);
        EXPECT_LT(40000u, kScratchBytes);
        // The counts of writes in the rows above: each but the last fills a buffer.
        const std::size_t manyLabelsBytes = blockListOf(makeFixture(Input::ManyLabels), 300).size();
        // Three writes mean more than two full buffers and at most three: 8,192 < size <= 12,288.
        // Outside this range "dbl-write-3" would meet a write in the middle of the list, or none,
        // instead of the one at its close.
        EXPECT_LT(2 * kOutputBufferBytes, manyLabelsBytes);
        EXPECT_LE(manyLabelsBytes, 3 * kOutputBufferBytes);
        // The same rule for the scratch file: 65,536 < size <= 98,304 makes its third write the
        // last, the one left for the flush.
        EXPECT_LT(2 * kScratchBufferBytes, kScratchBytes);
        EXPECT_LE(kScratchBytes, 3 * kScratchBufferBytes);
        // Eighteen writes need 69,633 to 73,728 bytes. The lower bound also keeps the cuts after 8
        // and 17 buffers, 32,768 and 69,632 bytes, shorter than the whole picture, so that they
        // cannot pass for a complete one.
        EXPECT_LT(17 * kOutputBufferBytes, kPictureBytes);
        EXPECT_LE(kPictureBytes, 18 * kOutputBufferBytes);
        return table;
    }();
    return rows;
}

// --- Checking one row -----------------------------------------------------------

void prepare(const ScratchDirectory& dir, const char* name, Before before, const std::string& oldBytes) {
    if (before == Before::Old) dir.writeFile(name, oldBytes);
    if (before == Before::Directory) dir.makeDirectory(name);
}

void expectFile(const ScratchDirectory& dir, const char* name, After after, const std::string& oldBytes,
                const std::string& whole) {
    SCOPED_TRACE(std::string("file ") + name);
    std::error_code ignored;
    // With an error_code, status() reports a missing name as not_found instead of throwing, so an
    // absent file goes through the same switch as the others.
    std::filesystem::file_status status = std::filesystem::status(dir.pathOf(name), ignored);
    bool isFile = std::filesystem::is_regular_file(status);
    switch (after.state) {
    case State::Absent:
        EXPECT_FALSE(std::filesystem::exists(status)) << "must not be there";
        return;
    case State::Directory:
        EXPECT_TRUE(std::filesystem::is_directory(status)) << "must still be a directory";
        return;
    case State::Old:
        EXPECT_TRUE(isFile);
        EXPECT_EQ(dir.readFile(name), oldBytes) << "must be left alone";
        return;
    case State::Empty:
        // Asserted apart from the bytes, so that a file that is gone cannot pass for an empty one.
        EXPECT_TRUE(isFile);
        EXPECT_EQ(dir.readFile(name), "");
        return;
    case State::Whole:
    case State::Entries:  // the caller's whole list holds only those entries
        EXPECT_TRUE(isFile);
        EXPECT_EQ(describeDifference(dir.readFile(name), whole), "none");
        return;
    // After one lost write the later ones may still work, so the row does not say which bytes are
    // there. Only a file equal to the whole one is ruled out.
    case State::Damaged:
        EXPECT_TRUE(isFile);
        EXPECT_NE(describeDifference(dir.readFile(name), whole), "none") << "a write must be missing";
        return;
    case State::Cut:
        EXPECT_TRUE(isFile);
        EXPECT_EQ(describeDifference(dir.readFile(name), whole.substr(0, after.count)), "none");
        return;
    }
}

std::set<std::string> entriesOf(const ScratchDirectory& dir) {
    std::set<std::string> names;
    // Not recursive, and directories count as files do, so an output name held by a directory is
    // in the set under that name.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

#ifdef QUORBEX_FAULT_SHIM
constexpr bool kShimHere = true;
#else
constexpr bool kShimHere = false;
#endif

TEST(FailureTable, EveryFailureLeavesItsMessageAndItsFiles) {
    for (const FailureRow& row : failureRows()) {
        // Each row runs in exactly one of the two builds: with the shim those that name a fault,
        // without it those that do not.
        if ((row.request.fault != nullptr) != kShimHere) continue;
        SCOPED_TRACE(row.why);
        const Fixture fixture = makeFixture(row.setup.input);
        ScratchDirectory dir;
        ScratchDirectory logs;  // apart, so that the directory listing stays the run's own
        if (row.setup.input != Input::Missing) dir.writeFile(kDigitizerName, fixture.digitizer);
        prepare(dir, kPictureName, row.setup.picture, kOldPicture);
        prepare(dir, kBlockListName, row.setup.blockList, kOldBlockList);
        prepare(dir, kScratchName, row.setup.scratch, kOldScratch);

        RunRequest request;
        request.arguments = row.request.arguments;
        request.standardInput = row.request.standardInput;
        request.fileSizeLimit = row.request.fileSizeLimit;
        // A run that waits for ever, as for a lock it cannot get, fails its row.
        request.timeoutSeconds = 30;
#ifdef QUORBEX_FAULT_SHIM
        request.environment = faultEnvironment(QUORBEX_FAULT_SHIM, row.request.fault, logs.pathOf("fault.log"));
#endif
        RunResult result = runQuorbex(dir.path(), request);

        const std::string faultLog = logs.readFile("fault.log");
        // Searching backwards from position 0 can match only at the very start of the log. There
        // the shim says that it cannot bring the fault about; the row is then skipped with a
        // printed line, because its outcome would say nothing about the failure.
        if (faultLog.rfind("cannot-inject", 0) == 0) {
            std::printf("[  SKIPPED ROW ] %s: %s", row.why, faultLog.substr(0, faultLog.find('\n') + 1).c_str());
            continue;
        }
        if (row.request.fault != nullptr) {
            // The line end belongs to the search: without it "fault lbm-write-1" would also be
            // found in "fault lbm-write-18". The check itself matters most for rows such as
            // "scratch-close" and "no-locks", which expect the same as a good run and would pass
            // if nothing had been made to fail.
            EXPECT_NE(faultLog.find(std::string("fault ") + row.request.fault + "\n"), std::string::npos)
                << "the fault never fired:\n" << faultLog;
            if (!row.outcome.opensFiles) {
                EXPECT_EQ(faultLog.find("fopen"), std::string::npos) << "no file may be opened:\n" << faultLog;
            }
        }

        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.exitStatus, row.outcome.exitStatus);
        // All of standard error is compared, so a second message or a stray line fails the row.
        // Rows with an empty message allow the banner and nothing else.
        EXPECT_EQ(result.standardError, bannerText() + consoleText(row.outcome.message));

        if (row.setup.input != Input::Missing) {
            EXPECT_EQ(describeDifference(dir.readFile(kDigitizerName), fixture.digitizer), "none")
                << "the digitizer file must never change";
        }
        // Only Entries needs a shortened list. For Cut the complete list is handed over, and
        // expectFile() takes the first bytes of it.
        const std::string blockList = blockListOf(fixture, row.outcome.blockList.state == State::Entries
                                                               ? row.outcome.blockList.count
                                                               : fixture.entries.size());
        expectFile(dir, kPictureName, row.outcome.picture, kOldPicture, fixture.picture);
        expectFile(dir, kBlockListName, row.outcome.blockList, kOldBlockList, blockList);
        // The scratch file is the picture from byte 8 on. Hence a picture that breaks off after
        // one copied piece of 4,096 bytes is 8 + 4,096 = 4,104 bytes long.
        expectFile(dir, kScratchName, row.outcome.scratch, kOldScratch, fixture.picture.substr(8));

        std::set<std::string> expected;
        // For Missing, neither in.dig nor the gone.dig that the run asks for is in the set, so a
        // run that creates the file it looked for fails here.
        if (row.setup.input != Input::Missing) expected.insert(kDigitizerName);
        if (row.outcome.picture.state != State::Absent) expected.insert(kPictureName);
        if (row.outcome.blockList.state != State::Absent) expected.insert(kBlockListName);
        if (row.outcome.scratch.state != State::Absent) expected.insert(kScratchName);
        EXPECT_EQ(entriesOf(dir), expected) << "no other file may appear";
    }
}

}  // namespace
