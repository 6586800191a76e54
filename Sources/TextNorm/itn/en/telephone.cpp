#include "TextNorm/itn/en/telephone.hpp"

#include <algorithm>
#include <array>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::telephone {
namespace {

using Words = std::vector<std::string_view>;

constexpr std::array<std::string_view, 10> TEENS = {"ten",      "eleven",  "twelve",  "thirteen",
                                                    "fourteen", "fifteen", "sixteen", "seventeen",
                                                    "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> TENS = {"twenty", "thirty",  "forty",  "fifty",
                                                  "sixty",  "seventy", "eighty", "ninety"};
constexpr std::array<std::string_view, 8> UPPERCASE = {"rx",  "rtx", "gtx", "amd",
                                                       "cpu", "gpu", "usb", "hdmi"};

bool isTelephoneWord(std::string_view w) {
    return word_to_digit(w) || w == "double" || w == "triple" || is_teen_word(w) || is_tens_word(w);
}

bool isScaleWord(std::string_view w) {
    return cardinal::scaleValue(w).has_value();
}

std::optional<Int128> cardinalOf(std::string_view text) {
    return cardinal::words_to_number(text);
}

std::optional<Int128> pairOf(std::string_view a, std::string_view b) {
    return cardinalOf(std::string(a) + " " + std::string(b));
}

std::string group(const std::string& d) {
    const std::size_t n = d.size();
    if (n <= 3) return d;
    if (n == 7 || n == 4 || n == 5 || n == 6 || n == 8 || n == 9) return d.substr(0, 3) + "-" + d.substr(3);
    if (n == 10) return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
    if (n == 11) return d.substr(0, 1) + " " + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7);
    return d.substr(0, 3) + " " + d.substr(3, 4) + " " + d.substr(7, n - 11) + " " + d.substr(n - 4);
}

// "double" and the word after it, read twice ("double oh" 00, "double ten" 1010); moves i to that word.
bool readDouble(const Words& ws, std::size_t& i, std::string& digits) {
    if (ws[i] != "double" || i + 1 >= ws.size()) return false;
    if (const auto d = word_to_digit(ws[i + 1])) {
        digits += std::string(2, *d);
    } else if (const auto n = cardinalOf(ws[i + 1])) {
        digits += toDecimal(*n) + toDecimal(*n);
    } else {
        return false;
    }
    ++i;
    return true;
}

// One piece of an IP address: digit words and cardinals, a non-digit word read with the next one first.
// Nothing when a word is no digit or names a scale: a dropped word or "five million" read as the digits
// 51000000 would change what was said.
std::string dottedDigits(const Words& ws) {
    if (std::any_of(ws.begin(), ws.end(), isScaleWord)) return {};
    std::string digits;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (readDouble(ws, i, digits)) continue;
        if (const auto d = word_to_digit(ws[i])) {
            digits += *d;
            continue;
        }
        if (i + 1 < ws.size()) {
            if (const auto m = pairOf(ws[i], ws[i + 1])) {
                digits += toDecimal(*m);
                ++i;
                continue;
            }
        }
        const auto n = cardinalOf(ws[i]);
        if (!n) return {};
        digits += toDecimal(*n);
    }
    return digits;
}

