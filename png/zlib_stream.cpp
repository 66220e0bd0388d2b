// Our own DEFLATE writer for the PNG library's image data.
//
// zlib stream
//   0     CMF 0x78: DEFLATE, 32 KiB window
//   1     FLG 0xDA: the most compression, and CMF * 256 + FLG a multiple of 31
//   2     DEFLATE blocks
//   end   Adler-32 of the data, big-endian
//
// DEFLATE block with its own Huffman codes; bits fill each byte from its
// lowest bit, a Huffman code goes in from its first bit, every other field
// from its lowest bit.
//   1     BFINAL: 1 on the last block
//   2     BTYPE 2
//   5     HLIT: literal/length codes - 257
//   5     HDIST: distance codes - 1
//   4     HCLEN: code length codes - 4
//   3 each  the code length code's lengths, in kCodeLengthOrder
//   ...   the literal/length and then the distance code lengths in the code
//         length code: 0-15 a length; 16 the last one 3-6 times (2 bits);
//         17 zero 3-10 times (3 bits); 18 zero 11-138 times (7 bits)
//   ...   literals 0-255, and matches: a length code 257-285 with its extra
//         bits, then a distance code 0-29 with its extra bits; 256 ends it
//
// The parse: every match of each position is found once (up to a depth of
// the hash chain), and the cheapest path from the first byte to the last,
// a literal or a match at each step, is found twice: roughly under costs
// of a fixed code, then under the codes the first path makes. The cheaper
// is written.
#include "zlib_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <libdeflate.h>

#include "png_format.h"

