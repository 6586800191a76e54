/*
 * Exercises AsrManager's static seam helpers on SentencePiece-style pieces. The word helpers find
 * where the trailing word starts, reduce a word to a lowercased core without outer punctuation,
 * classify punctuation pieces and measure how far a word runs. reconcileFinalWindowSeam is then
 * driven by a table. Each row pairs the tail of a previous window with the head of the current
 * one, both with frame indices, and compares the returned SeamDrop.
 */
#include <gtest/gtest.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace vocalith {
namespace {

using Pieces = std::vector<std::string>;
// The SentencePiece word-boundary marker U+2581: a piece that begins with it starts a new word,
// and any other piece continues the word before it.
const std::string m = "\u2581";

TEST(WindowSeamTests, WordHelpers) {
    // A lone word starting at piece 0 reports no index, and neither does a list with no marked
    // piece. With "▁hello ▁wor ld" the last word starts at piece 1.
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({m + "hello"}));
    EXPECT_EQ(AsrManager::trailingWordStartIndex({m + "hello", m + "wor", "ld"}), 1);
    EXPECT_FALSE(AsrManager::trailingWordStartIndex({"a", "b"}));

    const Pieces dont{m + "Don", "\u2019", "t"};
    // The core lowercases letters and turns the curly apostrophe into an ASCII one, so "▁Don ’ t"
    // becomes "don't".
    EXPECT_EQ(AsrManager::wordCore(dont), "don't");
    EXPECT_EQ(AsrManager::wordCore(Pieces{m + ","}), "");
    // Lowercasing reaches non-ASCII letters (É to é), and the trailing "." piece is left out of
    // the core.
    EXPECT_EQ(AsrManager::wordCore(Pieces{m + "\u00C9T\u00C9", "."}), "\u00E9t\u00E9");

    EXPECT_TRUE(AsrManager::isPunctuationPiece(m + "?"));
    // A bare marker carries no punctuation, and a piece that mixes a letter with punctuation is
    // not a punctuation piece.
    EXPECT_FALSE(AsrManager::isPunctuationPiece(m));
    EXPECT_FALSE(AsrManager::isPunctuationPiece("a."));

    // "▁'" followed by "s" starts a word; a joiner inside a word keeps it going.
    const Pieces quoted{m + "'", "s", m + "rock", "-", "n", ","};
    EXPECT_TRUE(AsrManager::startsWordPiece(quoted, 0));
    // The extent is exclusive: the word at piece 0 covers pieces 0 and 1. The word at piece 2 runs
    // through "-" and "n" to 5, stopping before the trailing ",".
    EXPECT_EQ(AsrManager::wordExtent(quoted, 0), 2);
    EXPECT_EQ(AsrManager::wordExtent(quoted, 2), 5);
    // A start of -1 measures the leading continuation pieces "ld s" that precede the first marked
    // piece, giving 2.
    EXPECT_EQ(AsrManager::wordExtent(Pieces{"ld", "s", m + "x"}, -1), 2);
    // Each entry pairs a word's core with the frame of its first piece. "▁' s" is trimmed to "s"
    // at frame 1, and "▁rock - n" becomes "rock-n" at frame 3.
    EXPECT_EQ(AsrManager::words(quoted, {1, 2, 3, 4, 5, 6}, 6),
              (std::vector<AsrManager::WordEntry>{{"s", 1}, {"rock-n", 3}}));  // outer punctuation trimmed
    // Leading continuation pieces are skipped, and the first marked word is returned with its
    // continuations. With no marked piece the result is empty.
    EXPECT_EQ(AsrManager::firstWordPieces(Pieces{"ld", m + "fox", "es", m + "x"}), (Pieces{m + "fox", "es"}));
    EXPECT_TRUE(AsrManager::firstWordPieces(Pieces{"ld", ","}).empty());
}

TEST(WindowSeamTests, ReconcilesTheSeamWordByWord) {
    struct Case {
        const char* name;
        Pieces previous;
        std::vector<int64_t> previousFrames;
        int64_t w;
        Pieces current;
        std::vector<int64_t> currentFrames;
        std::vector<int64_t> currentTokens;  // empty: distinct ids
        Pieces suppressed;
        std::vector<int64_t> suppressedFrames;
        AsrManager::SeamDrop expected;
    };
    // The previous window ends "the quick bro" at frames 10, 14 and 18. In most cases w = 2 points
    // at its trailing word "bro".
    const Pieces quickBro{m + "the", m + "quick", m + "bro"};
    const std::vector<int64_t> quickFrames{10, 14, 18};
    const std::vector<Case> cases{
        {"trailing fragment completed", quickBro, quickFrames, 2, {m + "brown", m + "fox"}, {19, 24}, {}, {}, {}, {1, 0}},
        {"trailing word repeated", quickBro, quickFrames, 2, {m + "bro", m + "fox"}, {18, 24}, {}, {}, {}, {0, 1}},
        {"repeat and its punctuation", {m + "the", m + "quick", m + "bro", "."}, {10, 14, 18, 19}, 2,
         {m + "bro", ".", m + "fox"}, {18, 19, 24}, {}, {}, {}, {0, 2}},
        {"only continuation", quickBro, quickFrames, 2, {"ld", "s"}, {19, 20}, {}, {}, {}, {0, 2}},
        {"window ends near the seam", quickBro, quickFrames, 2, {m + "brown"}, {19}, {}, {}, {}, {0, 0}},
        {"suppressed copy already found", quickBro, quickFrames, 2, {m + "bro", m + "fox"}, {18, 24}, {}, {m + "bro"},
         {18}, {0, 0}},
        {"kept tokens repeated", quickBro, quickFrames, 2, {m + "bro", m + "fox"}, {18, 24}, {3, 9}, {m + "bro"},
         {18}, {0, 1}},
        {"no trailing word start", quickBro, quickFrames, 0, {m + "bro"}, {18}, {}, {}, {}, {0, 0}},
        {"start past the end", quickBro, quickFrames, 3, {m + "bro"}, {18}, {}, {}, {}, {0, 0}},
        {"empty window", quickBro, quickFrames, 2, {}, {}, {}, {}, {}, {0, 0}},
        {"unequal lists", quickBro, {10, 14}, 2, {m + "bro"}, {18}, {}, {}, {}, {0, 0}},
    };
    // The rows with an empty window, w = 0 or w past the end, and frame and piece lists of unequal
    // length all expect {0, 0}.
    for (const Case& c : cases) {
        const std::vector<int64_t> previousTokens{1, 2, 3};
        std::vector<int64_t> currentTokens = c.currentTokens;
        if (currentTokens.empty()) {
            // Ids 100, 101, … never match the previous tokens 1 to 3. Only the row that supplies
            // {3, 9} makes the repeated "bro" share its token with the previous window's.
            for (std::size_t i = 0; i < c.current.size(); ++i) currentTokens.push_back(100 + int64_t(i));
        }
        std::vector<int64_t> previous = previousTokens;
        // The previous token list is padded with 4 to the piece count, so the four-piece row gets
        // {1, 2, 3, 4}.
        previous.resize(c.previous.size(), 4);
        EXPECT_EQ(AsrManager::reconcileFinalWindowSeam(previous, c.previousFrames, c.w, currentTokens, c.currentFrames,
                                                       c.current, c.previous, c.suppressed, c.suppressedFrames, 5, 10),
                  c.expected)
            << c.name;
    }
}

}  // namespace
}  // namespace vocalith
