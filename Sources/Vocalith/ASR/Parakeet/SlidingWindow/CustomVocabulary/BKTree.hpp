#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace vocalith {

// Burkhard-Keller tree over the lower-cased term texts under the edit distance in characters. Immutable
// once built; copies share the nodes.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;
    };

    // Duplicates are kept: terms of one lower-cased text share its node (as if each hung under its
    // twin's edge 0), so that many copies of one word cost one node, not a chain walked for every copy.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term within `maxDistance` of the lower-cased query, in no particular order.
    std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

    bool isEmpty() const { return root_ == nullptr; }
    int64_t count() const { return termCount_; }

private:
    struct Node {
        std::vector<CustomVocabularyTerm> terms;  // in the order given
        std::string normalizedText;
        std::vector<std::u16string> characters;
        std::map<int, std::unique_ptr<Node>> children;
    };

    std::shared_ptr<const Node> root_;
    int64_t termCount_ = 0;
};

}  // namespace vocalith