namespace {

constexpr int kWindow = 32768;
constexpr int kShortestMatch = 3;
constexpr int kLongestMatch = 258;
constexpr int kLiteralLengthCodes = 286;
constexpr int kDistanceCodes = 30;
constexpr int kCodeLengthCodes = 19;
constexpr int kEndOfBlock = 256;
constexpr int kFirstLengthCode = 257;
constexpr int kLongestCode = 15;
constexpr int kLongestCodeLengthCode = 7;
constexpr int kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistanceBase[kDistanceCodes] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int kDistanceExtraBits[kDistanceCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Positions looked at in a hash chain: deeper finds a little more and costs
// time on every byte (docs/benchmarks.md). Once a match is this long, a
// quarter of them: the rest seldom find a longer one.
constexpr int kChainDepth = 16;
constexpr int kLongEnough = 64;
// Input positions a block holds; the pictures the programs make fit in one,
// which saves a second header on a stream of a kilobyte or two.
constexpr std::size_t kBlockPositions = std::size_t{1} << 17;
// A run of one byte counts up to here: further is all the same to a match.
constexpr int kLongestRun = kLongestMatch + 1;
constexpr int kHashBits = 15;

struct CodeTables {
    std::uint8_t lengthCode[kLongestMatch + 1];  // by length, 0-28
    std::uint8_t nearDistanceCode[513];          // by distance up to 512
    std::uint8_t farDistanceCode[128];           // by (distance - 1) / 256 beyond
};

CodeTables makeCodeTables() {
    CodeTables tables{};
    for (int code = 0; code < 29; ++code) {
        int last = code == 28 ? kLongestMatch : std::min(kLongestMatch - 1, kLengthBase[code] + (1 << kLengthExtraBits[code]) - 1);
        for (int length = kLengthBase[code]; length <= last; ++length) tables.lengthCode[length] = static_cast<std::uint8_t>(code);
    }
    for (int code = 0; code < kDistanceCodes; ++code) {
        int last = kDistanceBase[code] + (1 << kDistanceExtraBits[code]) - 1;
        for (int distance = kDistanceBase[code]; distance <= last; ++distance) {
            if (distance <= 512) tables.nearDistanceCode[distance] = static_cast<std::uint8_t>(code);
            else tables.farDistanceCode[(distance - 1) >> 8] = static_cast<std::uint8_t>(code);
        }
    }
    return tables;
}

const CodeTables& codeTables() {
    static const CodeTables kTables = makeCodeTables();
    return kTables;
}

int lengthCode(int length) { return codeTables().lengthCode[length]; }

int distanceCode(int distance) {
    return distance <= 512 ? codeTables().nearDistanceCode[distance] : codeTables().farDistanceCode[(distance - 1) >> 8];
}

// One step of a parse: a match, or with length 0 the literal in value.
struct Step {
    std::uint16_t length;
    std::uint16_t value;  // the distance, or the literal
};

struct Frequencies {
    std::uint32_t literalLength[kLiteralLengthCodes] = {};
    std::uint32_t distance[kDistanceCodes] = {};
};

struct CodeLengths {
    std::uint8_t literalLength[kLiteralLengthCodes] = {};
    std::uint8_t distance[kDistanceCodes] = {};
};

class BitWriter {
public:
    explicit BitWriter(std::vector<unsigned char>& out) : out_(out) {}
    void put(std::uint32_t bits, int count) {
        pending_ |= static_cast<std::uint64_t>(bits) << count_;
        count_ += count;
        while (count_ >= 8) {
            out_.push_back(static_cast<unsigned char>(pending_));
            pending_ >>= 8;
            count_ -= 8;
        }
    }
    void finish() {
        if (count_ > 0) out_.push_back(static_cast<unsigned char>(pending_));
        pending_ = 0;
        count_ = 0;
    }

private:
    std::vector<unsigned char>& out_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

// Huffman code lengths of at most limit bits (0 for a symbol not used); a
// code too long is made again from halved counts, which flattens it.
void huffmanLengths(const std::uint32_t* counts, int symbols, int limit, std::uint8_t* lengths) {
    std::vector<std::uint64_t> weights(counts, counts + symbols);
    for (;;) {
        std::fill(lengths, lengths + symbols, 0);
        // Leaves and then the joined nodes; a node's children come before it.
        struct Node {
            std::uint64_t weight;
            int left;   // -1 for a leaf
            int right;  // the symbol of a leaf
        };
        std::vector<Node> nodes;
        using Entry = std::pair<std::uint64_t, int>;  // weight, node
        std::vector<Entry> heap;
        for (int symbol = 0; symbol < symbols; ++symbol) {
            if (weights[symbol] == 0) continue;
            nodes.push_back({weights[symbol], -1, symbol});
            heap.push_back({weights[symbol], static_cast<int>(nodes.size()) - 1});
        }
        if (nodes.size() == 1) lengths[nodes[0].right] = 1;
        if (nodes.size() <= 1) return;
        auto heavier = [](const Entry& a, const Entry& b) { return a.first > b.first || (a.first == b.first && a.second > b.second); };
        std::make_heap(heap.begin(), heap.end(), heavier);
        while (heap.size() > 1) {
            std::pop_heap(heap.begin(), heap.end(), heavier);
            Entry first = heap.back();
            heap.pop_back();
            std::pop_heap(heap.begin(), heap.end(), heavier);
            Entry second = heap.back();
            heap.pop_back();
            nodes.push_back({first.first + second.first, first.second, second.second});
            heap.push_back({first.first + second.first, static_cast<int>(nodes.size()) - 1});
            std::push_heap(heap.begin(), heap.end(), heavier);
        }
        std::vector<int> depth(nodes.size(), 0);
        int deepest = 0;
        for (std::size_t i = nodes.size(); i-- > 0;) {
            if (nodes[i].left >= 0) {
                depth[nodes[i].left] = depth[i] + 1;
                depth[nodes[i].right] = depth[i] + 1;
            } else {
                lengths[nodes[i].right] = static_cast<std::uint8_t>(depth[i]);
                deepest = std::max(deepest, depth[i]);
            }
        }
        if (deepest <= limit) return;
        for (std::uint64_t& weight : weights) weight = (weight + 1) / 2;
    }
}

// The canonical code of each symbol, its bits reversed so that it goes in
// first bit first through BitWriter.
void canonicalCodes(const std::uint8_t* lengths, int symbols, std::uint16_t* codes) {
    int perLength[kLongestCode + 1] = {};
    for (int symbol = 0; symbol < symbols; ++symbol) perLength[lengths[symbol]]++;
    perLength[0] = 0;
    int next[kLongestCode + 1] = {};
    for (int bits = 1, code = 0; bits <= kLongestCode; ++bits) {
        code = (code + perLength[bits - 1]) << 1;
        next[bits] = code;
    }
    for (int symbol = 0; symbol < symbols; ++symbol) {
        int length = lengths[symbol];
        int code = length == 0 ? 0 : next[length]++;
        int reversed = 0;
        for (int bit = 0; bit < length; ++bit) reversed |= ((code >> bit) & 1) << (length - 1 - bit);
        codes[symbol] = static_cast<std::uint16_t>(reversed);
    }
}

int commonLength(const std::uint8_t* a, const std::uint8_t* b, int limit) {
    int length = 0;
#if defined(__SSE2__)
    while (length + 16 <= limit) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + length));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + length));
        unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) & 0xFFFF;
        if (differ != 0) return length + __builtin_ctz(differ);  // most candidates differ early: no byte loop
        length += 16;
    }