std::optional<std::string> spelledCode(const Words& written) {
    std::vector<std::string> lowered;
    for (const auto w : written) lowered.push_back(lower(w));
    const auto isLetter = [](const std::string& w) {
        return w.size() == 1 && w[0] >= 'a' && w[0] <= 'z' && w[0] != 'o';
    };
    const auto isNumber = [](const std::string& w) {
        return word_to_digit(w) || is_teen_word(w) || is_tens_word(w);
    };
    if (written.size() < 2 || std::none_of(lowered.begin(), lowered.end(), isLetter) ||
        std::none_of(lowered.begin(), lowered.end(), isNumber)) {
        return std::nullopt;
    }
    const bool compact = word_to_digit(lowered[0]).has_value() &&
                         std::all_of(lowered.begin(), lowered.end(),
                                     [&](const std::string& w) { return isLetter(w) || isNumber(w); });
    std::string out;
    std::string letters;
    bool lastWasNumber = false;
    const auto flush = [&] {
        if (letters.empty()) return;
        if (!compact && !lastWasNumber && !out.empty() && out.back() != ' ') out += ' ';
        if (should_uppercase_abbrev(letters)) {
            for (char& c : letters) c = static_cast<char>(c - 'a' + 'A');
        }
        const bool x = letters == "x";
        out += letters;
        if (!compact && !lastWasNumber && !x) out += ' ';
        letters.clear();
    };
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string& w = lowered[i];
        if (isLetter(w)) {
            letters += w;
            continue;
        }
        flush();
        const std::string* next = i + 1 < written.size() ? &lowered[i + 1] : nullptr;
        if (is_tens_word(w) && next && is_tens_word(*next)) {
            const auto a = cardinalOf(w);
            const auto b = cardinalOf(*next);
            out += toDecimal(*a / 10 * 1000 + *b);
            ++i;
            lastWasNumber = true;
        } else if (is_teen_word(w) && next && is_tens_word(*next)) {
            out += toDecimal(*cardinalOf(w) * 100 + *cardinalOf(*next));
            ++i;
            lastWasNumber = true;
        } else if (const auto both = next && is_tens_word(w) ? pairOf(w, *next) : std::nullopt;
                   both && *both > *cardinalOf(w)) {
            out += toDecimal(*both);
            ++i;
            lastWasNumber = true;
        } else if (const auto d = word_to_digit(w)) {
            out += *d;
            lastWasNumber = true;
        } else if (const auto n = cardinalOf(w); n && *n >= 10 && *n <= 99) {
            out += toDecimal(*n);
            lastWasNumber = true;
        } else {
            if (!out.empty() && out.back() != ' ') out += ' ';
            out += written[i];
            lastWasNumber = false;
        }
    }
    if (!letters.empty()) {
        if (should_uppercase_abbrev(letters)) {
            for (char& c : letters) c = static_cast<char>(c - 'a' + 'A');
        }
        out += letters;
    }
    return out;
}

// Where a number said as a number ("fifteen", "twenty one") sits in a digit string: its first digit and
// its length.
using SaidNumbers = std::vector<std::pair<std::size_t, std::size_t>>;

// The digit reading; notes in said where a word (or two) said a number rather than digits.
std::optional<std::string> telephoneDigits(std::string_view text, SaidNumbers* said) {
    const Words ws = words(text);
    std::string digits;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        if (readDouble(ws, i, digits)) continue;
        if (ws[i] == "triple" && i + 1 < ws.size()) {
            if (const auto d = word_to_digit(ws[i + 1])) {
                digits += std::string(3, *d);
                ++i;
                continue;
            }
        }
        if (const auto d = word_to_digit(ws[i])) {
            digits += *d;
            continue;
        }
        if (const auto n = cardinalOf(ws[i])) {
            const std::size_t from = digits.size();
            if (i + 1 < ws.size()) {
                if (const auto m = pairOf(ws[i], ws[i + 1]); m && *m != *n) {
                    digits += toDecimal(*m);
                    ++i;
                    if (said) said->emplace_back(from, digits.size() - from);
                    continue;
                }
            }
            digits += toDecimal(*n);
            if (said) said->emplace_back(from, digits.size() - from);
        }
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

// Where the groups of a telephone number of n digits start, and its end; nothing for any other length.
std::vector<std::size_t> telephoneGroupBounds(const std::string& digits) {
    const std::size_t n = digits.size();
    if (n == 7) return {0, 3, 7};
    if (n == 10) return {0, 3, 6, 10};
    if (n == 11 && digits[0] == '1') return {0, 1, 4, 7, 11};
    return {};
}

// Whether every number said lies within one group of a telephone number whose group bounds are given.
bool withinGroups(const std::vector<std::size_t>& bounds, const SaidNumbers& said) {
    return std::all_of(said.begin(), said.end(), [&](const std::pair<std::size_t, std::size_t>& number) {
        const auto groupEnd = std::upper_bound(bounds.begin(), bounds.end(), number.first);
        return groupEnd != bounds.end() && number.first + number.second <= *groupEnd;
    });
}

}  // namespace

