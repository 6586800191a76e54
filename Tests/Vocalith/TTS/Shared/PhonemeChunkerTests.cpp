#include <gtest/gtest.h>

#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

using namespace vocalith;

namespace {

std::vector<std::string> chunk(const std::string& text, int maxLength, bool scalars = false) {
    return PhonemeChunker::chunk(text, maxLength, PhonemeChunker::defaultBoundaryPunctuation(), scalars);
}

}  // namespace

TEST(PhonemeChunkerTest, Cases) {
    using V = std::vector<std::string>;
    struct Case { std::string text; int maxLength; V expected; };
    const std::vector<Case> cases = {
        {"", 4, {}},
        {"       ", 3, {}},
        {"  ab  ", 8, {"ab"}},
        {"   abcdef gh", 6, {"abcdef", "gh"}},
        {"ab cd,efgh", 5, {"ab", "cd,", "efgh"}},
        {"abc def", 4, {"abc", "def"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {",abcd", 3, {",ab", "cd"}},
        {"abc    def", 4, {"abc", "def"}},
        {"a.b.c.d.e", 3, {"a.", "b.", "c.", "d.e"}},
        {"ab\u2014cdef", 4, {"ab\u2014", "cdef"}},
    };
    for (const Case& c : cases) EXPECT_EQ(chunk(c.text, c.maxLength), c.expected) << c.text;
}

TEST(PhonemeChunkerTest, UnitsAreCharactersOrScalars) {
    const std::string text = "e\u0301e\u0301e\u0301";  // three characters, six scalars
    EXPECT_EQ(chunk(text, 3), std::vector<std::string>{text});
    // Counting scalars, a hard cut falls back to the last character boundary in the window.
    EXPECT_EQ(chunk(text, 3, true), (std::vector<std::string>{"e\u0301", "e\u0301", "e\u0301"}));
    EXPECT_EQ(chunk("abc\u0301d", 3, true), (std::vector<std::string>{"ab", "c\u0301d"}));
    // A mark after a cut point belongs to it: the cut moves to the space before.
    EXPECT_EQ(chunk("a b,\u0301c", 4, true), (std::vector<std::string>{"a", "b,\u0301c"}));
    // A character longer than the window is the one case that must be cut inside.
    const std::string stacked = "a\u0301\u0302\u0303\u0304";
    EXPECT_EQ(chunk(stacked, 3, true), (std::vector<std::string>{"a\u0301\u0302", "\u0303\u0304"}));
}

TEST(PhonemeChunkerTest, RejectsALimitBelowOne) {
    EXPECT_THROW(chunk("abc", 0), std::invalid_argument);
}
