/*
 * Checks the BK-tree of vocabulary terms three ways: a table of searches whose Levenshtein
 * distances can be worked by hand, a randomized comparison against a brute-force scan over the
 * same terms, and a time bound on building from thousands of copies of one word. The helper terms
 * wraps plain strings as CustomVocabularyTerm values. The helper found reduces search hits to
 * sorted (text, distance) pairs, so results compare whatever order the tree visits its nodes in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

using namespace vocalith;

namespace {

std::vector<CustomVocabularyTerm> terms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> result;
    for (const auto& text : texts) result.emplace_back(text);
    return result;
}

std::vector<std::pair<std::string, int>> found(const BKTree& tree, const std::string& query,
                                               int maxDistance) {
    std::vector<std::pair<std::string, int>> result;
    for (const auto& hit : tree.search(query, maxDistance)) result.emplace_back(hit.term.text, hit.distance);
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace

TEST(BKTree, SearchTable) {
    const BKTree tree(terms({"cat", "bat", "cart", "dog", "Kubernetes", "kubernetes"}));
    EXPECT_EQ(tree.count(), 6);
    EXPECT_FALSE(tree.isEmpty());
    using Hits = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(found(tree, "cap", 1), (Hits{{"cat", 1}}));
    // Radius 2 adds bat, which needs two substitutions, and cart, which needs p to r and then an
    // inserted t. Dog, at distance 3, stays out.
    EXPECT_EQ(found(tree, "cap", 2), (Hits{{"bat", 2}, {"cart", 2}, {"cat", 1}}));
    // Search ignores case, and the two spellings stay separate entries, each at distance 0.
    EXPECT_EQ(found(tree, "KUBERNETES", 0), (Hits{{"Kubernetes", 0}, {"kubernetes", 0}}));
    // A negative radius finds nothing, not even the exact word.
    EXPECT_EQ(found(tree, "cat", -1), Hits{});
    // From an empty query the distance is the term's length, so only the three-letter terms are
    // within 3; cart is at 4.
    EXPECT_EQ(found(tree, "", 3), (Hits{{"bat", 3}, {"cat", 3}, {"dog", 3}}));

    const BKTree empty(terms({}));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("cat", 10).empty());
    // Duplicate texts each count as a term.
    EXPECT_EQ(BKTree(terms({"same", "same", "same"})).count(), 3);
}

TEST(BKTree, FindsExactlyWhatALinearScanFinds) {
    // Seed 7 makes the run repeatable. Five letters and lengths 0 to 6 make repeats, empty words
    // and near misses common.
    std::mt19937 random(7);
    const std::string letters = "abcde";
    const auto randomWord = [&] {
        std::string word;
        const int length = static_cast<int>(random() % 7);
        for (int i = 0; i < length; ++i) word += letters[random() % letters.size()];
        return word;
    };
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.push_back(randomWord());
    const BKTree tree(terms(texts));
    for (int q = 0; q < 50; ++q) {
        const auto query = randomWord();
        for (int radius = 0; radius <= 3; ++radius) {
            std::vector<std::pair<std::string, int>> expected;
            for (const auto& text : texts) {
                const int distance = StringUtils::levenshteinDistance(text, query);
                if (distance <= radius) expected.emplace_back(text, distance);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(found(tree, query, radius), expected) << query << " within " << radius;
        }
    }
}

// Copies of one word each hung under the one before (edge 0): building the tree walked the whole chain
// for every copy, and 16,000 copies took seconds.
TEST(BKTree, CopiesOfOneWordCostOneNode) {
    std::vector<std::string> texts(16000, "word");
    texts.push_back("ward");
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 3.0;  // instrumented code runs several times slower
#else
    const double bound = 1.0;
#endif
    const auto start = quillet::test::threadProcessorSeconds();
    const BKTree tree(terms(texts));
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, bound);
    EXPECT_EQ(tree.count(), 16001);
    // Searching in capitals at radius 0 still returns each of the 16000 copies.
    EXPECT_EQ(tree.search("WORD", 0).size(), 16000u) << "every copy is still found";
    // Both ward and word are one substitution from wird; sorted, ward comes first.
    EXPECT_EQ(found(tree, "wird", 1).front(), (std::pair<std::string, int>{"ward", 1}));
}