std::optional<char> word_to_digit(std::string_view w) {
    return cardinal::single_digit_char(w);
}
bool is_teen_word(std::string_view w) {
    return contains(TEENS, w);
}
bool is_tens_word(std::string_view w) {
    return contains(TENS, w);
}
bool should_uppercase_abbrev(std::string_view letters) {
    return contains(UPPERCASE, letters);
}

std::optional<std::string> parse_digit_sequence_with_double(std::string_view text) {
    return telephoneDigits(text, nullptr);
}

std::optional<std::string> parse_dotted(std::string_view lowered) {
    std::vector<std::string> octets;
    std::string_view rest = lowered;
    for (std::size_t at = rest.find(" dot ");; at = rest.find(" dot ")) {
        const std::string_view piece = rest.substr(0, at);
        const std::string digits = dottedDigits(words(piece));
        if (digits.empty()) return std::nullopt;
        octets.push_back(digits);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 5);
    }
    if (octets.size() < 2) return std::nullopt;
    std::string out = octets[0];
    for (std::size_t i = 1; i < octets.size(); ++i) out += "." + octets[i];
    return out;
}

std::optional<std::string> parse_digit_run(std::string_view text) {
    const std::string lowered = lower(text);
    const Words ws = words(lowered);
    std::string digits;
    // Where a telephone number's group is said as a number ("one eight hundred", "five five five
    // twelve hundred"): its first digit and its length.
    SaidNumbers said;
    // Where a part of a group is ("five five five twelve twelve", "fifty five").
    SaidNumbers within;
    const auto is = [&](std::size_t i, std::string_view w) { return i < ws.size() && ws[i] == w; };
    bool repeated = false;
    for (std::size_t i = 0; i < ws.size(); ++i) {
        const std::size_t from = digits.size();
        if (const auto t = cardinal::tensValue(ws[i])) {
            // "forty five hundred" 4500, "twenty hundred" 2000, "fifty five" 55
            const auto unit = i + 1 < ws.size() ? cardinal::onesValue(ws[i + 1]) : std::nullopt;
            const bool hasUnit = unit && *unit >= 1 && *unit <= 9;
            const bool hundreds = hasUnit ? is(i + 2, "hundred") : is(i + 1, "hundred");
            digits += std::to_string(*t + (hasUnit ? *unit : 0));
            i += hasUnit ? 1 : 0;
            if (hundreds) {
                digits += "00";
                ++i;
            }
            (hundreds ? said : within).emplace_back(from, digits.size() - from);
            continue;
        }
        if (const auto teen = cardinal::onesValue(ws[i]); teen && *teen >= 10) {
            // "twelve hundred" 1200, "twelve" 12
            const bool hundreds = is(i + 1, "hundred");
            digits += std::to_string(*teen) + (hundreds ? "00" : "");
            i += hundreds ? 1 : 0;
            (hundreds ? said : within).emplace_back(from, digits.size() - from);
            continue;
        }
        std::size_t times = 1;
        if ((ws[i] == "double" || ws[i] == "triple") && i + 1 < ws.size()) {
            times = ws[i] == "double" ? 2 : 3;
            repeated = true;
            ++i;
        }
        const auto d = word_to_digit(ws[i]);
        if (!d) return std::nullopt;
        if (times == 1 && *d != '0' && (is(i + 1, "hundred") || is(i + 1, "thousand"))) {
            // "eight hundred" 800, "two thousand" 2000
            const std::size_t zeros = ws[i + 1] == "hundred" ? 2 : 3;
            digits += *d;
            digits.append(zeros, '0');
            ++i;
            said.emplace_back(from, zeros + 1);
            continue;
        }
        digits.append(times, *d);
    }
    const std::size_t n = digits.size();
    // A short run is a digit string where "double" or "triple" says it is one ("double five one two").
    if (n < 5 && !(repeated && n >= 3)) return std::nullopt;
    const std::vector<std::size_t> bounds = telephoneGroupBounds(digits);
    const bool telephone = !bounds.empty();
    if (!said.empty() || !within.empty()) {
        // A count of hundreds said within a run is one group of a telephone number, never a sum or a part
        // of one; a smaller number lies within one group.
        if (!telephone || !withinGroups(bounds, within)) return std::nullopt;
        for (const auto& [first, length] : said) {
            const auto at = std::find(bounds.begin(), bounds.end(), first);
            if (at == bounds.end() || at + 1 == bounds.end() || *(at + 1) != first + length)
                return std::nullopt;
        }
    }
    if (telephone) return group(digits);
    return digits;
}

