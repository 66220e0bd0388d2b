// Reads back a picture that quorbex wrote (its layout: ilbm_layout.h). Any
// other ILBM, however valid, is refused: only this one layout is known to
// hold the converter's indices unchanged.
#include <cstring>

#include "ilbm_layout.h"
#include "picture.h"

bool decodePicture(const std::uint8_t* bytes, std::size_t size, Canvas& pixels, ColorMap& colors) {
    if (size != kPictureLength) return false;
    if (std::memcmp(bytes, kPictureHead.bytes.data(), kColorEntriesOffset) != 0) return false;
    if (std::memcmp(bytes + kBodyHeaderOffset, kBodyHeader.bytes.data(), kChunkHeaderLength) != 0) return false;

    const std::uint8_t* entry = bytes + kColorEntriesOffset;
    for (Rgb& color : colors.entries) {
        color = Rgb{entry[0], entry[1], entry[2]};
        entry += 3;
    }
    std::uint8_t planeRows[kPlaneCount][kPlaneRowBytes];
    for (int row = 0; row < kCanvasHeight; ++row) {
        std::memcpy(planeRows, bytes + kPlanesOffset + row * sizeof planeRows, sizeof planeRows);
        unpackPlanes(planeRows, pixels.pixels + row * kCanvasWidth);
    }
    return true;
}
