// quorbex-thumbnailer: a PNG of a digitizer file's picture, scaled to fit a
// square, for the previews of file managers. The picture is painted in
// memory by the converter's own reader, with --salvage what survived of a
// damaged file; nothing but OUTPUT is written, and that only whole.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "console.h"
#include "digitizer.h"
#include "help_and_version.h"
#include "input_file.h"
#include "picture.h"
#include "pixel_stream.h"
#include "pixels_output.h"
#include "png_file.h"
#include "run.h"
#include "run_state.h"
#include "salvage.h"
#include "temporary_file.h"
#include "thumbnail.h"
#include "trusted_path.h"

namespace {

// Boxes larger than the Canvas all give the Canvas's size.
constexpr std::uint32_t kLargestBox = 1000000;
// Far above any real file's blocks, and read in seconds where a sparse file
// could announce terabytes; a file manager waits for every preview.
constexpr std::uint64_t kLargestAnnouncedBytes = std::uint64_t{1} << 30;

constexpr char kSalvageOption[] = "--salvage";

struct CommandLine {
    bool valid = false;
    bool pixels = false;  // --pixels: standard input's whole picture on standard output, salvaged
    bool salvage = false;
    std::uint32_t box = 0;
    std::string input;
    std::string output;
};

void printUsage(std::FILE* out) { std::fputs("usage: quorbex-thumbnailer [--salvage] -s SIZE INPUT OUTPUT\n", out); }

void printHelp(std::FILE* out) {
    printUsage(out);
    std::fputs("Writes OUTPUT, a PNG of the digitizer file INPUT's picture scaled to fit\n"
               "SIZE x SIZE pixels, at most 320 x 224, for the previews of file managers.\n"
               "With --salvage, a file cut short, unreadable part-way or with a colour conflict\n"
               "shows what survived, the rest transparent, and its PNG says what was lost.\n"
               "quorbex-thumbnailer --pixels reads a digitizer file on standard input and writes\n"
               "its whole picture, salvaged as above, to standard output as an RGBA PAM image,\n"
               "for image viewers.\n",
               out);
}

// Decimal digits only, from 1 on; 0 when the word is no size.
std::uint32_t parseBox(const std::string& word) {
    if (word.empty()) return 0;
    std::uint32_t box = 0;
    for (char digit : word) {
        if (digit < '0' || digit > '9') return 0;
        box = box * 10 + static_cast<std::uint32_t>(digit - '0');
        if (box > kLargestBox) box = kLargestBox;
    }
    return box;
}

// -s SIZE or -sSIZE, then the two names; "--" ends the options.
CommandLine scanArguments(const std::vector<std::string>& arguments) {
    CommandLine commandLine;
    std::vector<std::string> names;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            names.push_back(argument);
        } else if (argument == kEndOfSwitches) {
            optionsEnded = true;
        } else if (argument == kPixelsOption) {
            commandLine.pixels = true;
        } else if (argument == kSalvageOption) {
            commandLine.salvage = true;
        } else if (argument.compare(0, 2, "-s") == 0) {
            if (argument.size() == 2 && ++i == arguments.size()) return commandLine;
            commandLine.box = parseBox(argument.size() == 2 ? arguments[i] : argument.substr(2));
            if (commandLine.box == 0) return commandLine;
        } else {
            return commandLine;
        }
    }
    if (commandLine.pixels ? commandLine.box != 0 || !names.empty() : commandLine.box == 0 || names.size() != 2) {
        return commandLine;
    }
    commandLine.input = commandLine.pixels ? kPainterInputName : names[0];
    if (!commandLine.pixels) commandLine.output = names[1];
    commandLine.valid = true;
    return commandLine;
}

// OUTPUT's directory, every link on the way followed only where no other
// user could have put it; name gets OUTPUT's last part. A refused link stops the run.
int openOutputDirectory(const std::string& output, std::string& name) {
    std::string refusedLink;
    // Only the names inside are used, so the directory need not be readable.
    int directory = openTrustedParent(output, O_PATH, name, refusedLink);
    if (directory < 0 && !refusedLink.empty()) {
        stopRun("'%s' is a link in a directory other users can change; name the directory it points to.\n",
                shownName(refusedLink).c_str());
    }
    return directory;
}

