/*
 * Reads telephone numbers as speech. parse first tries lettered numbers with dashes. Failing that,
 * it takes text made only of digits, separators and "+", cuts it into digit groups with
 * split_phone_groups, spells each group digit by digit and joins the groups with commas.
 * parse_local_number accepts only the 3-4 and 3-3-4 dash shapes before calling parse.
 */
#include "TextNorm/tn/en/telephone.hpp"

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::telephone {
namespace {

using namespace support;

bool isSeparator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// Example: "1-800-FLOWERS" splits into "1", "800" and "FLOWERS" and gives "one, eight hundred,
// FLOWERS"; here digit groups are read as numbers, not digit by digit.
std::optional<std::string> lettered(std::string_view t) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && t[i] != '-') continue;
        parts.push_back(t.substr(start, i - start));
        start = i + 1;
    }
    // At least two dashes are needed, and an empty part between dashes fails both tests below.
    if (parts.size() < 3) return std::nullopt;
    for (const char c : t)
        if (isLower(c)) return std::nullopt;
    bool digits = false;
    bool letters = false;
    for (const std::string_view part : parts) {
        if (allDigits(part)) digits = true;
        else if (allLetters(part)) letters = true;
        else return std::nullopt;
    }
    // Both kinds must appear, so an all-digit dashed number goes on to the plain reading.
    if (!digits || !letters) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (allDigits(parts[i])) {
            const auto value = parseDigitsI64(parts[i]);
            if (!value) return std::nullopt;
            out += number_to_words(*value);
            if (i + 1 < parts.size()) out += ", ";
        } else {
            out += parts[i];
            if (i + 1 < parts.size()) out += ' ';
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string current;
    for (const char c : text) {
        if (isDigit(c)) {
            current += c;
        } else if (isSeparator(c) && !current.empty()) {
            groups.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    if (t.find('-') != std::string_view::npos) {
        if (auto said = lettered(t)) return said;
    }
    std::size_t digits = 0;
    bool separator = false;
    for (const char c : t) {
        if (isDigit(c)) ++digits;
        else if (isSeparator(c)) separator = true;
        else if (c != '+') return std::nullopt;
    }
    // Example: "1234567" has no separator and "555-123" has only six digits, so neither is read,
    // while "555-1234" is.
    if (digits < 7 || !separator) return std::nullopt;
    const bool plus = t.front() == '+';
    // The leading "+" is said once before the first group: "+1 555-123-4567" gives "plus one, five
    // five five, one two three, four five six seven".
    if (plus) t = trim(t.substr(1));
    std::string out;
    for (const std::string& group : split_phone_groups(t)) {
        if (!out.empty()) out += ", ";
        else if (plus) out += "plus ";
        out += spell_digit_group(group);
    }
    return out;
}

std::optional<std::string> parse_local_number(std::string_view text) {
    const std::string_view t = trim(text);
    const bool seven = t.size() == 8 && t[3] == '-';
    const bool ten = t.size() == 12 && t[3] == '-' && t[7] == '-';
    if (!seven && !ten) return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '-' && !isDigit(t[i])) return std::nullopt;
    }
    // Searching from just past the last expected dash, at 4 or 8, rejects any further dash in the
    // final group.
    if (t.find('-', ten ? 8 : 4) != std::string_view::npos) return std::nullopt;
    const std::string_view exchange = ten ? t.substr(4, 3) : t.substr(0, 3);
    if (exchange[0] < '2') return std::nullopt;
    // Example: "200-1000" has "00" at 1 and at 6 and is left alone, while "200-1234" is read.
    if (seven && t.substr(1, 2) == "00" && t.substr(6, 2) == "00") return std::nullopt;
    // parse tries lettered first, which fails here for want of letters, so the plain digit reading
    // is used.
    return parse(t);
}

}  // namespace textnorm::tn::en::telephone
