/*
 * Reads a flat equation such as "x=2+3" aloud, token by token, with no precedence or grouping.
 * parse pads each operator with spaces and splits on white space. Each token becomes an operator
 * word, number words, or its letters as written, and a single unknown token rejects the whole
 * text.
 */
#include "TextNorm/tn/en/math.hpp"

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::math {
namespace {

using namespace support;

std::optional<std::string_view> operatorWord(std::string_view token) {
    if (token == "+") return "plus";
    if (token == "-") return "minus";
    if (token == "*") return "times";
    if (token == "/") return "divided by";
    if (token == "=") return "equals";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.find('=') == std::string_view::npos) return std::nullopt;
    std::string spaced;
    spaced.reserve(t.size() * 2);
    for (const char c : t) {
        // Padding lets "2+3=5" split into five tokens; since "-" is padded too, "-4" reads as
        // "minus" and then four, never as a negative number.
        if (c == '=' || c == '+' || c == '-' || c == '*' || c == '/') {
            spaced += ' ';
            spaced += c;
            spaced += ' ';
        } else {
            spaced += c;
        }
    }
    std::string out;
    for (const std::string_view token : splitWhiteSpace(spaced)) {
        std::string reading;
        if (const auto word = operatorWord(token)) {
            reading = std::string(*word);
        } else if (allDigits(token)) {
            const auto value = parseDigitsI64(token);
            if (!value) return std::nullopt;
            reading = number_to_words(*value);
        } else if (allLetters(token)) {
            reading = std::string(token);
        } else {
            return std::nullopt;
        }
        if (!out.empty()) out += ' ';
        out += reading;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::math
