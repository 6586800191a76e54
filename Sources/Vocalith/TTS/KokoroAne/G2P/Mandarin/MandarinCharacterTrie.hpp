#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Words stored character by character, so that finding the longest word at a position of a text
// walks only as far as some word goes along the text, however long the longest word is.
class MandarinCharacterTrie {
public:
    void insert(std::span<const std::string_view> word);
    // The length in characters of the longest word that starts at `start`, or 0.
    size_t longestMatch(std::span<const std::string_view> text, size_t start) const;

private:
    struct Node {
        std::unordered_map<std::string, uint32_t> next;
        bool isWord = false;
    };
    std::vector<Node> nodes_ = std::vector<Node>(1);  // the root first
};

}  // namespace vocalith