#endif
    while (length + 8 <= limit) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + length, 8);
        std::memcpy(&y, b + length, 8);
        if (x != y) break;
        length += 8;
    }
    while (length < limit && a[length] == b[length]) ++length;
    return length;
}

// The matches of each position of a block, longer and longer, at the
// nearest distance found for each length.
struct Match {
    std::uint16_t length;
    std::uint16_t distance;
};

struct BlockMatches {
    std::vector<std::uint32_t> first;  // by position in the block, and one more
    std::vector<Match> matches;
};

// Hash chains over every position so far: the newest position of each key,
// and for each position the one before it with its key, within the window.
struct MatchFinder {
    std::vector<std::int32_t> newest = std::vector<std::int32_t>(std::size_t{1} << kHashBits, -1);
    std::vector<std::int32_t> older = std::vector<std::int32_t>(kWindow, -1);
};

// The key holds the run of the first byte: a match longer than a run can
// start only where the same byte runs exactly as long, so a long run's
// chain is not crowded by the positions inside it.
std::uint32_t hashKey(const std::uint8_t* at, int run) {
    std::uint32_t value = (at[0] | at[1] << 8 | at[2] << 16) ^ static_cast<std::uint32_t>(run) * 0x9E3779B1u;
    return (value * 2654435761u) >> (32 - kHashBits);
}

void findMatches(const std::vector<std::uint8_t>& data, std::size_t start, std::size_t end, MatchFinder& finder,
                 BlockMatches& found) {
    const std::uint8_t* in = data.data();
    const std::size_t size = data.size();
    // Each position's run of its byte, counted to kLongestRun.
    std::size_t runsEnd = std::min(size, end + kLongestRun);
    std::vector<std::uint16_t> runs(runsEnd - start);
    for (std::size_t i = runsEnd; i-- > start;) {
        bool goesOn = i + 1 < runsEnd && in[i + 1] == in[i];
        runs[i - start] = static_cast<std::uint16_t>(goesOn ? std::min(runs[i + 1 - start] + 1, kLongestRun) : 1);
    }
    found.first.assign(end - start + 1, 0);
    found.matches.clear();
    found.matches.reserve(2 * (end - start));
    // Inside a match of the longest length the next positions are only
    // entered in the chains: searching there would find it again, shorter.
    std::size_t searchFrom = start;
    for (std::size_t i = start; i < end; ++i) {
        found.first[i - start] = static_cast<std::uint32_t>(found.matches.size());
        if (size - i < kShortestMatch) continue;
        int run = runs[i - start];
        std::uint32_t key = hashKey(in + i, run);
        if (i >= searchFrom) {
            int limit = static_cast<int>(std::min<std::size_t>(kLongestMatch, size - i));
            int best = kShortestMatch - 1;
            if (i > 0 && run >= kShortestMatch && in[i - 1] == in[i]) {
                best = std::min(run, limit);
                found.matches.push_back({static_cast<std::uint16_t>(best), 1});
            }
            int depth = 0;
            for (std::int32_t candidate = finder.newest[key];
                 best < limit && candidate >= 0 && i - candidate <= kWindow && depth < (best >= kLongEnough ? kChainDepth / 4 : kChainDepth);
                 candidate = finder.older[candidate & (kWindow - 1)], ++depth) {
                if (in[candidate + best] != in[i + best]) continue;
                int length = commonLength(in + candidate, in + i, limit);
                if (length > best) {
                    best = length;
                    found.matches.push_back({static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(i - candidate)});
                }
            }
            if (best >= kLongestMatch) searchFrom = i + best;
        }
        finder.older[i & (kWindow - 1)] = finder.newest[key];
        finder.newest[key] = static_cast<std::int32_t>(i);
    }
    found.first[end - start] = static_cast<std::uint32_t>(found.matches.size());
}

// What each step costs in bits under some code lengths; a symbol the code
// leaves out costs a little more than the longest that it holds.
struct Costs {
    std::int32_t literal[256];
    std::int32_t length[kLongestMatch + 1];
    std::int32_t distanceCode[kDistanceCodes];
};

