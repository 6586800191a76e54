/*
 * Reads two spoken forms. Single letters followed by one number word are joined without spaces ("b
 * twelve" gives "b12"). A number followed directly by one ASCII punctuation mark is written as the
 * number, a space and the mark.
 */
#include "TextNorm/itn/en/word.hpp"

#include <algorithm>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::word {
namespace {

bool isAsciiPunctuation(char c) {
    // Printable ASCII that is neither a letter, a digit nor a space.
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto ws = words(text);
    if (ws.size() >= 2) {
        const auto v = cardinal::words_to_number(ws.back());
        const bool letters = std::all_of(ws.begin(), ws.end() - 1, [](std::string_view w) {
            return w.size() == 1 && isAsciiLetter(w[0]);
        });
        if (v && letters && toInt64(*v)) {
            std::string out;
            for (std::size_t i = 0; i + 1 < ws.size(); ++i) out += ws[i];
            return out + toDecimal(*v);
        }
    }
    if (text.size() > 1 && isAsciiPunctuation(text.back())) {
        const auto s = cardinal::parse_with_reading(text.substr(0, text.size() - 1), cardinal::words_to_number);
        if (s) return *s + " " + text.back();
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::word
