/*
 * Stores words character by character in a flat vector of nodes, with the root at index 0 and
 * children referred to by index. insert walks the path and adds missing nodes. longestMatch walks
 * along the text while children exist and remembers the last node that ends a word.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterTrie.hpp"

namespace vocalith {

void MandarinCharacterTrie::insert(std::span<const std::string_view> word) {
    if (word.empty()) return;
    uint32_t node = 0;
    for (std::string_view c : word) {
        // The new child's index is taken as the current size, which is the slot emplace_back fills
        // next; the index is read before the vector grows.
        const auto [found, added] = nodes_[node].next.try_emplace(std::string(c), static_cast<uint32_t>(nodes_.size()));
        node = found->second;
        if (added) nodes_.emplace_back();
    }
    nodes_[node].isWord = true;
}

size_t MandarinCharacterTrie::longestMatch(std::span<const std::string_view> text, size_t start) const {
    size_t longest = 0;
    uint32_t node = 0;
    std::string key;
    for (size_t k = start; k < text.size(); ++k) {
        key.assign(text[k]);
        const auto next = nodes_[node].next.find(key);
        if (next == nodes_[node].next.end()) break;
        node = next->second;
        if (nodes_[node].isWord) longest = k - start + 1;
    }
    return longest;
}

}  // namespace vocalith