Costs costsOf(const CodeLengths& code) {
    Costs costs{};
    auto bits = [](std::uint8_t length) { return length != 0 ? length : kLongestCode - 2; };
    for (int literal = 0; literal < 256; ++literal) costs.literal[literal] = bits(code.literalLength[literal]);
    for (int length = kShortestMatch; length <= kLongestMatch; ++length) {
        int lc = lengthCode(length);
        costs.length[length] = bits(code.literalLength[kFirstLengthCode + lc]) + kLengthExtraBits[lc];
    }
    for (int dc = 0; dc < kDistanceCodes; ++dc) costs.distanceCode[dc] = bits(code.distance[dc]) + kDistanceExtraBits[dc];
    return costs;
}

// The positions shortest to longest bytes on, each reached by a match of
// that length at a cost of from plus its length code's, where that is
// cheaper than the way known so far. A step holds the distance above 9 bits
// of length.
void offerLengths(std::int32_t from, std::uint32_t distance, int shortest, int longest, const std::int32_t* lengthCosts,
                  std::int32_t* reach, std::uint32_t* step) {
    int length = shortest;
    const std::uint32_t tag = distance << 9;
#if defined(__SSE2__)
    const __m128i base = _mm_set1_epi32(from);
    const __m128i tags = _mm_set1_epi32(static_cast<int>(tag));
    __m128i lengths = _mm_add_epi32(_mm_set1_epi32(length), _mm_set_epi32(3, 2, 1, 0));
    for (; length + 3 <= longest; length += 4) {
        __m128i cost = _mm_add_epi32(base, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengthCosts + length)));
        __m128i known = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reach + length));
        __m128i cheaper = _mm_cmpgt_epi32(known, cost);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(reach + length),
                         _mm_or_si128(_mm_and_si128(cheaper, cost), _mm_andnot_si128(cheaper, known)));
        __m128i knownStep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step + length));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(step + length),
                         _mm_or_si128(_mm_and_si128(cheaper, _mm_or_si128(tags, lengths)), _mm_andnot_si128(cheaper, knownStep)));
        lengths = _mm_add_epi32(lengths, _mm_set1_epi32(4));
    }
#endif
    for (; length <= longest; ++length) {
        std::int32_t cost = from + lengthCosts[length];
        if (cost < reach[length]) {
            reach[length] = cost;
            step[length] = tag | static_cast<std::uint32_t>(length);
        }
    }
}

