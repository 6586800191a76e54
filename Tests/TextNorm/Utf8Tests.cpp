#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextNorm/lib/text.hpp"
#include "TextNorm/lib/utf8.hpp"

namespace textnorm::text {
namespace {

// The scanner ends an ill-formed sequence after its maximal bad subpart: the text library's lossy decode
// puts one U+FFFD there, the JSON writer one per byte.
TEST(Utf8, ScannerEndsEachSequenceAfterItsMaximalSubpart) {
    struct Case {
        std::string bytes;
        std::size_t end;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"a", 1, true},
        {"\xC3\xA9", 2, true},
        {"\xE2\x82\xAC", 3, true},
        {"\xF0\x9F\x8E\xA4", 4, true},
        {"\xF4\x8F\xBF\xBF", 4, true},  // U+10FFFF
        {"\xE2\x82" "A", 2, false},     // truncated: the two bytes are one bad subpart
        {"\xF0\x9F\x8E", 3, false},     // truncated at the end of the text
        {"\xC0\xAF", 1, false},         // overlong lead
        {"\xE0\x80\x80", 1, false},     // overlong
        {"\xED\xA0\x80", 1, false},     // surrogate
        {"\xF4\x90\x80\x80", 1, false}, // above U+10FFFF
        {"\x80", 1, false},             // stray continuation
        {"\xFF", 1, false},
    };
    for (const auto& c : cases) {
        bool wellFormed = !c.wellFormed;
        EXPECT_EQ(scanUtf8Sequence(c.bytes, 0, wellFormed), c.end) << testing::PrintToString(c.bytes);
        EXPECT_EQ(wellFormed, c.wellFormed) << testing::PrintToString(c.bytes);
        EXPECT_EQ(isValidUtf8(c.bytes), c.wellFormed && c.end == c.bytes.size()) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, EncoderRoundTripsEveryLengthBoundary) {
    const std::u32string values = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
    std::string bytes;
    for (char32_t c : values) appendUtf8(bytes, c);
    EXPECT_EQ(bytes.size(), 1u + 1 + 2 + 2 + 3 + 3 + 3 + 4 + 4);
    EXPECT_TRUE(isValidUtf8(bytes));
    EXPECT_EQ(decode(bytes), values);
    EXPECT_EQ(encode(values), bytes);
    std::string replacement;
    appendUtf8(replacement, 0xFFFD);
    EXPECT_EQ(replacement, replacementCharacter);
}

// Callers check before decoding; should bad bytes slip through, they read as the lossy decode reads them.
TEST(Utf8, DecodeGivesOneReplacementPerMaximalBadSubpart) {
    EXPECT_EQ(decode("a\xE2\x82" "b\xC0\xAF\xF0\x9F\x8E"), U"a\uFFFDb\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace textnorm::text
