#include "output_kinds.h"

#include <cstring>

#include "whole_outputs.h"

const OutputKind kOutputKinds[3] = {
    {".dbl", "p.dbl", "block list", "quorbex", nullptr, blockListIsWhole},
    {".lbm", "p.lbm", "picture", "quorbex", "ilbm", pictureIsWhole},
    {".png", "p.png", "PNG", "quorbex-batch", "png", pngIsWhole},
};
const std::size_t kOutputKindCount = sizeof kOutputKinds / sizeof kOutputKinds[0];
const OutputKind& kBlockListKind = kOutputKinds[0];
const OutputKind& kIlbmKind = kOutputKinds[1];
const OutputKind& kPngKind = kOutputKinds[2];

const OutputKind* kindOfFormat(const std::string& format) {
    for (const OutputKind& kind : kOutputKinds) {
        if (kind.format != nullptr && format == kind.format) return &kind;
    }
    return nullptr;
}

const OutputKind* kindOfName(const std::string& name) {
    for (const OutputKind& kind : kOutputKinds) {
        std::size_t length = std::strlen(kind.suffix);
        if (name.size() > length && name.compare(name.size() - length, length, kind.suffix) == 0) return &kind;
    }
    return nullptr;
}

std::string stemOf(const std::string& name, const OutputKind& kind) {
    return name.substr(0, name.size() - std::strlen(kind.suffix));
}

bool isWorkDirectoryName(const std::string& name) { return name.rfind(kWorkPrefix, 0) == 0; }

std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}
