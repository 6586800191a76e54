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
    const auto pieces = chunk(text, 3, true);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "e\u0301e");
    EXPECT_EQ(pieces[1], "\u0301e\u0301");
}

TEST(PhonemeChunkerTest, RejectsALimitBelowOne) {
    EXPECT_THROW(chunk("abc", 0), std::invalid_argument);
}
