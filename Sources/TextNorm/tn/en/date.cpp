/*
 * Recognises dates and year-like spans and reads them as words. parse tries decades, word dates
 * with a leading "the", plain word dates, numeric dates, quarters, era years and a bare four-digit
 * year in that order, and returns the first reading, so an earlier form wins when several could
 * apply. The public helpers for month names, day numbers, ordinal words and verbalize_year are the
 * shared building blocks, and verbalize_year also serves the address reader's house numbers. All
 * tables are constants; nothing is kept between calls.
 */
#include "TextNorm/tn/en/date.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::date {
namespace {

using namespace support;

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
// Index n - 1 holds the ordinal of day n, so ordinal_word covers 1 to 31 from this table.
constexpr std::array<std::string_view, 31> kDayOrdinals = {
    "first",         "second",        "third",        "fourth",        "fifth",        "sixth",       "seventh",
    "eighth",        "ninth",         "tenth",        "eleventh",      "twelfth",      "thirteenth",  "fourteenth",
    "fifteenth",     "sixteenth",     "seventeenth",  "eighteenth",    "nineteenth",   "twentieth",   "twenty first",
    "twenty second", "twenty third",  "twenty fourth", "twenty fifth", "twenty sixth", "twenty seventh",
    "twenty eighth", "twenty ninth",  "thirtieth",    "thirty first"};
// Maps the last word of a decade reading to its plural; the lookup is exact, so any other last
// word makes decade refuse the span.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kDecadePlurals = {{
    {"ten", "tens"}, {"twenty", "twenties"}, {"thirty", "thirties"}, {"forty", "forties"}, {"fifty", "fifties"},
    {"sixty", "sixties"}, {"seventy", "seventies"}, {"eighty", "eighties"}, {"ninety", "nineties"},
    {"hundred", "hundreds"}, {"thousand", "thousands"},
}};

