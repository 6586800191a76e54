#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The UTF-8 decoding and whitespace rules of hub responses and of the files the model cache reads back.
class Utf8Text {
public:
    Utf8Text() = delete;

    // Invalid sequences (overlong forms, surrogates, values past U+10FFFF included) become one U+FFFD per
    // byte when lenient, or make the result absent when strict.
    static std::optional<std::u32string> decode(std::string_view bytes, bool strict);
    static std::string encode(std::u32string_view text);

    // Separators (Z*), line breaks U+000A..U+000D and U+0085, and the tab.
    static bool isWhitespaceOrNewline(char32_t c);
    // `text` without the characters that `predicate` accepts at either end.
    static std::u32string trimmed(std::u32string_view text, bool (*predicate)(char32_t));
};

}  // namespace vocalith
