/*
 * Checks SequenceMatcher's three searches on character sequences through thin wrappers: a suffix
 * of the first sequence matching a prefix of the second within a maximum overlap, a bounded
 * substring match, and the longest common subsequence as matched runs.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

namespace vocalith {
namespace {

using Seq = std::vector<char>;
const auto same = [](char a, char b) { return a == b; };

std::optional<SequenceMatch> suffixPrefix(const std::string& p, const std::string& c, int64_t maxOverlap) {
    const Seq a(p.begin(), p.end()), b(c.begin(), c.end());
    return SequenceMatcher::findSuffixPrefixMatch<char>(a, b, maxOverlap, same);
}
std::optional<SequenceMatch> bounded(const std::string& p, const std::string& c, int64_t search, int64_t boundary) {
    const Seq a(p.begin(), p.end()), b(c.begin(), c.end());
    return SequenceMatcher::findBoundedSubstringMatch<char>(a, b, search, boundary, same);
}
std::vector<SequenceMatch> lcs(const std::string& l, const std::string& r) {
    const Seq a(l.begin(), l.end()), b(r.begin(), r.end());
    return SequenceMatcher::findLongestCommonSubsequence<char>(a, b, same);
}

TEST(SequenceMatcherTests, SearchOrdersAndBounds) {
    // As the expectations read, a match gives its start in the first sequence, its start in the
    // second and its length: "bc" at 1 in "abc", at 0 in "bcd", length 2.
    EXPECT_EQ(suffixPrefix("abc", "bcd", 10), (SequenceMatch{1, 0, 2}));
    // The four-long overlap "abab" is chosen over the two-long "ab".
    EXPECT_EQ(suffixPrefix("xabab", "ababy", 10), (SequenceMatch{1, 0, 4}));
    EXPECT_FALSE(suffixPrefix("ab", "bc", 10));
    // A maximum overlap of 1 rules out the only match, of length 2.
    EXPECT_FALSE(suffixPrefix("abc", "bcd", 1));

    EXPECT_FALSE(bounded("pqab", "zab", 4, 0));
    // The "ab" at index 1 of "zab" is found only once the boundary is raised to 2.
    EXPECT_EQ(bounded("pqab", "zab", 4, 2), (SequenceMatch{2, 1, 2}));
    EXPECT_FALSE(bounded("pqab", "zab", 4, 1));
    EXPECT_EQ(bounded("abxab", "ab", 5, 1), (SequenceMatch{0, 0, 2}));
    // With a window of 3, only the later "ab" at index 3 is reached, so the window counts back
    // from the end of the first sequence.
    EXPECT_EQ(bounded("abxab", "ab", 3, 1), (SequenceMatch{3, 0, 2}));

    EXPECT_EQ(lcs("abc", "ac"), (std::vector<SequenceMatch>{{0, 0, 1}, {2, 1, 1}}));
    // For "ab" against "ba", one single-character run remains, the 'b'.
    EXPECT_EQ(lcs("ab", "ba"), (std::vector<SequenceMatch>{{1, 0, 1}}));
    EXPECT_TRUE(lcs("ab", "xy").empty());
    EXPECT_TRUE(lcs("", "xy").empty());
}

}  // namespace
}  // namespace vocalith
