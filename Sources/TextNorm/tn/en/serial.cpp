/*
 * Reads codes such as serial and model numbers that mix letters, digits, a set of symbols, "-" and
 * "/". parse screens every character and requires a digit. It turns away capitals ending in 0, 1
 * or 2 and reads "digits/letter" as a rate. Otherwise it cuts the text at each "-" and "/", hands
 * each piece to render_segment, and copies the separators between the readings. render_segment
 * keeps letter runs as written, names symbols from kSymbols, and reads digit runs either as
 * numbers or digit by digit.
 */
#include "TextNorm/tn/en/serial.hpp"

#include <array>
#include <utility>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::serial {
namespace {

using namespace support;

// Matched as raw bytes, so each currency sign is compared as its whole UTF-8 sequence.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSymbols = {{
    {"#", "hash"}, {"$", "dollar"}, {"%", "percent"}, {"&", "and"}, {"*", "asterisk"}, {"+", "plus"},
    {"=", "equals"}, {"@", "at"}, {"\u00A3", "pound"}, {"\u00A5", "yen"}, {"\u20A9", "won"}, {"\u20AC", "euro"},
}};

// The symbol that starts at `at`, as its bytes and its word.
const std::pair<std::string_view, std::string_view>* symbolAt(std::string_view s, std::size_t at) {
    // substr clamps at the end of s, so a symbol longer than what remains never matches.
    for (const auto& entry : kSymbols)
        if (s.substr(at, entry.first.size()) == entry.first) return &entry;
    return nullptr;
}

std::string numberOrDigits(std::string_view digits, bool asNumber) {
    if (asNumber) {
        // A run too large for int64_t falls back to digit by digit.
        if (const auto value = parseDigitsI64(digits)) return number_to_words(*value);
    }
    return spell_digits(digits);
}

}  // namespace

bool render_segment(std::string_view segment, std::string& out) {
    // Whether the segment holds any letter decides how its digit runs are read below.
    bool hasLetters = false;
    for (const char c : segment)
        if (isLetter(c)) hasLetters = true;
    for (std::size_t i = 0; i < segment.size();) {
        std::string reading;
        std::size_t end = i;
        if (isLetter(segment[i])) {
            while (end < segment.size() && isLetter(segment[end])) ++end;
            reading = std::string(segment.substr(i, end - i));
        } else if (isDigit(segment[i])) {
            while (end < segment.size() && isDigit(segment[end])) ++end;
            const std::string_view run = segment.substr(i, end - i);
            bool asNumber = false;
            if (!hasLetters) {
                // Without letters, up to four digits read as a number: "1234" gives "one thousand
                // two hundred thirty four", while "0123" and "12345" are spelled digit by digit.
                asNumber = run.size() <= 4 && run.front() != '0';
            } else if (run.front() != '0') {
                // With letters, only one or two digits, or a digit followed by zeros, read as a
                // number: "A300" gives "A three hundred", "A123" gives "A one two three".
                asNumber = run.size() <= 2 || run.substr(1).find_first_not_of('0') == std::string_view::npos;
            }
            reading = numberOrDigits(run, asNumber);
        } else if (const auto* symbol = symbolAt(segment, i)) {
            reading = std::string(symbol->second);
            end = i + symbol->first.size();
        } else {
            // out may already hold part of this segment, so a false result leaves it unfinished
            // for the caller to discard.
            return false;
        }
        // No space follows a separator that parse copied in, so "AB-12" becomes "AB-twelve".
        if (!out.empty() && out.back() != '-' && out.back() != '/') out += ' ';
        out += reading;
        i = end;
    }
    return true;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    bool digit = false;
    for (std::size_t i = 0; i < t.size();) {
        const char c = t[i];
        if (isLetter(c) || isDigit(c) || c == '-' || c == '/') {
            digit = digit || isDigit(c);
            ++i;
        } else if (const auto* symbol = symbolAt(t, i)) {
            i += symbol->first.size();
        } else {
            return std::nullopt;
        }
    }
    if (!digit) return std::nullopt;
    // "CO2", "A1", "B2": names, not codes.
    if (t.size() >= 2 && (t.back() == '0' || t.back() == '1' || t.back() == '2')) {
        // Every character before the last must be a capital letter, so "CO2" is rejected while
        // "10" and "Co2" go on.
        bool capitals = true;
        for (const char c : t.substr(0, t.size() - 1)) capitals = capitals && isUpper(c);
        if (capitals) return std::nullopt;
    }
    if (const std::size_t slash = t.find('/'); slash != std::string_view::npos) {
        const std::string_view before = t.substr(0, slash);
        const std::string_view after = t.substr(slash + 1);
        // Example: "60/s" gives "sixty per S", with the letter upper-cased.
        if (allDigits(before) && after.size() == 1 && isLetter(after.front())) {
            const auto value = parseDigitsI64(before);
            if (!value) return std::nullopt;
            return number_to_words(*value) + " per " + std::string(1, toUpper(after.front()));
        }
    }
    std::string out;
    std::size_t start = 0;
    // Running on to i == t.size() renders the last segment, which has no separator after it.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && t[i] != '-' && t[i] != '/') continue;
        if (!render_segment(t.substr(start, i - start), out)) return std::nullopt;
        if (i < t.size()) out += t[i];
        start = i + 1;
    }
    if (out == t) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::serial