// The cheapest steps through the block's bytes under these costs; with
// roughly, a little dearer and much faster where matches run on.
std::vector<Step> cheapestParse(const std::uint8_t* block, std::size_t count, const BlockMatches& found, const Costs& costs,
                                bool roughly) {
    std::vector<std::int32_t> reach(count + 1, std::numeric_limits<std::int32_t>::max());
    std::vector<std::uint32_t> step(count + 1, 0);  // how each position is best reached; 0 a literal
    reach[0] = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t here = reach[i];
        std::int32_t literal = here + costs.literal[block[i]];
        if (literal < reach[i + 1]) {
            reach[i + 1] = literal;
            step[i + 1] = 0;
        }
        int done = kShortestMatch - 1;
        // Roughly, a match that only goes on from the position before,
        // reached no cheaper than that one, is left to it: one byte longer
        // from there ends in the same places for about the same.
        const Match* before = i > 0 && found.first[i] > found.first[i - 1] ? &found.matches[found.first[i] - 1] : nullptr;
        bool dominated = roughly && before != nullptr && here >= reach[i - 1];
        for (std::uint32_t m = found.first[i]; m < found.first[i + 1]; ++m) {
            int longest = static_cast<int>(std::min<std::size_t>(found.matches[m].length, count - i));
            int distance = found.matches[m].distance;
            if (longest <= done) continue;
            if (dominated && before->distance == distance && before->length > found.matches[m].length) continue;
            offerLengths(here + costs.distanceCode[distanceCode(distance)], static_cast<std::uint32_t>(distance), done + 1,
                         longest, costs.length, reach.data() + i, step.data() + i);
            done = longest;
        }
    }
    std::vector<Step> steps;
    for (std::size_t i = count; i > 0;) {
        std::uint32_t how = step[i];
        if (how == 0) {
            steps.push_back({0, block[i - 1]});
            i -= 1;
        } else {
            steps.push_back({static_cast<std::uint16_t>(how & 511), static_cast<std::uint16_t>(how >> 9)});
            i -= how & 511;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

Frequencies frequenciesOf(const std::vector<Step>& steps) {
    Frequencies counts;
    for (const Step& s : steps) {
        if (s.length == 0) {
            counts.literalLength[s.value]++;
        } else {
            counts.literalLength[kFirstLengthCode + lengthCode(s.length)]++;
            counts.distance[distanceCode(s.value)]++;
        }
    }
    counts.literalLength[kEndOfBlock]++;
    return counts;
}

// Every decoder takes a code of two or more symbols; one that a block
// leaves (nearly) empty gets the first unused ones.
void useTwoAtLeast(std::uint32_t* counts, int symbols) {
    int used = static_cast<int>(std::count_if(counts, counts + symbols, [](std::uint32_t c) { return c != 0; }));
    for (int symbol = 0; used < 2; ++symbol) {
        if (counts[symbol] == 0) {
            counts[symbol] = 1;
            ++used;
        }
    }
}

CodeLengths codeFor(Frequencies counts) {
    useTwoAtLeast(counts.literalLength, kLiteralLengthCodes);
    useTwoAtLeast(counts.distance, kDistanceCodes);
    CodeLengths code;
    huffmanLengths(counts.literalLength, kLiteralLengthCodes, kLongestCode, code.literalLength);
    huffmanLengths(counts.distance, kDistanceCodes, kLongestCode, code.distance);
    return code;
}

// The bits of the symbols, the header left out.
std::uint64_t bitsOf(const Frequencies& counts, const CodeLengths& code) {
    std::uint64_t bits = 0;
    for (int symbol = 0; symbol < kLiteralLengthCodes; ++symbol) {
        int extra = symbol >= kFirstLengthCode ? kLengthExtraBits[symbol - kFirstLengthCode] : 0;
        bits += std::uint64_t{counts.literalLength[symbol]} * (code.literalLength[symbol] + extra);
    }
    for (int dc = 0; dc < kDistanceCodes; ++dc) bits += std::uint64_t{counts.distance[dc]} * (code.distance[dc] + kDistanceExtraBits[dc]);
    return bits;
}

struct CodeLengthSymbol {
    std::uint8_t symbol;  // 0-18
    std::uint8_t extra;   // the repeat count's extra bits
};

// The literal/length and distance code lengths, run-length coded.
std::vector<CodeLengthSymbol> codeLengthSymbols(const std::vector<std::uint8_t>& lengths) {
    std::vector<CodeLengthSymbol> out;
    for (std::size_t i = 0; i < lengths.size();) {
        std::size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i]) ++run;
        std::size_t left = run;
        if (lengths[i] == 0) {
            for (; left >= 11; left -= std::min<std::size_t>(left, 138)) {
                out.push_back({18, static_cast<std::uint8_t>(std::min<std::size_t>(left, 138) - 11)});
            }
            if (left >= 3) {
                out.push_back({17, static_cast<std::uint8_t>(left - 3)});
                left = 0;
            }
        } else {
            out.push_back({lengths[i], 0});
            for (--left; left >= 3; left -= std::min<std::size_t>(left, 6)) {
                out.push_back({16, static_cast<std::uint8_t>(std::min<std::size_t>(left, 6) - 3)});
            }
        }
        for (; left > 0; --left) out.push_back({lengths[i], 0});
        i += run;
    }
    return out;
}

