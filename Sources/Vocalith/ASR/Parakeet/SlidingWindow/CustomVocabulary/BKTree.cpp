/*
 * Builds a BK-tree of custom vocabulary terms keyed by their lower-cased text and searches it for
 * terms within an edit distance of a query. The constructor inserts iteratively and groups
 * identical lower-cased texts in one node. The finished root is held by a shared pointer whose
 * deleter frees the nodes without recursion, and search walks the nodes with an explicit stack.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.hpp"

#include <algorithm>
#include <unordered_map>

#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Deep trees are freed without recursion.
template <typename NodeType>
void releaseIteratively(std::unique_ptr<NodeType> root) {
    // Each node's children are moved onto the list before the node is destroyed, so every
    // destructor meets only empty pointers and the tree's depth never reaches the call stack.
    std::vector<std::unique_ptr<NodeType>> pending;
    pending.push_back(std::move(root));
    while (!pending.empty()) {
        auto node = std::move(pending.back());
        pending.pop_back();
        if (!node) continue;
        for (auto& [distance, child] : node->children) pending.push_back(std::move(child));
    }
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int64_t>(terms.size())) {
    // Inserting one term after another builds the same tree as grouping by distance recursively, without
    // the recursion.
    std::unique_ptr<Node> root;
    // Maps a lower-cased text to its node, so a repeat of that text is appended there without
    // walking the tree.
    std::unordered_map<std::string, Node*> byText;
    for (const auto& term : terms) {
        if (const auto twin = byText.find(term.textLowercased); twin != byText.end()) {
            twin->second->terms.push_back(term);
            continue;
        }
        auto node = std::make_unique<Node>();
        node->terms.push_back(term);
        node->normalizedText = term.textLowercased;
        node->characters = StringUtils::characters(node->normalizedText);
        // Kept before the move below, since node is empty once placed.
        Node* placed = node.get();
        if (!root) {
            root = std::move(node);
        } else {
            Node* current = root.get();
            while (true) {
                const int distance = StringUtils::levenshteinDistance(node->characters, current->characters);
                auto& slot = current->children[distance];
                if (!slot) {
                    slot = std::move(node);
                    break;
                }
                current = slot.get();
            }
        }
        byText.emplace(placed->normalizedText, placed);
    }
    if (!root) return;
    Node* raw = root.release();
    root_ = std::shared_ptr<const Node>(raw, [](const Node* node) {
        releaseIteratively(std::unique_ptr<Node>(const_cast<Node*>(node)));
    });
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_) return results;
    const auto queryCharacters = StringUtils::characters(StringUtils::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int distance = StringUtils::levenshteinDistance(queryCharacters, node->characters);
        if (distance <= maxDistance) {
            for (const auto& term : node->terms) results.push_back({term, node->normalizedText, distance});
        }
        // Only children whose edge lies in [distance − maxDistance, distance + maxDistance] can
        // hold a match: with distance 5 and maxDistance 2, edges 3 to 7 are followed. The bounds
        // are 64-bit so the sum cannot overflow int.
        const int64_t low = std::max<int64_t>(int64_t{distance} - maxDistance, 0);
        const int64_t high = int64_t{distance} + maxDistance;
        for (const auto& [key, child] : node->children) {
            if (key >= low && key <= high) stack.push_back(child.get());
        }
    }
    return results;
}

}  // namespace vocalith