std::string_view stripTrailingPoints(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Digit strings above UINT32_MAX are refused, since the results feed verbalize_year and
// ordinal_word, which take 32-bit values.
std::optional<uint32_t> parseU32(std::string_view s) {
    const auto value = parseDigitsI64(s);
    if (!value || *value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::string words(uint32_t n) { return number_to_words(n); }

std::string monthDayYear(const std::string& month, uint32_t day, const std::string& year) {
    return month + " " + ordinal_word(day) + " " + year;
}

// Decades: "1990s", "1990 s", "'90s".
std::optional<std::string> decade(std::string_view t) {
    if (t.empty() || t.back() != 's') return std::nullopt;  // both forms end in "s"; most spans do not
    std::string joined(t);
    // Joins the spaced form: "1990 s" becomes "1990s" by erasing the space before the final s.
    if (joined.size() >= 2 && endsWith(joined, " s")) joined.erase(joined.size() - 2, 1);
    if (joined.size() < 2 || joined.back() != 's') return std::nullopt;
    std::string_view rest = joined;
    rest.remove_suffix(1);
    // Drops the apostrophe of the short form, so "'90s" leaves "90".
    if (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
    if (!allDigits(rest)) return std::nullopt;
    const auto value = parseU32(rest);
    if (!value) return std::nullopt;
    std::string said;
    // Four digits need a year of at least 1000 ending in zero: 1990 reads words(19) " " words(90),
    // 1900 reads words(19) " hundred", 2000 reads words(2) " thousand".
    if (rest.size() == 4 && *value >= 1000 && *value % 10 == 0) {
        said = verbalize_year(*value);
    } else if (rest.size() == 2 && *value % 10 == 0 && *value != 0) {
        said = words(*value);
    } else {
        return std::nullopt;
    }
    // Only the last word is pluralised: for 1900 "hundred" becomes "hundreds", for 2000 "thousand"
    // becomes "thousands".
    const std::size_t space = said.rfind(' ');
    const std::string_view last = space == std::string::npos ? std::string_view(said) : std::string_view(said).substr(space + 1);
    const auto plural = pluralize_decade_word(last);
    if (!plural) return std::nullopt;
    return said.substr(0, said.size() - last.size()) + *plural;
}

std::optional<std::string> quarter(std::string_view t) {
    // The number is whatever precedes the first Q or q and the year whatever follows it, as in
    // "3Q2024" or "3 Q 24".
    std::size_t q = 0;
    while (q < t.size() && t[q] != 'Q' && t[q] != 'q') ++q;
    if (q == t.size()) return std::nullopt;
    const auto number = parseU32(trim(t.substr(0, q)));
    const std::string_view year = trim(t.substr(q + 1));
    if (!number || *number < 1 || *number > 4 || !allDigits(year) || (year.size() != 2 && year.size() != 4))
        return std::nullopt;
    // A two-digit year such as 24 takes verbalize_year's y <= 99 branch and is read as words(24).
    return "the " + ordinal_word(*number) + " quarter of " + verbalize_year(*parseU32(year));
}

std::optional<std::string> era(std::string_view t) {
    const std::size_t space = t.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    // The marker upper-cased without its points, read in place: nearly every span with a space gets here.
    char letters[2] = {};
    std::size_t count = 0;
    for (const char c : trim(t.substr(space + 1))) {
        if (c == '.') continue;
        // A third marker letter refuses the span before it could be written past the two-byte
        // buffer; points are skipped first, so "B.C." still yields "BC".
        if (count == 2) return std::nullopt;
        letters[count++] = toUpper(c);
    }
    const std::string_view marker(letters, count);
    if (marker != "AD" && marker != "BC") return std::nullopt;
    const auto year = parseU32(trim(t.substr(0, space)));
    if (!year) return std::nullopt;
    // The marker stays as letters: "500 B.C." reads verbalize_year(500) followed by "BC".
    return verbalize_year(*year) + " " + std::string(marker);
}

}  // namespace

std::optional<std::string> parse_month(std::string_view word) {
    const std::string w = lower(stripTrailingPoints(trim(word)));
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        // A full name or its first three letters match in any case, so "May" needs no special
        // entry, but "Sept" needs its own check.
        if (w == kMonths[i] || w == kMonths[i].substr(0, 3)) return std::string(kMonths[i]);
    }
    if (w == "sept") return std::string("september");
    return std::nullopt;
}

std::optional<uint32_t> parse_day(std::string_view word) {
    std::string_view w = trim(word);
    for (const std::string_view suffix : {"st", "nd", "rd", "th"}) {
        while (endsWith(w, suffix)) w.remove_suffix(suffix.size());
    }
    // Suffixes are stripped in the order st, nd, rd, th, each as often as it repeats, so "1st"
    // leaves "1" and "22nd" leaves "22".
    const auto day = parseU32(w);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    return day;
}

std::string ordinal_word(uint32_t n) {
    if (n >= 1 && n <= 31) return std::string(kDayOrdinals[n - 1]);
    // Beyond 31 the reading is words(n) with "th" appended directly.
    return words(n) + "th";
}

std::optional<std::string> month_num_name(uint32_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return std::string(kMonths[month - 1]);
}

// Traces: 105 reads words(1) " oh " words(5); 1905 has r = 5 and reads words(19) " oh " words(5);
// 2005 falls in 2001 to 2009 and reads "two thousand " words(5); 2024 reads words(20) " "
// words(24); 3000 reads words(3) " thousand".
std::string verbalize_year(uint32_t y) {
    if (y == 0) return "zero";
    if (y <= 99) return words(y);
    const uint32_t r = y % 100;
    if (y <= 999) {
        const uint32_t h = y / 100;
        if (r == 0) return words(h) + " hundred";
        if (r <= 9) return words(h) + " oh " + words(r);
        return words(h) + " " + words(r);
    }
    if (r == 0) return y % 1000 == 0 ? words(y / 1000) + " thousand" : words(y / 100) + " hundred";
    if (y >= 2001 && y <= 2009) return "two thousand " + words(r);
    return words(y / 100) + (r >= 10 ? " " : " oh ") + words(r);
}

std::optional<std::string> parse_year_field(std::string_view word) {
    if (!allDigits(word)) return std::nullopt;
    // A two-digit year with a leading zero such as "05" is spelled digit by digit, other two-digit
    // years are read as numbers, and only lengths 2 and 4 are accepted.
    if (word.size() == 2) return word.front() == '0' ? spell_digits(word) : words(*parseU32(word));
    if (word.size() == 4) return verbalize_year(*parseU32(word));
    return std::nullopt;
}

std::optional<std::string> pluralize_decade_word(std::string_view word) {
    for (const auto& [singular, plural] : kDecadePlurals)
        if (word == singular) return std::string(plural);
    return std::nullopt;
}

std::string with_year(std::string_view dateWords, const std::optional<std::string>& year, bool hadComma) {
    if (!year) return std::string(dateWords);
    return std::string(dateWords) + (hadComma ? ", " : " ") + *year;
}

std::optional<std::string> parse_word_date(std::string_view text) {
    // Most spans of a sentence have far more than three words: count before copying.
    std::size_t count = 0;
    bool inWord = false;
    // Counting stops once a fourth word is seen, so long spans are refused after a few words
    // instead of being copied in full.
    for (std::size_t i = 0; i < text.size() && count <= 3;) {
        const char32_t c = nextCharacter(text, i);
        const bool separator = c == U',' || c == U'-' || text::isWhiteSpace(c);
        if (!separator && !inWord) ++count;
        inWord = !separator;
    }
    if (count < 2 || count > 3) return std::nullopt;
    std::string spaced(text);
    // Commas and hyphens become spaces byte by byte, so "March 5, 2024" and "5-March-2024" split
    // the same way.
    for (char& c : spaced)
        if (c == ',' || c == '-') c = ' ';
    const std::vector<std::string_view> parts = splitWhiteSpace(spaced);
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    std::optional<std::string> year;
    if (parts.size() == 3) {
        // A third part must be a four-digit year, and trailing points are allowed, as in "2024.".
        const std::string_view y = stripTrailingPoints(trim(parts[2]));
        if (y.size() != 4 || !allDigits(y)) return std::nullopt;
        year = verbalize_year(*parseU32(y));
    }
    // A comma anywhere in the span, not only before the year, puts ", " before the year.
    const bool hadComma = text.find(',') != std::string_view::npos;
    // Month first gives "march fifth"; day first gives "the fifth of march", the form parse
    // expects after a leading "the ".
    if (const auto month = parse_month(parts[0])) {
        const auto day = parse_day(parts[1]);
        if (!day) return std::nullopt;
        return with_year(*month + " " + ordinal_word(*day), year, hadComma);
    }
    const auto day = parse_day(parts[0]);
    const auto month = parse_month(parts[1]);
    if (!day || !month) return std::nullopt;
    return with_year("the " + ordinal_word(*day) + " of " + *month, year, hadComma);
}

std::optional<std::string> parse_numeric_date(std::string_view text) {
    std::size_t slashes = 0;
    std::size_t dashes = 0;
    std::size_t points = 0;
    for (const char c : text) {
        slashes += c == '/';
        dashes += c == '-';
        points += c == '.';
    }
    // Exactly two separators of one kind are needed; when two kinds both occur twice, slash wins
    // over dash and dash over point.
    const char separator = slashes == 2 ? '/' : dashes == 2 ? '-' : points == 2 ? '.' : 0;
    if (separator == 0) return std::nullopt;
    const std::size_t first = text.find(separator);
    const std::size_t second = text.find(separator, first + 1);
    const std::string_view a = trim(text.substr(0, first));
    const std::string_view b = trim(text.substr(first + 1, second - first - 1));
    const std::string_view c = trim(text.substr(second + 1));
    if (const auto month = parse_month(a)) {
        const auto day = parse_day(b);
        const auto year = parse_year_field(c);
        if (!day || !year) return std::nullopt;
        return monthDayYear(*month, *day, *year);
    }
    // A four-character first field is read as year, month, day: "2024-03-05" reads march fifth,
    // then the year.
    if (a.size() == 4) {
        if (!allDigits(a)) return std::nullopt;
        const auto month = parseU32(b);
        const auto day = parse_day(c);
        if (!month || *month < 1 || *month > 12 || !day) return std::nullopt;
        return monthDayYear(*month_num_name(*month), *day, verbalize_year(*parseU32(a)));
    }
    const auto year = parse_year_field(c);
    const auto x = parseU32(a);
    const auto y = parseU32(b);
    if (!year || !x || !y) return std::nullopt;
    // A first number from 1 to 12 is taken as the month, so "03/05/24" is march fifth; the
    // day-first reading applies only when the first number is 13 to 31 and the second is a month.
    if (*x >= 1 && *x <= 12) {
        if (*y < 1 || *y > 31) return std::nullopt;
        return monthDayYear(*month_num_name(*x), *y, *year);
    }
    if (*x >= 13 && *x <= 31 && *y >= 1 && *y <= 12)
        return "the " + ordinal_word(*x) + " of " + *month_num_name(*y) + " " + *year;
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (auto said = decade(t)) return said;
    // A leading "the " is kept only when the rest is a day-first word date, whose reading already
    // starts with "the "; otherwise the whole span is tried again below.
    if (t.size() > 3 && startsWith(t, "the ")) {
        if (auto said = parse_word_date(t.substr(4)); said && startsWith(*said, "the ")) return said;
    }
    if (auto said = parse_word_date(t)) return said;
    if (auto said = parse_numeric_date(t)) return said;
    if (auto said = quarter(t)) return said;
    if (auto said = era(t)) return said;
    // A bare four-digit number counts as a year only from 1000 to 2099 and not on a hundred, so
    // 1900 and 2000 are refused here.
    if (t.size() == 4 && allDigits(t)) {
        const uint32_t year = *parseU32(t);
        if (year >= 1000 && year <= 2099 && year % 100 != 0) return verbalize_year(year);
    }
    return std::nullopt;
}

}  // namespace textnorm::tn::en::date