void writeBlock(BitWriter& bits, const std::vector<Step>& steps, bool last) {
    CodeLengths code = codeFor(frequenciesOf(steps));
    int literalLengthCount = kLiteralLengthCodes;
    while (literalLengthCount > kFirstLengthCode && code.literalLength[literalLengthCount - 1] == 0) --literalLengthCount;
    int distanceCount = kDistanceCodes;
    while (distanceCount > 1 && code.distance[distanceCount - 1] == 0) --distanceCount;
    std::vector<std::uint8_t> lengths(code.literalLength, code.literalLength + literalLengthCount);
    lengths.insert(lengths.end(), code.distance, code.distance + distanceCount);
    std::vector<CodeLengthSymbol> header = codeLengthSymbols(lengths);
    std::uint32_t headerCounts[kCodeLengthCodes] = {};
    for (const CodeLengthSymbol& s : header) headerCounts[s.symbol]++;
    useTwoAtLeast(headerCounts, kCodeLengthCodes);
    std::uint8_t headerLengths[kCodeLengthCodes];
    huffmanLengths(headerCounts, kCodeLengthCodes, kLongestCodeLengthCode, headerLengths);
    int headerCount = kCodeLengthCodes;
    while (headerCount > 4 && headerLengths[kCodeLengthOrder[headerCount - 1]] == 0) --headerCount;

    std::uint16_t literalLengthCodes[kLiteralLengthCodes];
    std::uint16_t distanceCodes[kDistanceCodes];
    std::uint16_t headerCodes[kCodeLengthCodes];
    canonicalCodes(code.literalLength, kLiteralLengthCodes, literalLengthCodes);
    canonicalCodes(code.distance, kDistanceCodes, distanceCodes);
    canonicalCodes(headerLengths, kCodeLengthCodes, headerCodes);

    bits.put(last ? 1 : 0, 1);                                                 // BFINAL
    bits.put(2, 2);                                                            // BTYPE
    bits.put(static_cast<std::uint32_t>(literalLengthCount - kFirstLengthCode), 5);  // HLIT
    bits.put(static_cast<std::uint32_t>(distanceCount - 1), 5);                // HDIST
    bits.put(static_cast<std::uint32_t>(headerCount - 4), 4);                  // HCLEN
    for (int i = 0; i < headerCount; ++i) bits.put(headerLengths[kCodeLengthOrder[i]], 3);
    static const int kRepeatBits[3] = {2, 3, 7};  // of 16, 17, 18
    for (const CodeLengthSymbol& s : header) {
        bits.put(headerCodes[s.symbol], headerLengths[s.symbol]);
        if (s.symbol >= 16) bits.put(s.extra, kRepeatBits[s.symbol - 16]);
    }
    for (const Step& s : steps) {
        if (s.length == 0) {
            bits.put(literalLengthCodes[s.value], code.literalLength[s.value]);
            continue;
        }
        int lc = lengthCode(s.length);
        bits.put(literalLengthCodes[kFirstLengthCode + lc], code.literalLength[kFirstLengthCode + lc]);
        bits.put(static_cast<std::uint32_t>(s.length - kLengthBase[lc]), kLengthExtraBits[lc]);
        int dc = distanceCode(s.value);
        bits.put(distanceCodes[dc], code.distance[dc]);
        bits.put(static_cast<std::uint32_t>(s.value - kDistanceBase[dc]), kDistanceExtraBits[dc]);
    }
    bits.put(literalLengthCodes[kEndOfBlock], code.literalLength[kEndOfBlock]);
}

// The parse of one block that costs fewest bits: first roughly under costs
// near those of the fixed code, then under the code that parse makes; the
// first only has to find the codes.
std::vector<Step> bestParse(const std::uint8_t* block, std::size_t count, const BlockMatches& found) {
    CodeLengths guess;
    std::fill(guess.literalLength, guess.literalLength + kLiteralLengthCodes, 8);
    std::fill(guess.literalLength + kFirstLengthCode, guess.literalLength + kLiteralLengthCodes, 7);
    std::fill(guess.distance, guess.distance + kDistanceCodes, 5);
    std::vector<Step> best = cheapestParse(block, count, found, costsOf(guess), true);
    Frequencies counts = frequenciesOf(best);
    CodeLengths code = codeFor(counts);
    std::vector<Step> second = cheapestParse(block, count, found, costsOf(code), false);
    Frequencies secondCounts = frequenciesOf(second);
    if (bitsOf(secondCounts, codeFor(secondCounts)) < bitsOf(counts, code)) best = std::move(second);
    return best;
}

}  // namespace

std::vector<unsigned char> zlibCheapestParse(const std::vector<std::uint8_t>& data) {
    std::vector<unsigned char> stream = {0x78, 0xDA};
    BitWriter bits(stream);
    MatchFinder finder;
    BlockMatches found;
    std::size_t start = 0;
    do {
        std::size_t end = std::min(data.size(), start + kBlockPositions);
        findMatches(data, start, end, finder, found);
        writeBlock(bits, bestParse(data.data() + start, end - start, found), end == data.size());
        start = end;
    } while (start < data.size());
    bits.finish();
    writePngBE32(stream, libdeflate_adler32(1, data.data(), data.size()));
    return stream;
}
