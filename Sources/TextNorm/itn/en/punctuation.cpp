/*
 * Turns a text that is exactly the name of a punctuation mark into that mark. Lengths are checked
 * first, and then the lowered, trimmed text is compared with each name in the table. names gives
 * the spoken names in table order.
 */
#include "TextNorm/itn/en/punctuation.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::punctuation {
namespace {

// Only exact equality is used, so entry order matters just for names(). Several names can give one
// mark, such as "slash" and "forward slash".
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> PUNCTUATION = {{
    {"exclamation point", "!"},
    {"exclamation mark", "!"},
    {"question mark", "?"},
    {"open parenthesis", "("},
    {"close parenthesis", ")"},
    {"left parenthesis", "("},
    {"right parenthesis", ")"},
    {"open bracket", "["},
    {"close bracket", "]"},
    {"left bracket", "["},
    {"right bracket", "]"},
    {"open brace", "{"},
    {"close brace", "}"},
    {"left brace", "{"},
    {"right brace", "}"},
    {"double quote", "\""},
    {"single quote", "'"},
    {"forward slash", "/"},
    {"back slash", "\\"},
    {"period", "."},
    {"dot", "."},
    {"comma", ","},
    {"colon", ":"},
    {"semicolon", ";"},
    {"hyphen", "-"},
    {"dash", "-"},
    {"ellipsis", "..."},
    {"ampersand", "&"},
    {"asterisk", "*"},
    {"at sign", "@"},
    {"hash", "#"},
    {"percent", "%"},
    {"plus", "+"},
    {"equals", "="},
    {"tilde", "~"},
    {"underscore", "_"},
    {"pipe", "|"},
    {"slash", "/"},
}};

}  // namespace

std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto& entry : PUNCTUATION) out.push_back(entry.first);
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    // The longest name has 17 letters, each at most three bytes before lower-casing (only then longer
    // than 17 bytes).
    const std::string_view t0 = trim(text);
    // The longest names, "exclamation point" and "close parenthesis", have 17 bytes. Longer
    // all-ASCII text cannot match, and nothing over 51 bytes can.
    if (t0.size() > 17 * 3 ||
        (t0.size() > 17 && std::none_of(t0.begin(), t0.end(), [](char c) { return (c & 0x80) != 0; })))
        return std::nullopt;
    // The lowered text is trimmed again, since the byte length checked above comes from the
    // original text.
    const std::string l = lower(text);
    const std::string_view t = trim(l);
    for (const auto& [spoken, written] : PUNCTUATION) {
        if (t == spoken) return std::string(written);
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::punctuation
