/*
 * Decodes PNG files by running Python scripts through runQuorbex, with the interpreter in the
 * place of the program under test. The script answers on standard output with one text line that
 * gives the sizes, followed by raw bytes, and decodePng cuts that answer apart. Failures come back
 * as text in the result and do not fail the test here.
 */
#include "png_decoder.h"

#include <cstdlib>
#include <sstream>

#include "quorbex_process.h"

namespace {

// One line "MODE WIDTH HEIGHT PALETTE_BYTES", then the palette, then the pixels.
const char kDecodeScript[] = R"(
import sys
from PIL import Image
image = Image.open(sys.argv[1])
image.load()
palette = bytes(image.getpalette()) if image.mode == "P" else b""
out = sys.stdout.buffer
out.write(b"%s %d %d %d\n" % (image.mode.encode(), image.width, image.height, len(palette)))
out.write(palette)
out.write(image.tobytes())
)";

RunResult runPython(const std::vector<std::string>& arguments) {
    RunRequest request;
    request.program = {kSystemPython};
    request.arguments = arguments;
    // The run starts in "/", so a relative picture path would be looked up from there.
    return runQuorbex("/", request);
}

}  // namespace

bool pngDecoderAvailable() {
    // Static, so the interpreter is started for this question once in a test process.
    static const bool available = runPython({"-c", "import PIL.Image"}).exitStatus == 0;
    return available;
}

DecodedPng decodePng(const std::string& path) {
    DecodedPng decoded;
    RunResult result = runPython({"-c", kDecodeScript, path});
    if (result.exitStatus != 0) {
        decoded.failure = "python3-pil could not decode " + path + ": " + result.standardError;
        return decoded;
    }
    const std::string& out = result.standardOutput;
    std::size_t lineEnd = out.find('\n');
    std::istringstream header(out.substr(0, lineEnd));
    std::size_t paletteBytes = 0;
    header >> decoded.mode >> decoded.width >> decoded.height >> paletteBytes;
    // Without a newline lineEnd is npos and lineEnd + 1 wraps to 0, so npos is tested before the
    // size.
    if (!header || lineEnd == std::string::npos || out.size() < lineEnd + 1 + paletteBytes) {
        decoded.failure = "python3-pil's answer is cut: " + out.substr(0, 80);
        return decoded;
    }
    auto at = out.begin() + static_cast<std::ptrdiff_t>(lineEnd + 1);
    decoded.palette.assign(at, at + static_cast<std::ptrdiff_t>(paletteBytes));
    // The pixels are all that follows the palette; their number is not compared with width and
    // height.
    decoded.pixels.assign(at + static_cast<std::ptrdiff_t>(paletteBytes), out.end());
    return decoded;
}

bool writeOtherWritersPng(const std::string& path) {
    return runPython({"-c", "import sys\nfrom PIL import Image\nImage.new('P', (17, 5), 3).save(sys.argv[1])\n",
                      path})
               .exitStatus == 0;
}
