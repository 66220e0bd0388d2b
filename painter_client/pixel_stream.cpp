// The PAM stream between the painter and the viewer plugins (pixel_stream.h).
#include "pixel_stream.h"

namespace {

// Writer and reader share these pieces: headerOf joins them into a header, and readPixelStream
// demands the same pieces in the same order, so a change to one changes both sides of the stream.
// Other PAM headers, even valid ones with reordered fields, are refused.
constexpr char kMagic[] = "P7\n";
constexpr char kWarningKey[] = "# Warning ";
constexpr char kWidthKey[] = "WIDTH ";
// The leading newline ends the width's digits, so readSide stops there and readWord then insists
// on it.
constexpr char kHeightKey[] = "\nHEIGHT ";
constexpr char kRestOfHeader[] = "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
constexpr std::size_t kSamples = 4;

std::string headerOf(std::uint32_t width, std::uint32_t height, const std::string& warning) {
    std::string comment = warning.empty() ? "" : kWarningKey + warning + "\n";
    return kMagic + comment + kWidthKey + std::to_string(width) + kHeightKey + std::to_string(height) + kRestOfHeader;
}

// An empty line passes, which lets a picture without a warning through. A newline is refused
// because it would end the comment early. Bytes from 0x80 up fail whether char is signed
// (negative) or unsigned (above 0x7E).
bool isWarningLine(const std::string& text) {
    if (text.size() > kLongestPixelStreamWarning) return false;
    for (char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// The comment, if one stands at `at`; false for a comment that breaks the rule.
bool readWarning(const std::string& bytes, std::size_t& at, std::string& warning) {
    const std::string key(kWarningKey);
    warning.clear();
    // No comment is no error: at stays put for the WIDTH key.
    if (bytes.compare(at, key.size(), key) != 0) return true;
    const std::size_t start = at + key.size();
    // Looked for only as far as the longest line reaches.
    std::size_t length = bytes.substr(start, kLongestPixelStreamWarning + 1).find('\n');
    // An empty comment is refused, as headerOf leaves the comment out when there is no warning.
    if (length == std::string::npos || length == 0) return false;
    warning = bytes.substr(start, length);
    at = start + length + 1;
    return isWarningLine(warning);
}

// A decimal side from 1 to the largest at `at`, written as headerOf writes it
// (no sign, no leading zero); at moves behind it.
bool readSide(const std::string& bytes, std::size_t& at, std::uint32_t& side) {
    std::size_t start = at;
    side = 0;
    // Five digits at most keep side below 100000, so it cannot overflow, yet still show a number
    // that is too large: 40960 is read whole and refused, and 123456 stops at 12345, refused too.
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 5) {
        side = side * 10 + static_cast<std::uint32_t>(bytes[at] - '0');
        ++at;
    }
    return at > start && bytes[start] != '0' && side <= kLargestPixelStreamSide;
}

bool readWord(const std::string& bytes, std::size_t& at, const char* word) {
    std::string expected(word);
    if (bytes.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
}

}  // namespace

bool writePixelStream(std::FILE* out, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                      const std::string& warning) {
    if (!isWarningLine(warning)) return false;
    std::string header = headerOf(width, height, warning);
    std::size_t pixelBytes = std::size_t{width} * height * kSamples;
    // The flush comes before the last check because buffered bytes may fail only when they are
    // written out.
    return std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
           std::fwrite(rgba, 1, pixelBytes, out) == pixelBytes && std::fflush(out) == 0 && std::ferror(out) == 0;
}

std::size_t largestPixelStreamBytes() {
    const std::string longestWarning(kLongestPixelStreamWarning, ' ');
    // The largest side also has the most digits, so no accepted header is longer. The pixels alone
    // take 4096 x 4096 x 4 = 67108864 bytes.
    return headerOf(kLargestPixelStreamSide, kLargestPixelStreamSide, longestWarning).size() +
           std::size_t{kLargestPixelStreamSide} * kLargestPixelStreamSide * kSamples;
}

bool readPixelStream(const std::string& bytes, PixelPicture& picture) {
    std::size_t at = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string warning;
    // Each step starts where the one before left at, which never passes the end of bytes, so the
    // subtraction below cannot wrap.
    if (!readWord(bytes, at, kMagic) || !readWarning(bytes, at, warning) || !readWord(bytes, at, kWidthKey) ||
        !readSide(bytes, at, width) || !readWord(bytes, at, kHeightKey) ||
        !readSide(bytes, at, height) || !readWord(bytes, at, kRestOfHeader)) {
        return false;
    }
    std::size_t pixelBytes = std::size_t{width} * height * kSamples;
    if (bytes.size() - at != pixelBytes) return false;
    // Filled only after every check, so a refused stream leaves picture as it was.
    picture.width = width;
    picture.height = height;
    picture.warning = warning;
    picture.rgba.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return true;
}

bool hasTransparency(const PixelPicture& picture) {
    // Starts at the first pixel's alpha, byte 3, and steps by 4; an empty picture gives false.
    for (std::size_t i = kSamples - 1; i < picture.rgba.size(); i += kSamples) {
        if (picture.rgba[i] != 255) return true;
    }
    return false;
}
