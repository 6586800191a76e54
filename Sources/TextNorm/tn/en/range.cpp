/*
 * Reads two values joined by "+", "x" or "-" as spoken sums, sizes and ranges, handing each side
 * to the date, cardinal, money, time or measure parsers. parse tries "mid-" dates, then "+", then
 * "x", then "-". For a dash it tries money, times, measures, decades, years and finally plain
 * numbers. The first form whose parsers accept both sides wins. Each split is at the first
 * occurrence of the character, and joined yields nothing unless both sides were read.
 */
#include "TextNorm/tn/en/range.hpp"

#include <array>

#include "TextNorm/tn/en/cardinal.hpp"
#include "TextNorm/tn/en/date.hpp"
#include "TextNorm/tn/en/measure.hpp"
#include "TextNorm/tn/en/money.hpp"
#include "TextNorm/tn/en/support.hpp"
#include "TextNorm/tn/en/time.hpp"

namespace textnorm::tn::en::range {
namespace {

using namespace support;

constexpr std::array<std::string_view, 5> kCurrencySigns = {"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"};

bool startsWithCurrency(std::string_view s) {
    for (const std::string_view sign : kCurrencySigns)
        if (startsWith(s, sign)) return true;
    return false;
}

// Splits at the first `c` when both sides, trimmed, are non-empty.
bool splitAt(std::string_view t, char c, std::string_view& left, std::string_view& right) {
    const std::size_t at = t.find(c);
    if (at == std::string_view::npos) return false;
    left = trim(t.substr(0, at));
    right = trim(t.substr(at + 1));
    // An empty side rejects the split: "-5" is not split, so a leading minus sign never reads as a
    // range.
    return !left.empty() && !right.empty();
}

// An optional apostrophe (counted only when `apostropheNeedsMore` allows), digits and a final "s".
bool decadeShape(std::string_view s, bool apostropheCounts) {
    if (s.size() < 2 || s.back() != 's') return false;
    std::string_view digits = s.substr(0, s.size() - 1);
    if (apostropheCounts && !digits.empty() && digits.front() == '\'') digits.remove_prefix(1);
    return allDigits(digits);
}

std::optional<std::string> joined(const std::optional<std::string>& a, std::string_view with,
                                  const std::optional<std::string>& b) {
    if (!a || !b) return std::nullopt;
    return *a + std::string(with) + *b;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    // Example: "mid-1990s" has its date read after the four-character prefix and is said as "mid "
    // followed by that reading.
    if (startsWith(t, "mid-")) {
        const auto d = date::parse(t.substr(4));
        if (!d) return std::nullopt;
        return "mid " + *d;
    }
    std::string_view left;
    std::string_view right;
    if (splitAt(t, '+', left, right)) return joined(cardinal::parse(left), " plus ", cardinal::parse(right));
    // A failed "x" reading falls through to the dash forms, unlike "+", which returns at once.
    if (splitAt(t, 'x', left, right)) {
        if (auto said = joined(cardinal::parse(left), " x ", cardinal::parse(right))) return said;
    }
    if (!splitAt(t, '-', left, right)) return std::nullopt;
    if (startsWithCurrency(left) && startsWithCurrency(right))
        return joined(money::parse(left), " to ", money::parse(right));
    if (auto said = joined(time::parse(left), " to ", time::parse(right))) return said;
    // Only the right side carries the unit, as in "5-10 kg"; the left is read as a bare number.
    if (const auto measure = measure::parse(right)) return joined(cardinal::parse(left), " to ", measure);
    // Both sides must look like decades, such as "1960s-70s", before date::parse is asked to read
    // them.
    if (decadeShape(left, true) && decadeShape(right, right.size() > 1))
        return joined(date::parse(left), " to ", date::parse(right));
    // Example: "1990-95" says the first as a year and the second as a cardinal, while "1990-1995"
    // says both as years; the dereferences hold because four digits always fit.
    if (left.size() == 4 && allDigits(left) && allDigits(right)) {
        const std::string from = date::verbalize_year(static_cast<uint32_t>(*parseDigitsI64(left)));
        std::optional<std::string> to;
        if (right.size() == 4) to = date::verbalize_year(static_cast<uint32_t>(*parseDigitsI64(right)));
        else to = cardinal::parse(right);
        if (!to) return std::nullopt;
        return from + " to " + *to;
    }
    // Any other pair of numbers keeps a spoken dash between them instead of "to".
    return joined(cardinal::parse(left), " - ", cardinal::parse(right));
}

}  // namespace textnorm::tn::en::range
