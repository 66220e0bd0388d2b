// The block list read back, as block_list.cpp writes it: "#N", then N
// entries of a numbers line and a label line, every line ending in CR LF.
// Each number has one to five digits and is at most 65,535. A label is 16
// bytes, where CR LF stands for a line feed of the label and a line feed
// never stands alone; a lone CR is a label byte.
#include "digitizer.h"

namespace {

constexpr std::uint32_t kLargestNumber = 0xFFFF;
constexpr int kLongestNumberDigits = 5;

struct TextReader {
    const std::string& text;
    std::size_t at = 0;

    bool take(char c) {
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool lineEnd() { return take('\r') && take('\n'); }
    bool number(std::uint32_t& value) {
        std::size_t start = at;
        value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - start == kLongestNumberDigits) return false;
            value = value * 10 + static_cast<std::uint32_t>(text[at++] - '0');
        }
        return at > start && value <= kLargestNumber;
    }
    bool number() {
        std::uint32_t ignored;
        return number(ignored);
    }
    bool numbersLine() {
        return take('@') && number() && take(':') && number() && take('(') && number() && take(':') && number() &&
               take(')') && number() && take(':') && number() && lineEnd();
    }
    bool labelLine(std::string& label) {
        label.clear();
        while (label.size() < static_cast<std::size_t>(kLabelBytes)) {
            if (at >= text.size() || text[at] == '\n') return false;
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
                label += '\n';
                at += 2;
            } else {
                label += text[at++];
            }
        }
        return lineEnd();
    }
};

}  // namespace

BlockListText readBlockListText(const std::string& text, std::size_t labelsWanted) {
    BlockListText list;
    TextReader reader{text};
    if (!reader.take('#') || !reader.number(list.blockCount) || !reader.lineEnd()) return BlockListText{};
    list.counted = true;
    std::string label;
    while (list.entries < list.blockCount && reader.numbersLine() && reader.labelLine(label)) {
        ++list.entries;
        if (list.labels.size() < labelsWanted) list.labels.push_back(label);
    }
    list.whole = list.entries == list.blockCount && reader.at == text.size();
    return list;
}
