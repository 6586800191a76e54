/*
 * Tests how VocabularyRescorer maps each word of a base transcript to a UTF-8 byte range in the
 * rendered text, and how substring cuts such a range out. In the expected texts, quote marks and a
 * trailing comma or period are trimmed from a word's range, while signs such as those in C++ and
 * $5 stay. A word is left unaligned when its place is uncertain: a letter or number would be
 * skipped, it fits at more than one place, it is empty, or it would start inside a character. A
 * long repetitive input checks that the search stays fast.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;

namespace {

using ByteSpan = std::optional<std::pair<std::size_t, std::size_t>>;

// Turns each aligned byte range back into text with substring, so the cases can be written as
// strings. The unsigned pair is cast because substring takes signed bounds, which lets it be
// tested with -1 below.
std::vector<std::optional<std::string>> alignedTexts(const std::string& text, const std::vector<std::string>& words) {
    std::vector<std::optional<std::string>> result;
    for (const auto& range : VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words)) {
        // An unaligned word keeps its slot, so the result stays index-parallel to words.
        if (!range) {
            result.emplace_back(std::nullopt);
            continue;
        }
        result.push_back(VocabularyRescorer::substring(
            text, {static_cast<int64_t>(range->first), static_cast<int64_t>(range->second)}));
    }
    return result;
}

}  // namespace

TEST(WordAlignment, RangesOfWordsInText) {
    using Texts = std::vector<std::optional<std::string>>;
    struct Case {
        std::string text;
        std::vector<std::string> words;
        Texts expected;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"Hello, \u201Cworld\u201D.", {"Hello,", "\u201Cworld\u201D."}, {"Hello", "world"}},
        {"the the", {"the", "the"}, {"the", "the"}},
        // A letter after the last word, no match at all, or an empty word: nothing is trusted.
        {"a b", {"a"}, {none}},
        {"x", {"a"}, {none}},
        {"a b", {"a", ""}, {none, none}},
        {"why? not", {"why?", "not"}, {none, "not"}},
        {"\u00ABword\u00BB (paren)", {"\u00ABword\u00BB", "(paren)"}, {"word", none}},
        // The word fits at either character and no letter or number follows: ambiguous.
        {"--", {"-"}, {none}},
        {"C++ and $5 = \u20AC5", {"C++", "and", "$5", "=", "\u20AC5"}, {"C++", "and", "$5", "=", "\u20AC5"}},
        {"\"...\"", {"\"...\""}, {none}},
        // A word may not begin inside a character.
        {"e\u0301", {"e"}, {none}},
        {"Caf\u00E9, ok", {"Caf\u00E9,", "ok"}, {"Caf\u00E9", "ok"}},
        // Skipped characters between words must be neither letters nor numbers.
        {"one 2 three", {"one", "three"}, {none, none}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alignedTexts(c.text, c.words), c.expected) << c.text;
    }
    // No words give no ranges, whatever the text.
    EXPECT_TRUE(VocabularyRescorer::alignBaseWordsToUTF8Ranges("anything", {}).empty());

    const auto ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges("the the", {"the", "the"});
    // Ranges are half-open byte offsets. For "the the" they are [0,3) and [4,7): each repeated
    // word takes its own occurrence, and the space at byte 3 is skipped.
    EXPECT_EQ(ranges, (std::vector<ByteSpan>{std::pair<std::size_t, std::size_t>{0, 3}, std::pair<std::size_t, std::size_t>{4, 7}}));
}

TEST(WordAlignment, LongRepetitiveTranscriptsStayFast) {
    // Every word fits at many places; the dead states keep the search from going exponential.
    std::string text;
    std::vector<std::string> words;
    // 3000 copies of "la " make 9000 bytes, so the last word is expected at [8997, 8999), just
    // before the trailing space.
    for (int i = 0; i < 3000; ++i) {
        text += "la ";
        words.emplace_back("la");
    }
    const auto ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words);
    ASSERT_EQ(ranges.size(), words.size());
    EXPECT_EQ(ranges.back(), (std::pair<std::size_t, std::size_t>{text.size() - 3, text.size() - 1}));

    // With one word fewer than the text holds, the final "la" would be a skipped letter run. The
    // first word then comes back unaligned too, so a failure found at the end reaches back to the
    // start.
    words.pop_back();
    const auto missing = VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words);
    EXPECT_FALSE(missing.front().has_value());
}

TEST(WordAlignment, SubstringAtByteRange) {
    // é takes two bytes, so the text is 3 bytes long. The cases show a cut inside é, an end past
    // the text, a negative start and a reversed range all refused, while an empty range at the
    // very end gives "".
    const std::string text = "\u00E9x";
    EXPECT_EQ(VocabularyRescorer::substring(text, {0, 2}), "\u00E9");
    EXPECT_EQ(VocabularyRescorer::substring(text, {0, 1}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring(text, {2, 4}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring(text, {-1, 1}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring(text, {2, 1}), std::nullopt);
    EXPECT_EQ(VocabularyRescorer::substring(text, {3, 3}), "");
    // Ending at byte 1 separates the e from its combining accent, which substring refuses just as
    // it refuses a cut inside a code point.
    EXPECT_EQ(VocabularyRescorer::substring("e\u0301", {0, 1}), std::nullopt);
}