// The picture as quorbex paints it, every pixel opaque; what quorbex refuses stops the run.
const std::uint8_t* paintWholePicture(const std::string& input) {
    seedColorMap();
    readDigitizerFile(input);
    buildColorMap();
    static std::uint8_t picture[4 * kCanvasBytes];
    for (std::uint32_t i = 0; i < kCanvasBytes; ++i) {
        const Rgb& color = colorMap.entries[canvas->pixels[i]];
        picture[4 * i] = color.red;
        picture[4 * i + 1] = color.green;
        picture[4 * i + 2] = color.blue;
        picture[4 * i + 3] = 0xFF;
    }
    return picture;
}

// What survived of a damaged file, and its Warning line; a whole file comes
// out as quorbex paints it, with no line. Nothing to salvage stops the run.
const std::uint8_t* paintSalvagedPicture(const std::string& input, std::string& warning) {
    static SalvagedPicture salvaged;
    salvageDigitizerFile(input, salvaged);
    warning = salvaged.warning;
    return salvaged.rgba;
}

void writeThumbnail(const CommandLine& commandLine) {
    canvas = static_cast<Canvas*>(std::calloc(1, sizeof(Canvas)));
    if (canvas == nullptr) stopRun("Not enough memory for quorbex-thumbnailer.\n");
    // The reader closes it once it has read the file. --pixels reads the pipe
    // a viewer's plugin feeds, which ends the painter in time if it must.
    if (commandLine.pixels) {
        openDigitizerFile(commandLine.input);
    } else {
        openRegularInput(commandLine.input);
    }
    // The thumbnail is renamed over OUTPUT, which must not take the digitizer file with it.
    if (namesSameFile(commandLine.input, commandLine.output)) {
        stopRun("Can not open '%s'.\n", shownName(commandLine.output).c_str());
    }
    announcedBytesLimit = kLargestAnnouncedBytes;
    // A viewer shows what survived rather than an error.
    std::string warning;
    const std::uint8_t* picture = commandLine.salvage || commandLine.pixels
                                      ? paintSalvagedPicture(commandLine.input, warning)
                                      : paintWholePicture(commandLine.input);
    releaseMemory();
    if (commandLine.pixels) {
        writePixels(picture, warning);
        return;
    }
    ThumbnailSize size = fitThumbnail(commandLine.box);
    static std::uint8_t scaled[4 * kCanvasBytes];
    scaleByAreaAverage(picture, kCanvasWidth, kCanvasHeight, scaled, size.width, size.height);
    std::vector<PngText> texts;
    if (commandLine.salvage) {
        if (!warning.empty()) texts.push_back({kWarningKeyword, warning});
        texts.push_back({kSoftwareKeyword, "quorbex-thumbnailer " QUORBEX_VERSION});
    }

    std::string name;
    int directory = openOutputDirectory(commandLine.output, name);
    std::string failure = directory < 0 ? std::strerror(errno) : "";
    bool placed = directory >= 0 && placeRgbaPng(directory, name, scaled, size.width, size.height, texts, failure);
    if (directory >= 0) close(directory);
    if (!placed) stopRun("Can not write '%s': %s.\n", shownName(commandLine.output).c_str(), failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // As in quorbex: a desktop may start it without standard streams.
    guardStandardStreams();
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    removeTemporaryFileOnStop();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (findRequest(arguments)) {
    case Request::Help:
        printHelp(stdout);
        return finishStandardOutput();
    case Request::Version:
        std::fputs("quorbex-thumbnailer " QUORBEX_VERSION "\n", stdout);
        return finishStandardOutput();
    case Request::Work:
        break;
    }
    CommandLine commandLine = scanArguments(arguments);
    if (!commandLine.valid) {
        printUsage(stderr);
        return kExitFailure;
    }
    writeThumbnail(commandLine);
    return kExitSuccess;
}
