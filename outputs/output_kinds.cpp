/*
 * Ties each output's suffix to the check that decides whether such a file is whole, and finds
 * kinds by format or by file name. Lookups return pointers into one constant table, so callers
 * have nothing to free. A kind found by kindOfName can go straight to stemOf, which relies on the
 * name ending in that kind's suffix.
 */
#include "output_kinds.h"

#include <cstring>

#include "whole_outputs.h"

const OutputKind kOutputKinds[5] = {
    {".dbl", "p.dbl", "block list", "quorbex", nullptr, blockListIsWhole},
    {".lbm", "p.lbm", "picture", "quorbex", "ilbm", pictureIsWhole},
    {".png", "p.png", "PNG", "quorbex-batch", "png", pngIsWhole},
    {".salvaged.dbl", "salvaged.dbl", "salvaged block list", "quorbex-batch", nullptr, blockListIsWhole},
    {".salvaged.png", "salvaged.png", "salvaged picture", "quorbex-batch", nullptr, salvagedPngIsWhole},
};
// Bound by position: reordering the rows above changes what these names mean.
const OutputKind& kBlockListKind = kOutputKinds[0];
const OutputKind& kIlbmKind = kOutputKinds[1];
const OutputKind& kPngKind = kOutputKinds[2];
const OutputKind& kSalvagedBlockListKind = kOutputKinds[3];
const OutputKind& kSalvagedPngKind = kOutputKinds[4];

const OutputKind* kindOfFormat(const std::string& format) {
    for (const OutputKind& kind : kOutputKinds) {
        // Rows without a format are passed over first, since comparing a string with a null
        // pointer is undefined.
        if (kind.format != nullptr && format == kind.format) return &kind;
    }
    return nullptr;
}

// The longest suffix wins: "x.salvaged.png" is x's salvaged picture, not the PNG of "x.salvaged".
const OutputKind* kindOfName(const std::string& name) {
    const OutputKind* found = nullptr;
    for (const OutputKind& kind : kOutputKinds) {
        std::size_t length = std::strlen(kind.suffix);
        // The strict > demands at least one byte of stem, so ".png" matches nothing.
        if (name.size() > length && name.compare(name.size() - length, length, kind.suffix) == 0 &&
            (found == nullptr || length > std::strlen(found->suffix))) {
            found = &kind;
        }
    }
    return found;
}

std::string stemOf(const std::string& name, const OutputKind& kind) {
    return name.substr(0, name.size() - std::strlen(kind.suffix));
}

bool isWorkDirectoryName(const std::string& name) { return name.rfind(kWorkPrefix, 0) == 0; }

bool isIndexPageTemporaryName(const std::string& name) { return name.rfind(kIndexPageTemporaryPrefix, 0) == 0; }

std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Working from the right keeps the positions still to come valid: "1234567" becomes
    // "1234,567", then "1,234,567".
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}
