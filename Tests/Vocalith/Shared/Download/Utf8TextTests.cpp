#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Shared/Download/Utf8Text.hpp"

namespace vocalith {
namespace {

// Hub responses are read leniently (one U+FFFD for every bad byte) or strictly (no text at all), and a
// sequence is bad exactly when the shared scanner says so: overlong forms, surrogates, values past
// U+10FFFF, truncation.
TEST(Utf8Text, LenientDecodeReplacesEveryBadByteAndStrictDecodeRefuses) {
    struct Case {
        std::string bytes;
        std::u32string lenient;
    };
    const std::vector<Case> cases = {
        {"", U""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", U"a\u00E9\u20AC\U0001F3A4"},
        {"\xE2\x82" "A", U"\uFFFD\uFFFDA"},      // truncated: each byte, unlike the text library
        {"x\xF0\x9F\x8E", U"x\uFFFD\uFFFD\uFFFD"},  // cut at the end
        {"\xC0\xAF", U"\uFFFD\uFFFD"},             // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},   // surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xFF" "b", U"\uFFFDb"},
    };
    for (const auto& c : cases) {
        const std::string shown = testing::PrintToString(c.bytes);
        EXPECT_EQ(Utf8Text::decode(c.bytes, false), c.lenient) << shown;
        const bool valid = c.lenient.find(U'\uFFFD') == std::u32string::npos;
        EXPECT_EQ(Utf8Text::decode(c.bytes, true), valid ? std::optional(c.lenient) : std::nullopt) << shown;
        if (valid) {
            EXPECT_EQ(Utf8Text::encode(c.lenient), c.bytes) << shown;
        }
    }
}

}  // namespace
}  // namespace vocalith
