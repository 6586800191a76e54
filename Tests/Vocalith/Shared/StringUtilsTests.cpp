/*
 * Checks the StringUtils helpers against fixed tables of inputs and expected outputs. Edit
 * distance is tested over UTF-8 text, where text that renders the same compares equal and a
 * multi-code-point emoji counts as one character, and over vectors of any element type. The other
 * tests cover trimming of ASCII white space only and the shortest decimal text for float and
 * double values. Each loop streams its inputs into the failure message, so a failing row names
 * itself.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Vocalith/Shared/StringUtils.hpp"

using vocalith::StringUtils;

// Worked example: "kitten" to "sitting" takes three edits, k→s, e→i and an inserted g. "ab" to
// "ba" costs 2 because a swap is counted as two substitutions, not one transposition.
TEST(StringUtils, LevenshteinDistanceOverCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    };
    const Case cases[] = {
        {"", "", 0},
        {"", "cat", 3},
        {"cat", "", 3},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"ab", "ba", 2},
        {"caf\u00e9", "cafe\u0301", 0},         // precomposed against combining accent
        {"na\u00efve", "naive", 1},             // one user-perceived character differs
        {"\U0001F44D\U0001F3FD", "\U0001F44D", 1},  // emoji with skin tone is one character
        {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", 0},  // invalid bytes read as replacement characters
    };
    // Both inputs are streamed after the assertion, so a failure shows which pair broke.
    for (const auto& c : cases) EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(StringUtils, LevenshteinDistanceOverArrays) {
    // Dropping the 2 from {1, 2, 3} is one deletion. An empty first vector costs one insertion per
    // element of the second.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{4, 5}), 2);
    // Each whole string is one element, so swapping two words costs two substitutions, the same as
    // "ab" against "ba".
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<std::string>{"new", "york"}, std::vector<std::string>{"york", "new"}), 2);
}

TEST(StringUtils, TrimmedDropsAsciiWhiteSpaceAtBothEndsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" \t\n\r\f\vga-2026 09\n", "ga-2026 09"}, {"stop", "stop"}, {" \n ", ""}, {"", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
    };
    // Structured bindings split each pair; the raw text is printed on failure to show the white
    // space that was kept.
    for (const auto& [text, expected] : cases) EXPECT_EQ(StringUtils::trimmed(text), expected) << text;
}

TEST(StringUtils, ShortestReadsBackWithADecimalPoint) {
    EXPECT_EQ(StringUtils::shortest(11.0), "11.0");
    EXPECT_EQ(StringUtils::shortest(2.0001), "2.0001");
    EXPECT_EQ(StringUtils::shortest(0.1f), "0.1");
    EXPECT_EQ(StringUtils::shortest(1e20), "1.0e+20");
    EXPECT_EQ(StringUtils::shortest(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(StringUtils::shortest(std::numeric_limits<float>::quiet_NaN()), "nan");
}
