// Encodes through libpng, whose errors jump back to a setjmp. The jump
// crosses only libpng's own frames and appendBytes, which hold no C++ object,
// and lands in encodeGuarded, whose arguments it leaves as they were.
#include "png_encoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

namespace {

constexpr std::size_t kFirstCapacity = 64 * 1024;

// Cuts text to 159 characters and a terminator. Text goes in as an argument, so a percent sign in
// it is not taken as a format.
void keepFailure(EncodedPng& encoded, const char* text) {
    std::snprintf(encoded.failure, sizeof encoded.failure, "%s", text);
}

// libpng requires that its error handler never return. The words are copied before the jump, and
// encodeGuarded then returns false.
[[noreturn]] void onPngError(png_structp png, png_const_charp text) {
    keepFailure(*static_cast<EncodedPng*>(png_get_error_ptr(png)), text);
    png_longjmp(png, 1);
}

// Nothing libpng warns about may reach the console of a program that says one line.
void onPngWarning(png_structp, png_const_charp) {}

void appendBytes(png_structp png, png_bytep data, std::size_t length) {
    EncodedPng& encoded = *static_cast<EncodedPng*>(png_get_io_ptr(png));
    // Since size never exceeds capacity, this subtraction cannot wrap, as size + length could.
    if (length > encoded.capacity - encoded.size) {
        // Doubling needs a start above zero. With 65536 held, 65000 used and 1000 to add, only 536
        // are free, so capacity becomes 131072.
        std::size_t capacity = encoded.capacity < kFirstCapacity ? kFirstCapacity : encoded.capacity;
        while (capacity - encoded.size < length) capacity *= 2;
        // Kept apart from encoded.bytes, because a failed realloc leaves the old block allocated
        // and encodePng still has to free it.
        void* grown = std::realloc(encoded.bytes, capacity);
        if (grown == nullptr) png_error(png, "Out of memory");
        encoded.bytes = static_cast<unsigned char*>(grown);
        encoded.capacity = capacity;
    }
    std::memcpy(encoded.bytes + encoded.size, data, length);
    encoded.size += length;
}

// Given no flush function, libpng would use its own, which takes the io pointer for a FILE.
void flushNothing(png_structp) {}

// Every libpng call that may fail, behind the one setjmp.
bool encodeGuarded(png_structp png, png_infop info, const PngImage& image, const png_color* palette) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    int colorType = image.palette != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
    png_set_IHDR(png, info, image.width, image.height, 8, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Has to come before png_write_info, which writes the palette chunk out.
    if (image.palette != nullptr) png_set_PLTE(png, info, palette, kRegisterCount);
    png_write_info(png, info);
    std::size_t rowBytes = std::size_t{image.width} * (image.palette != nullptr ? 1 : 3);
    for (std::uint32_t row = 0; row < image.height; ++row) png_write_row(png, image.pixels + row * rowBytes);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

bool encodePng(const PngImage& image, EncodedPng& encoded) {
    encoded = EncodedPng{};
    png_color palette[kRegisterCount] = {};
    if (image.palette != nullptr) {
        for (int i = 0; i < kRegisterCount; ++i) {
            const Rgb& entry = image.palette->entries[i];
            palette[i] = png_color{entry.red, entry.green, entry.blue};
        }
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &encoded, onPngError, onPngWarning);
    // A null png leaves info null too, so the one check below covers both failures.
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        keepFailure(encoded, "Out of memory");
        return false;
    }
    png_set_write_fn(png, &encoded, appendBytes, flushNothing);
    bool written = encodeGuarded(png, info, image, palette);
    png_destroy_write_struct(&png, &info);
    // Drops a half-made PNG but leaves failure alone for the caller to read.
    if (!written) releaseEncodedPng(encoded);
    return written;
}

void releaseEncodedPng(EncodedPng& encoded) {
    std::free(encoded.bytes);
    encoded.bytes = nullptr;
    encoded.size = 0;
    encoded.capacity = 0;
}
