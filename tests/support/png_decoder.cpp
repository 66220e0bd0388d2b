/*
 * Judges a PNG with two outside programs, both started through runQuorbex with another program in
 * its place. decodePng lets pngcheck speak first, then has Python print a header line with the
 * sizes of the parts behind it, and cuts the answer up by those sizes. A failure at any step comes
 * back as text in DecodedPng::failure, with the fields behind that step left unfilled.
 */
#include "png_decoder.h"

#include <cstdlib>
#include <sstream>

#include "machine_needs.h"
#include "quorbex_process.h"

namespace {

// One line "MODE WIDTH HEIGHT PALETTE_BYTES TEXT_BYTES", then the palette,
// the texts (a line each: keyword and text in UTF-8, in hexadecimal), the pixels.
const char kDecodeScript[] = R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
palette = bytes(image.getpalette()) if image.mode == "P" else b""
texts = b"".join(b"%s %s\n" % (k.encode().hex().encode(), str(v).encode().hex().encode()) for k, v in image.text.items())
out = sys.stdout.buffer
out.write(b"%s %d %d %d %d\n" % (image.mode.encode(), image.width, image.height, len(palette), len(texts)))
out.write(palette)
out.write(texts)
out.write(image.tobytes())
)";

// Two digits make a byte, so "4869" gives "Hi"; an odd last digit is dropped.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// pngcheck's complaint about the file, or "" when it has none.
std::string pngcheckComplaint(const std::string& path) {
    RunRequest request;
    request.program = {"pngcheck"};
    request.arguments = {"-q", path};
    RunResult result = runQuorbex("/", request);
    return result.exitStatus == 0 ? "" : "pngcheck: " + result.standardOutput + result.standardError;
}

RunResult runPython(const std::vector<std::string>& arguments) {
    RunRequest request;
    request.program = {kSystemPython};
    request.arguments = arguments;
    return runQuorbex("/", request);
}

}  // namespace

bool pngDecoderAvailable() {
    // The static keeps the first answer, so the two programs are looked for once in a test
    // process, however many tests ask.
    static const bool available = runPython({"-c", "import PIL.Image"}).exitStatus == 0 && programOnPath("pngcheck");
    return available;
}

DecodedPng decodePng(const std::string& path) {
    DecodedPng decoded;
    decoded.failure = pngcheckComplaint(path);
    if (!decoded.failure.empty()) return decoded;
    RunResult result = runPython({"-c", kDecodeScript, path});
    if (result.exitStatus != 0) {
        decoded.failure = "python3-pil could not decode " + path + ": " + result.standardError;
        return decoded;
    }
    const std::string& out = result.standardOutput;
    std::size_t lineEnd = out.find('\n');
    std::istringstream header(out.substr(0, lineEnd));
    std::size_t paletteBytes = 0;
    std::size_t textBytes = 0;
    header >> decoded.mode >> decoded.width >> decoded.height >> paletteBytes >> textBytes;
    // The sizes must fit before anything is sliced, or the iterators below would run past the end.
    // With the header "P 2 1 6 0", at least 6 bytes must follow the line: they become the palette,
    // and what is left, here 2 bytes, the pixels.
    if (!header || lineEnd == std::string::npos || out.size() < lineEnd + 1 + paletteBytes + textBytes) {
        decoded.failure = "python3-pil's answer is cut: " + out.substr(0, 80);
        return decoded;
    }
    auto at = out.begin() + static_cast<std::ptrdiff_t>(lineEnd + 1);
    decoded.palette.assign(at, at + static_cast<std::ptrdiff_t>(paletteBytes));
    std::istringstream texts(out.substr(lineEnd + 1 + paletteBytes, textBytes));
    for (std::string line; std::getline(texts, line);) {
        // Hexadecimal holds no space, so the first one parts keyword from text. An empty text
        // leaves nothing behind it and decodes to "".
        std::size_t space = line.find(' ');
        decoded.texts.push_back({fromHex(line.substr(0, space)), fromHex(line.substr(space + 1))});
    }
    decoded.pixels.assign(at + static_cast<std::ptrdiff_t>(paletteBytes + textBytes), out.end());
    return decoded;
}

bool writeOtherWritersPng(const std::string& path) {
    return runPython({"-c", "import sys\nfrom PIL import Image\nImage.new('P', (17, 5), 3).save(sys.argv[1])\n",
                      path})
               .exitStatus == 0;
}
