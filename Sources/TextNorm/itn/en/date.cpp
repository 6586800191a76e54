/*
 * Turns spoken English dates into written ones. parseDate first screens the text by its first and
 * last words, then lower-cases it and tries each form in a fixed order: quarter phrase, quarter
 * label, era, decade, ordinal day of a month, month with year, month with day, and last a year
 * said alone. The first form that matches gives the result. Every year goes through
 * parse_year_number, whose parts must each be one well-formed cardinal. Month names keep the
 * casing they were written with, and parse_telling_year_alone also reports whether only the
 * year-alone form matched.
 */
#include "TextNorm/itn/en/date.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/ordinal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::date {
namespace {

using Words = std::vector<std::string_view>;

// Lower-case names; find_month and mayBeDate compare them against words that are already
// lower-cased.
constexpr std::array<std::string_view, 12> MONTHS = {"january",   "february", "march",    "april",
                                                     "may",       "june",     "july",     "august",
                                                     "september", "october",  "november", "december"};
// The first word of a two-part year and its century. "ten" is absent, so "ten sixty six" is left
// to the whole-number reading at the end of parse_year_number.
constexpr std::array<std::pair<std::string_view, int64_t>, 10> CENTURIES = {{
    {"eleven", 1100},
    {"twelve", 1200},
    {"thirteen", 1300},
    {"fourteen", 1400},
    {"fifteen", 1500},
    {"sixteen", 1600},
    {"seventeen", 1700},
    {"eighteen", 1800},
    {"nineteen", 1900},
    {"twenty", 2000},
}};
// Each phrase ends in a space, so the rest of the text after it is taken as the year: "second
// quarter of nineteen ninety" gives "Q2 1990".
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> QUARTERS = {{
    {"first quarter of ", "Q1"},
    {"second quarter of ", "Q2"},
    {"third quarter of ", "Q3"},
    {"fourth quarter of ", "Q4"},
}};
// Each marker starts with a space, so it must follow the number as a word of its own; era
// upper-cases its letters and drops the spaces, so " b c" and " bc" both give "BC".
constexpr std::array<std::string_view, 4> ERAS = {" b c", " bc", " a d", " ad"};
constexpr std::array<std::pair<std::string_view, int64_t>, 8> DECADES = {{
    {"twenties", 20},
    {"thirties", 30},
    {"forties", 40},
    {"fifties", 50},
    {"sixties", 60},
    {"seventies", 70},
    {"eighties", 80},
    {"nineties", 90},
}};
// The only words allowed before a decade word: "nineteen eighties" gives "1980s" and "twenty one
// twenties" gives "2120s".
constexpr std::array<std::pair<std::string_view, int64_t>, 12> DECADE_PREFIXES = {{
    {"ten", 10},
    {"eleven", 11},
    {"twelve", 12},
    {"thirteen", 13},
    {"fourteen", 14},
    {"fifteen", 15},
    {"sixteen", 16},
    {"seventeen", 17},
    {"eighteen", 18},
    {"nineteen", 19},
    {"twenty", 20},
    {"twenty one", 21},
}};
constexpr std::array<std::string_view, 10> TEENS = {"ten",      "eleven",  "twelve",  "thirteen",
                                                    "fourteen", "fifteen", "sixteen", "seventeen",
                                                    "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> TENS = {"twenty", "thirty",  "forty",  "fifty",
                                                  "sixty",  "seventy", "eighty", "ninety"};

// Only "eleven" to "nineteen"; "twenty" is tested on its own where it may start a year.
bool isYearStart(std::string_view w) {
    return contains(TEENS, w) && w != "ten";
}

// Unlike the lambda in parse_year_number, this does not check well_formed first.
std::optional<int64_t> cardinal64(std::string_view text) {
    const auto v = cardinal::words_to_number(text);
    if (!v) return std::nullopt;
    return toInt64(*v);
}

std::optional<int64_t> sum(int64_t a, int64_t b) {
    const auto v = add(a, b);
    if (!v) return std::nullopt;
    return toInt64(*v);
}

// The first written word whose lower case is `month`, else the month itself.
std::string monthText(const Words& written, std::string_view month) {
    for (const auto w : written) {
        if (lower(w) == month) return std::string(w);
    }
    return std::string(month);
}

// Phrases never share a prefix, so the first match decides, and a year that fails to parse
// declines the whole text.
std::optional<std::string> quarter(std::string_view l) {
    for (const auto& [phrase, label] : QUARTERS) {
        if (!l.starts_with(phrase)) continue;
        const auto year = parse_year_number(l.substr(phrase.size()));
        if (!year) return std::nullopt;
        return std::string(label) + " " + std::to_string(*year);
    }
    return std::nullopt;
}

// A quarter said by its label, "q three" (Q3), with or without a year ("q three twenty twenty six").
std::optional<std::string> quarterLabel(const Words& ws) {
    // "q" followed by a ones word from one to four; any other word declines.
    if (ws.size() < 2 || ws[0] != "q") return std::nullopt;
    const auto n = cardinal::onesValue(ws[1]);
    if (!n || *n < 1 || *n > 4) return std::nullopt;
    std::string label = "Q" + std::to_string(*n);
    if (ws.size() == 2) return label;
    const auto year = parse_year_number(join(ws, 2));
    if (!year) return std::nullopt;
    return label + " " + std::to_string(*year);
}

// The first marker at the end decides. A first word from 1 to 99 followed by a rest of at most 99
// reads as a pair, so "nineteen eighty four b c" gives 1984 and "ten sixty six a d" gives 1066.
// Otherwise the whole text is read as one cardinal, so "five b c" gives "5BC".
std::optional<std::string> era(std::string_view l) {
    for (const auto marker : ERAS) {
        if (!l.ends_with(marker)) continue;
        const std::string_view numberText = l.substr(0, l.size() - marker.size());
        const Words ws = words(numberText);
        std::optional<int64_t> number;
        if (ws.size() > 1) {
            const auto first = cardinal64(ws[0]);
            const auto rest = cardinal64(join(ws, 1));
            if (first && *first >= 1 && *first <= 99 && rest && *rest <= 99) number = *first * 100 + *rest;
        }
        if (!number) number = cardinal64(numberText);
        if (!number) return std::nullopt;
        std::string written;
        for (const char c : marker) {
            // The markers hold only lower-case ASCII letters and spaces, so shifting by 'a' to 'A'
            // upper-cases each letter.
            if (c != ' ') written += static_cast<char>(c - 'a' + 'A');
        }
        return std::to_string(*number) + written;
    }
    return std::nullopt;
}

// "eighties" alone gives "80s". A prefix that is not in DECADE_PREFIXES declines at once rather
// than trying another decade word.
std::optional<std::string> decade(std::string_view l) {
    for (const auto& [word, value] : DECADES) {
        if (!l.ends_with(word)) continue;
        const std::string_view prefix = trim(l.substr(0, l.size() - word.size()));
        if (prefix.empty()) return std::to_string(value) + "s";
        for (const auto& [p, pv] : DECADE_PREFIXES) {
            if (prefix == p) return std::to_string(pv) + std::to_string(value) + "s";
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Splits at the first " of ": "the fifth of may twenty twenty" reads "fifth" as the day and "may
// twenty twenty" as the month and optional year.
std::optional<std::string> ordinalDay(std::string_view l, const Words& written) {
    if (l.size() <= 3 || !l.starts_with("the ")) return std::nullopt;
    const std::string_view after = l.substr(4);
    const std::size_t of = after.find(" of ");
    if (of == std::string_view::npos) return std::nullopt;
    const auto day = parse_day_of_month(after.substr(0, of));
    if (!day) return std::nullopt;
    const Words second = words(after.substr(of + 4));
    if (second.empty() || !find_month(second[0])) return std::nullopt;
    const std::string month = monthText(written, second[0]);
    if (second.size() == 1) return *day + " " + month;
    const auto year = parse_year_number(join(second, 1));
    if (!year) return std::nullopt;
    return *day + " " + month + " " + std::to_string(*year);
}

// Takes the month from written[0], so the caller must first check that written and ws line up word
// for word.
std::optional<std::string> monthAndYear(const Words& ws, const Words& written) {
    if (ws.size() < 2 || !find_month(ws[0])) return std::nullopt;
    const auto year = parse_year_number(join(ws, 1));
    if (!year) return std::nullopt;
    return std::string(written[0]) + " " + std::to_string(*year);
}

// Tries a day of one, two and three words in turn. A day that parses but leaves a rest that is no
// year does not stop the search; the next, longer day is tried.
std::optional<std::string> monthAndDay(const Words& ws, const Words& written) {
    if (ws.size() < 2 || !find_month(ws[0])) return std::nullopt;
    const std::string month(written[0]);
    for (std::size_t k = 1; k <= 3 && 1 + k <= ws.size(); ++k) {
        const auto day = parse_day_of_month(join(ws, 1, 1 + k));
        if (!day) continue;
        if (1 + k == ws.size()) return month + " " + *day;
        if (const auto year = parse_year_number(join(ws, 1 + k))) {
            return month + " " + *day + " " + std::to_string(*year);
        }
    }
    // Fallback for a plain cardinal day of one word from 1 to 31: "may five" gives "may 5" in the
    // written case of the month.
    const auto number = cardinal64(ws[1]);
    if (!number || *number < 1 || *number > 31) return std::nullopt;
    if (ws.size() == 2) return month + " " + std::to_string(*number);
    const auto year = parse_year_number(join(ws, 2));
    if (!year) return std::nullopt;
    return month + " " + std::to_string(*number) + " " + std::to_string(*year);
}

// Lets parse_year_number run only on year shapes. A two-word pair led by "twenty" passes only with
// a teen ("twenty twelve"), and a two-word pair led by a teen passes with a teen or a tens word.
std::optional<std::string> yearAlone(std::string_view l, const Words& ws) {
    const bool thousand = l.size() >= 12 && (l.starts_with("two thousand") || l.starts_with("one thousand"));
    const bool twentyTeen = ws.size() == 2 && ws[0] == "twenty" && contains(TEENS, ws[1]);
    const bool centuryYear =
        ws.size() == 2 && isYearStart(ws[0]) && (contains(TEENS, ws[1]) || contains(TENS, ws[1]));
    const bool longer = ws.size() >= 3 && (isYearStart(ws[0]) || ws[0] == "twenty");
    if (!thousand && !twentyTeen && !centuryYear && !longer) return std::nullopt;
    const auto year = parse_year_number(l);
    if (!year) return std::nullopt;
    return std::to_string(*year);
}

}  // namespace

// Exact, case-sensitive match; it returns the word itself.
std::optional<std::string> find_month(std::string_view word) {
    if (contains(MONTHS, word)) return std::string(word);
    return std::nullopt;
}

// Keeps only the digits of the ordinal reading, so a written "21st" becomes "21".
std::optional<std::string> parse_day_of_month(std::string_view phrase) {
    const auto written = ordinal::parse(phrase);
    if (!written) return std::nullopt;
    std::string digits;
    for (const char c : *written) {
        if (isAsciiDigit(c)) digits += c;
    }
    return digits;
}

// The checks run in order: "two thousand …", "one thousand …", a century word followed by a part
// below 100, and last a whole cardinal from 100 to 9999.
std::optional<int64_t> parse_year_number(std::string_view s) {
    // Every part of a year says one number: "twenty one twenty two" is no year 2023.
    const auto cardinal64 = [](std::string_view text) -> std::optional<int64_t> {
        if (!cardinal::well_formed(text)) return std::nullopt;
        const auto v = cardinal::words_to_number(text);
        if (!v) return std::nullopt;
        return toInt64(*v);
    };
    const Words ws = words(s);
    if (ws.empty()) return std::nullopt;
    // "two thousand" is 12 characters. The rest must be below 1000: "two thousand and five" gives
    // 2005 and "two thousand twenty" gives 2020.
    if (s.size() >= 12 && s.starts_with("two thousand")) {
        std::string_view rest = trim(s.substr(12));
        rest = trim(stripLeading(rest, "and "));
        if (rest.empty()) return 2000;
        // The rest is a year within the thousand: "two thousand nineteen hundred" is none.
        const auto n = cardinal64(rest);
        if (!n || *n >= 1000) return std::nullopt;
        return sum(2000, *n);
    }
    if (s.size() >= 12 && s.starts_with("one thousand")) {
        // The cardinal reading takes "and" only between number words; "one thousand and five" is 1005.
        std::string_view rest = trim(s.substr(12));
        if (rest.starts_with("and ")) rest = trim(rest.substr(4));
        if (rest.empty()) return 1000;
        const auto n = cardinal64(rest);
        if (!n || *n >= 1000) return std::nullopt;
        return sum(1000, *n);
    }
    // "nineteen eighty four" gives 1900 + 84. A rest of 100 or more, or one that does not parse,
    // leaves the loop and falls through to the whole reading.
    if (ws.size() >= 2) {
        for (const auto& [word, century] : CENTURIES) {
            if (ws[0] != word) continue;
            const std::string rest = join(ws, 1);
            const std::string_view r = rest;
            // "nineteen oh five" gives 1905. If the digits after "oh" fail, the text declines
            // without trying the whole reading.
            if (r.starts_with("oh ") || r.starts_with("o ")) {
                const auto n = cardinal64(r.substr(r.starts_with("oh ") ? 3 : 2));
                if (!n) return std::nullopt;
                return sum(century, *n);
            }
            const auto n = cardinal64(r);
            if (n && *n < 100) return sum(century, *n);
            // Only one century word can match the first word, so there is no point in looking
            // further.
            break;
        }
    }
    // A lower bound of 100 keeps small counts such as "fifty" from reading as years.
    const auto whole = cardinal64(s);
    if (whole && *whole >= 100 && *whole <= 9999) return whole;
    return std::nullopt;
}

namespace {

// Every form starts with one of a few words (a quarter, "the", a month, a year) or ends with an era
// or a decade.
bool mayBeDate(std::string_view text) {
    // A cheap screen on the first and last words only. "c" and "d" catch the spaced eras "b c" and
    // "a d".
    const std::string first = lower(firstWord(text));
    const std::string end = lower(lastWord(text));
    if (first == "first" || first == "second" || first == "third" || first == "fourth" || first == "twenty" ||
        first == "q" || isYearStart(first) || contains(MONTHS, first)) {
        return true;
    }
    if (first == "the" && containsIgnoringCase(text, " of ")) return true;
    if ((first == "one" || first == "two") && containsIgnoringCase(text, "thousand")) return true;
    if (end == "c" || end == "bc" || end == "d" || end == "ad") return true;
    // Tests the decade word as a suffix of the last word.
    return std::any_of(DECADES.begin(), DECADES.end(), [&](const auto& d) { return end.ends_with(d.first); });
}

// The order matters. A quarter phrase starts with "first" to "fourth", which the ordinal-day form
// never sees because quarter runs first.
std::optional<std::string> parseDate(std::string_view text, bool& yearAloneRead) {
    yearAloneRead = false;
    if (!mayBeDate(text)) return std::nullopt;
    const std::string_view trimmed = trim(text);
    const std::string lowered = lower(trimmed);
    const std::string_view l = lowered;
    const Words ws = words(l);
    const Words written = words(trimmed);
    if (auto r = quarter(l)) return r;
    if (auto r = quarterLabel(ws)) return r;
    if (auto r = era(l)) return r;
    if (auto r = decade(l)) return r;
    if (auto r = ordinalDay(l, written)) return r;
    // The written words line up with the lower-case ones unless lower-casing split or merged a word.
    if (written.size() == ws.size()) {
        if (auto r = monthAndYear(ws, written)) return r;
        if (auto r = monthAndDay(ws, written)) return r;
    }
    auto year = yearAlone(l, ws);
    // True only when every earlier form declined and the year-alone form matched.
    yearAloneRead = year.has_value();
    return year;
}

}  // namespace

// Drops the year-alone flag for callers that do not need it.
std::optional<std::string> parse(std::string_view text) {
    bool yearAloneRead = false;
    return parseDate(text, yearAloneRead);
}

std::optional<std::string> parse_telling_year_alone(std::string_view text, bool& yearAloneRead) {
    return parseDate(text, yearAloneRead);
}

}  // namespace textnorm::itn::en::date
