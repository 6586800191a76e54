/*
 * Spells out a single token with no whitespace that mixes ASCII letters, digits and listed
 * symbols. parse breaks the decoded token into runs: letter runs stay as written, digit runs go
 * through spell_digits, and each symbol becomes its word from kSymbols. The pieces are then joined
 * with single spaces. A token with any other character is refused, as is one that has neither a
 * symbol nor both digits and a lower-case letter.
 */
#include "TextNorm/tn/en/word.hpp"

#include <array>
#include <utility>
#include <vector>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::word {
namespace {

using namespace support;

constexpr std::array<std::pair<char32_t, std::string_view>, 23> kSymbols = {{
    {U'#', "hash"},      {U'$', "dollar"},      {U'%', "percent"},         {U'&', "and"},
    {U'*', "asterisk"},  {U'+', "plus"},        {U'/', "slash"},           {U'=', "equal sign"},
    {U'@', "at"},        {U'^', "circumflex"},  {U'_', "underscore"},      {U'|', "vertical bar"},
    {U'~', "tilde"},     {U'\u00A3', "pound"},  {U'\u00A5', "yen"},        {U'\u00A7', "section"},
    {U'\u00A9', "copyright"}, {U'\u00AE', "registered trademark"}, {U'\u00B0', "degree"},
    {U'\u00BA', "degree"}, {U'\u20A9', "won"},  {U'\u20AC', "euro"},       {U'\u2122', "trademark"},
}};

// Linear scan of the table; a character not listed gives nothing.
std::optional<std::string_view> symbolWord(char32_t c) {
    for (const auto& [symbol, word] : kSymbols)
        if (symbol == c) return word;
    return std::nullopt;
}

bool isAsciiDigit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    // The "and/or" check goes through lower, so "AND/OR" is refused too.
    if (t.empty() || containsWhiteSpace(t) || lower(t) == "and/or") return std::nullopt;
    const std::u32string chars = text::decode(t);
    std::vector<std::string> pieces;
    bool symbol = false;
    bool digits = false;
    bool lowerLetter = false;
    for (std::size_t i = 0; i < chars.size();) {
        if (text::isWhiteSpace(chars[i])) return std::nullopt;
        std::size_t end = i;
        if (isAsciiLetter(chars[i])) {
            while (end < chars.size() && isAsciiLetter(chars[end])) {
                // Only lower-case ASCII letters count toward the digits-with-lowercase rule.
                if (chars[end] >= U'a' && chars[end] <= U'z') lowerLetter = true;
                ++end;
            }
            pieces.push_back(text::encode(std::u32string_view(chars).substr(i, end - i)));
        } else if (isAsciiDigit(chars[i])) {
            while (end < chars.size() && isAsciiDigit(chars[end])) ++end;
            pieces.push_back(spell_digits(text::encode(std::u32string_view(chars).substr(i, end - i))));
            digits = true;
        } else if (const auto word = symbolWord(chars[i])) {
            pieces.emplace_back(*word);
            symbol = true;
            // Each symbol is its own piece, so "&&" gives "and and".
            end = i + 1;
        } else {
            return std::nullopt;
        }
        i = end;
    }
    // A plain word, bare digits, or upper-case letters with digits such as "ABC123" are refused,
    // while "AT&T" passes as "AT and T".
    if (!symbol && !(digits && lowerLetter)) return std::nullopt;
    std::string out;
    for (const std::string& piece : pieces) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    if (out == t) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::word