std::optional<std::string> parse_phone_number(std::string_view t) {
    std::string code;
    std::string_view digitText = t;
    if (t.size() > 4 && t.starts_with("plus ")) {
        const Words ws = words(t.substr(5));
        std::size_t used = 0;
        if (ws.size() >= 2 && is_tens_word(ws[0])) {
            if (const auto v = pairOf(ws[0], ws[1]); v && *v >= 10 && *v <= 999) {
                code = toDecimal(*v);
                used = 2;
            }
        }
        if (used == 0 && !ws.empty()) {
            if (const auto d = word_to_digit(ws[0])) {
                code = std::string(1, *d);
                used = 1;
                if (ws.size() >= 2) {
                    if (const auto e = word_to_digit(ws[1])) {
                        code += *e;
                        used = 2;
                    }
                }
            } else if (is_tens_word(ws[0])) {
                if (const auto v = cardinalOf(ws[0]); v && *v >= 10 && *v <= 99) {
                    code = toDecimal(*v);
                    used = 1;
                }
            }
        }
        if (used > 0) {
            const std::string remaining = join(ws, used);
            const std::size_t at = remaining.empty() ? std::string_view::npos : t.find(remaining);
            digitText = at == std::string_view::npos ? std::string_view() : t.substr(at);
        }
    }
    SaidNumbers said;
    const auto digits = telephoneDigits(digitText, &said);
    if (!digits) return std::nullopt;
    if (!said.empty()) {
        // Numbers said as numbers make a telephone number only where each sits within one of its groups
        // ("five five five twelve twelve"); else they are a time, a year or a count ("ten fifteen",
        // "at twelve thirty", "twenty thirty dollars"), never a four-digit group and the rest.
        const std::vector<std::size_t> bounds = telephoneGroupBounds(*digits);
        if (bounds.empty() || !withinGroups(bounds, said)) return std::nullopt;
    }
    if (code.empty() && digits->size() < 3) return std::nullopt;
    const std::string grouped = group(*digits);
    return code.empty() ? grouped : "+" + code + " " + grouped;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    const std::string lowered = lower(trimmed);
    const std::string_view l = lowered;
    if (l.find(',') != std::string_view::npos) return std::nullopt;
    if (l.find(" point ") != std::string_view::npos) return std::nullopt;

    if (l.find(" dot ") != std::string_view::npos) return parse_dotted(l);

    if (const std::size_t at = l.find("ssn"); at != std::string_view::npos) {
        // The label keeps the input's letters when lower-casing kept every length.
        const std::string label(lowered.size() == trimmed.size() ? trimmed.substr(at, 3) : l.substr(at, 3));
        std::string_view rest = trim(l.substr(at + 3));
        if (rest.starts_with("is ")) rest.remove_prefix(3);
        const auto digits = parse_digit_sequence_with_double(rest);
        if (!digits || digits->size() < 9) return std::nullopt;
        const std::string number =
            digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
        if (at == 0) return label + " is " + number;
        return std::string(trim(l.substr(0, at))) + " " + label + " is " + number;
    }

    if (auto code = spelledCode(words(trimmed)); code && !code->empty() && *code != trimmed) return code;

    const Words ws = words(l);
    if (std::none_of(ws.begin(), ws.end(), isTelephoneWord)) return std::nullopt;
    if (std::none_of(ws.begin(), ws.end(), isScaleWord)) return parse_phone_number(l);
    // "one eight hundred five five five ..." says a group of the number with a scale word.
    return parse_digit_run(l);
}

}  // namespace textnorm::itn::en::telephone
