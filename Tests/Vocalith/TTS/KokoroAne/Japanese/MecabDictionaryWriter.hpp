/*
 * Serialises hand-built dictionaries into byte vectors, with every multi-byte value copied in host
 * byte order. lexiconBytes groups Words by key, writes a 16-byte record per token and a block of
 * NUL-terminated features, and encodes the keys with DoubleArrayBuilder behind a 72-byte header.
 * charBytes writes the category names and one 32-bit word per scalar below U+FFFF, each packed by
 * charInfoWord. matrixBytes writes the connection costs, and writeBytes stores any of these files
 * on disk.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"

// Writes small dictionaries in the compiled layout the Japanese reader expects, so that tests need no
// downloaded data and can damage any field on purpose.
namespace japanese_test {

using Bytes = std::vector<uint8_t>;

// The caller must already have sized bytes to hold at+4 (or at+2 for putU16).
inline void putU32(Bytes& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
inline void putU16(Bytes& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
// Grows by the value's width and writes into the new tail, so records sit back to back with no
// padding.
inline void appendU32(Bytes& bytes, uint32_t value) {
    bytes.resize(bytes.size() + 4);
    putU32(bytes, bytes.size() - 4, value);
}
inline void appendU16(Bytes& bytes, uint16_t value) {
    bytes.resize(bytes.size() + 2);
    putU16(bytes, bytes.size() - 2, value);
}

struct Word {
    std::string key;
    uint16_t left = 0;
    uint16_t right = 0;
    int16_t cost = 0;
    std::string feature;
};

// A double-array trie: from a node whose base is b, byte c leads to unit b + c + 1 and the key's end is
// unit b itself (check b, negative base holding the leaf value).
class DoubleArrayBuilder {
public:
    // Keys are stored byte by byte; adding the same key again overwrites its earlier value.
    void add(const std::string& key, int32_t value) { root_.insert(key, 0, value); }

    std::vector<std::pair<int32_t, uint32_t>> build() {
        // Unit 0 is the root, reserved before placement starts; the result holds (base, check)
        // pairs.
        units_.assign(1, {0, 0});
        used_.assign(1, true);
        place(root_, 0);
        return units_;
    }

private:
    struct Node {
        // Children live in a std::map, so they are placed in ascending byte order and the layout
        // is deterministic.
        std::map<uint8_t, Node> children;
        bool terminal = false;
        int32_t value = 0;
        void insert(const std::string& key, size_t at, int32_t v) {
            if (at == key.size()) {
                terminal = true;
                value = v;
                return;
            }
            children[static_cast<uint8_t>(key[at])].insert(key, at + 1, v);
        }
    };

    // Units past the current end count as free; take grows both vectors on demand, and new slots
    // get check 0xFFFFFFFF so they name no parent placed here.
    bool isFree(int64_t unit) { return unit >= static_cast<int64_t>(used_.size()) || !used_[unit]; }
    void take(int64_t unit, int32_t base, uint32_t check) {
        if (unit >= static_cast<int64_t>(units_.size())) {
            units_.resize(unit + 1, {0, 0xFFFFFFFFu});
            used_.resize(unit + 1, false);
        }
        units_[unit] = {base, check};
        used_[unit] = true;
    }

    // Picks the smallest unused base b for which the end slot b (when terminal) and every child
    // slot b+c+1 are free. For example, a root whose only child byte is 0x41 gets b=1, with the
    // child at unit 67.
    void place(const Node& node, int64_t unit) {
        int64_t b = 1;
        for (;; ++b) {
            // Each base is used by one node only, so a check value names exactly one parent.
            if (bases_.count(b)) continue;
            bool fits = !node.terminal || isFree(b);
            for (const auto& [c, child] : node.children) fits = fits && isFree(b + c + 1);
            if (fits) break;
        }
        bases_.insert(b);
        units_[unit].first = static_cast<int32_t>(b);
        // The end slot stores -value-1, so value 0 becomes -1 and every leaf base is negative,
        // unlike inner nodes, whose bases start at 1.
        if (node.terminal) take(b, -node.value - 1, static_cast<uint32_t>(b));
        // All child slots are claimed before any child is placed, so recursing into one child
        // cannot take a sibling's slot.
        for (const auto& [c, child] : node.children) take(b + c + 1, 0, static_cast<uint32_t>(b));
        for (const auto& [c, child] : node.children) place(child, b + c + 1);
    }

    Node root_;
    std::vector<std::pair<int32_t, uint32_t>> units_;
    std::vector<bool> used_;
    std::set<int64_t> bases_;
};

// A lexicon file: words with the same key become consecutive tokens of that key, in the order given.
// `rawKeys` are extra trie keys with a leaf value of the test's choosing (token runs that need not exist).
inline Bytes lexiconBytes(const std::vector<Word>& words, uint32_t leftSize, uint32_t rightSize,
                          const std::vector<std::pair<std::string, int32_t>>& rawKeys = {}) {
    std::map<std::string, std::vector<const Word*>> byKey;
    // The map orders keys bytewise and keeps each key's words in input order, which fixes the
    // token indices.
    for (const Word& word : words) byKey[word.key].push_back(&word);
    Bytes tokens, features;
    DoubleArrayBuilder trie;
    uint32_t index = 0;
    for (const auto& [key, group] : byKey) {
        // The leaf value is the first token index shifted left by 8, with the group size in the
        // low byte, so a key holds at most 255 tokens. A key whose 2 tokens start at index 3
        // stores (3<<8)|2 = 770.
        trie.add(key, static_cast<int32_t>((index << 8) | static_cast<uint32_t>(group.size())));
        for (const Word* word : group) {
            // Each token is 16 bytes: left, right, a zero 16-bit field, cost, the feature offset
            // and a zero 32-bit field.
            appendU16(tokens, word->left);
            appendU16(tokens, word->right);
            appendU16(tokens, 0);
            appendU16(tokens, static_cast<uint16_t>(word->cost));
            appendU32(tokens, static_cast<uint32_t>(features.size()));
            appendU32(tokens, 0);
            features.insert(features.end(), word->feature.begin(), word->feature.end());
            features.push_back(0);
            ++index;
        }
    }
    // Raw keys are added after the words, so a raw key equal to a word key replaces that word's
    // packed value.
    for (const auto& [key, value] : rawKeys) trie.add(key, value);
    Bytes darts;
    for (auto [base, check] : trie.build()) {
        appendU32(darts, static_cast<uint32_t>(base));
        appendU32(darts, check);
    }
    // The header is zero except for the fixed magic value, 102, the token count, both context
    // sizes, the byte sizes of the trie, token and feature blocks, and the charset name at offset
    // 40. The three blocks follow in that order.
    Bytes bytes(72, 0);
    putU32(bytes, 0, 0xEF718F77u);
    putU32(bytes, 4, 102);
    putU32(bytes, 12, index);
    putU32(bytes, 16, leftSize);
    putU32(bytes, 20, rightSize);
    putU32(bytes, 24, static_cast<uint32_t>(darts.size()));
    putU32(bytes, 28, static_cast<uint32_t>(tokens.size()));
    putU32(bytes, 32, static_cast<uint32_t>(features.size()));
    std::memcpy(bytes.data() + 40, "UTF-8", 5);
    bytes.insert(bytes.end(), darts.begin(), darts.end());
    bytes.insert(bytes.end(), tokens.begin(), tokens.end());
    bytes.insert(bytes.end(), features.begin(), features.end());
    return bytes;
}

inline uint32_t charInfoWord(uint32_t category, uint32_t length = 0, bool group = false, bool invoke = false,
                             uint32_t extraMask = 0) {
    // The mask covers only bits 0-17, so category 18 or above gets no bit; extraMask adds
    // membership in further categories.
    uint32_t mask = (category < 18 ? (1u << category) : 0u) | extraMask;
    // The category number goes in bits 18-25, the length in bits 26-29, the group flag in bit 30
    // and the invoke flag in bit 31. For example, charInfoWord(7, 0, true, true) = 0x80 + 0x1C0000
    // + 0x40000000 + 0x80000000 = 0xC01C0080.
    return mask | (category << 18) | (length << 26) | (group ? 1u << 30 : 0u) | (invoke ? 1u << 31 : 0u);
}

// Every scalar not in `infos` takes `fallback`.
inline Bytes charBytes(const std::vector<std::string>& names, const std::map<char32_t, uint32_t>& infos,
                       uint32_t fallback) {
    // The file holds the name count, then each name in a zero-padded 32-byte field (longer names
    // are cut off with no terminator), then 65535 info words.
    Bytes bytes;
    appendU32(bytes, static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) {
        Bytes field(32, 0);
        std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 32));
        bytes.insert(bytes.end(), field.begin(), field.end());
    }
    for (char32_t c = 0; c < 0xFFFF; ++c) {
        auto found = infos.find(c);
        appendU32(bytes, found == infos.end() ? fallback : found->second);
    }
    return bytes;
}

inline Bytes matrixBytes(uint16_t left, uint16_t right, const std::function<int16_t(int, int)>& cost) {
    Bytes bytes;
    appendU16(bytes, left);
    appendU16(bytes, right);
    // The two sizes come first, then one 16-bit cost per pair, row by row over right and with r
    // running fastest; signed costs are stored as their two's-complement bits.
    for (int l = 0; l < right; ++l) {
        for (int r = 0; r < left; ++r) appendU16(bytes, static_cast<uint16_t>(cost(r, l)));
    }
    return bytes;
}

inline void writeBytes(const std::filesystem::path& file, const Bytes& bytes) {
    quillet::test::writeFile(file, std::string(bytes.begin(), bytes.end()));
}

}  // namespace japanese_test
