/*
 * Table-driven checks of JapaneseNumberReader::hiragana, which turns a digit string into its
 * hiragana reading, plus a check that a very long run of digits is read one digit at a time.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"

using vocalith::JapaneseNumberReader;

TEST(JapaneseNumberReaderTest, Readings) {
    struct Case { const char* digits; const char* reading; };
    // The table pins down the rules: commas are skipped, leading zeros drop, input with no digits
    // reads as nothing, values up to nine digits use place words, and a ten-digit value falls back
    // to reading each digit.
    const Case cases[] = {
        {"", ""},
        {",,", ""},
        {"0", "ゼロ"},
        {"000", "ゼロ"},
        {"007", "なな"},
        {"10", "じゅう"},
        {"15", "じゅうご"},
        {"50", "ごじゅう"},
        {"99", "きゅうじゅうきゅう"},
        {"101", "ひゃくいち"},
        {"110", "ひゃくじゅう"},
        {"300", "さんびゃく"},
        {"654", "ろっぴゃくごじゅうよん"},
        {"1000", "せん"},
        {"1001", "せんいち"},
        {"3000", "さんぜん"},
        {"8020", "はっせんにじゅう"},
        {"2100", "にせんひゃく"},
        {"10000", "いちまん"},
        {"11000", "いちまんいっせん"},
        {"12345", "いちまんにせんさんびゃくよんじゅうご"},
        {"10000000", "いっせんまん"},
        {"30000001", "さんぜんまんいち"},
        {"100000000", "いちおく"},
        {"100010000", "いちおくいちまん"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1000000000", "いちゼロゼロゼロゼロゼロゼロゼロゼロゼロ"},
        {"1,000", "せん"},
        {"1,234,567", "ひゃくにじゅうさんまんよんせんごひゃくろくじゅうなな"},
    };
    for (const Case& c : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(c.digits), c.reading) << c.digits;
}

TEST(JapaneseNumberReaderTest, LongRunsStayDigitByDigit) {
    // A hundred thousand sevens must come out as the same count of なな, with no place words and no
    // failure on the length.
    const std::string digits(100000, '7');
    std::string expected;
    for (int i = 0; i < 100000; ++i) expected += "なな";
    EXPECT_EQ(JapaneseNumberReader::hiragana(digits), expected);
}
