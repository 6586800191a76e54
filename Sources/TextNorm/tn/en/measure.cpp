/*
 * Reads a number with a unit of measure, such as "5 km", "-1.5 kg", "2 million km", "10x20 m2" or
 * "5/kg", in words. parse tries, in order, a decimal with a suffix word, then a two-sided
 * dimension, then every table key the text ends with, longest first, handing the text before the
 * key to numberAndUnit. As a last resort it splits at the first slash and reads a rate. Units come
 * from a function-local static table built on first use and matched by exact key.
 */
#include "TextNorm/tn/en/measure.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/support.hpp"

namespace textnorm::tn::en::measure {
namespace {

using namespace support;

using UnitEntry = std::pair<std::string_view, UnitInfo>;

// Keys match exactly and case matters, so "l" and "L" are listed separately. Among keys of equal
// length found by parse, table order decides which is tried first.
const std::vector<UnitEntry>& units() {
    static const std::vector<UnitEntry> UNITS = {
        {"mm", {"millimeter", "millimeters"}}, {"cm", {"centimeter", "centimeters"}}, {"m", {"meter", "meters"}},
        {"km", {"kilometer", "kilometers"}},   {"in", {"inch", "inches"}},             {"ft", {"foot", "feet"}},
        {"yd", {"yard", "yards"}},             {"mi", {"mile", "miles"}},              {"mg", {"milligram", "milligrams"}},
        {"g", {"gram", "grams"}},              {"kg", {"kilogram", "kilograms"}},      {"lb", {"pound", "pounds"}},
        {"lbs", {"pound", "pounds"}},          {"oz", {"ounce", "ounces"}},            {"t", {"ton", "tons"}},
        {"ml", {"milliliter", "milliliters"}}, {"l", {"liter", "liters"}},             {"L", {"liter", "liters"}},
        {"gal", {"gallon", "gallons"}},
        {"km/h", {"kilometer per hour", "kilometers per hour"}}, {"kmh", {"kilometer per hour", "kilometers per hour"}},
        {"kph", {"kilometer per hour", "kilometers per hour"}},  {"mph", {"mile per hour", "miles per hour"}},
        {"m/s", {"meter per second", "meters per second"}},      {"mbps", {"megabit per second", "megabits per second"}},
        {"gbps", {"gigabit per second", "gigabits per second"}}, {"kbps", {"kilobit per second", "kilobits per second"}},
        {"s", {"second", "seconds"}},          {"sec", {"second", "seconds"}},         {"min", {"minute", "minutes"}},
        {"h", {"hour", "hours"}},              {"hr", {"hour", "hours"}},              {"hrs", {"hour", "hours"}},
        {"\u00B0C", {"degree Celsius", "degrees Celsius"}},      {"C", {"degree Celsius", "degrees Celsius"}},
        {"\u00B0F", {"degree Fahrenheit", "degrees Fahrenheit"}}, {"F", {"degree Fahrenheit", "degrees Fahrenheit"}},
        {"\u00B0K", {"kelvin", "kelvin"}},     {"KB", {"kilobyte", "kilobytes"}},      {"MB", {"megabyte", "megabytes"}},
        {"GB", {"gigabyte", "gigabytes"}},     {"TB", {"terabyte", "terabytes"}},
        {"sq ft", {"square foot", "square feet"}}, {"sq m", {"square meter", "square meters"}},
        {"sq km", {"square kilometer", "square kilometers"}},
        {"mm\u00B3", {"cubic millimeter", "cubic millimeters"}}, {"cm\u00B3", {"cubic centimeter", "cubic centimeters"}},
        {"m\u00B3", {"cubic meter", "cubic meters"}},            {"km\u00B3", {"cubic kilometer", "cubic kilometers"}},
        {"Hz", {"hertz", "hertz"}},            {"kHz", {"kilohertz", "kilohertz"}},    {"MHz", {"megahertz", "megahertz"}},
        {"GHz", {"gigahertz", "gigahertz"}},   {"psi", {"p s i", "p s i"}},            {"atm", {"atmosphere", "atmospheres"}},
        {"%", {"percent", "percent"}},
    };
    return UNITS;
}

// Only a plural is stored, so even "1x1 m2" ends in "square meters".
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kDimensionUnits = {{
    {"m2", "square meters"}, {"m\u00B2", "square meters"}, {"km2", "square kilometers"},
    {"km\u00B2", "square kilometers"}, {"cm2", "square centimeters"}, {"cm\u00B2", "square centimeters"},
    {"mm2", "square millimeters"}, {"mm\u00B2", "square millimeters"}, {"ft2", "square feet"},
    {"m3", "cubic meters"}, {"m\u00B3", "cubic meters"}, {"km3", "cubic kilometers"}, {"km\u00B3", "cubic kilometers"},
}};

// These are matched in lower case, so "2 Million km" counts.
constexpr std::array<std::string_view, 4> kScaleWords = {"thousand", "million", "billion", "trillion"};

// Digits after every comma is removed, fitting 128 bits; read with "and".
std::optional<std::string> integerText(std::string_view s) {
    const auto value = parseU128(removeAll(s, ','));
    if (!value) return std::nullopt;
    return number_to_words_and(*value);
}

std::optional<UnitInfo> unitFor(std::string_view key) {
    for (const auto& [k, info] : units())
        if (k == key) return info;
    return std::nullopt;
}

// Reads a decimal with a letter suffix: "2.5-fold" gives the reading of 2, "point", the spelled
// digit 5, then "fold", and "1.5x" ends in "x". Any dash takes the first branch, so "1-2.5x" fails
// instead of falling through to the "x" case.
std::optional<std::string> decimalWithSuffix(std::string_view t) {
    std::string_view prefix;
    std::string suffix;
    if (const std::size_t dash = t.find('-'); dash != std::string_view::npos) {
        suffix = std::string(t.substr(dash + 1));
        if (!allLetters(suffix)) return std::nullopt;
        prefix = t.substr(0, dash);
    } else if (t.back() == 'x' || t.back() == 'X') {
        suffix = "x";
        prefix = t.substr(0, t.size() - 1);
    } else {
        return std::nullopt;
    }
    const std::size_t point = prefix.find('.');
    if (point == std::string_view::npos || !allDigits(prefix.substr(point + 1))) return std::nullopt;
    const auto whole = integerText(prefix.substr(0, point));
    if (!whole) return std::nullopt;
    return *whole + " point " + spell_digits(prefix.substr(point + 1)) + " " + suffix;
}

// Reads numberPart, the text before the unit key, with that unit. It gives no value when the part
// is no number, so parse can try its next candidate key.
std::optional<std::string> numberAndUnit(std::string_view numberPart, std::string_view key, const UnitInfo& unit) {
    std::string_view number = trim(numberPart);
    if (number.empty()) return std::nullopt;
    // "1990 s" is a decade, not seconds.
    if (key == "s" && number.size() == 4 && allDigits(number) && (number.back() == '0')) return std::nullopt;
    const std::vector<std::string_view> words = splitWhiteSpace(number);
    // A count ending in a scale word, as in "2 million km", reads as the integer, the scale word
    // and the plural unit. Only a head that integerText accepts takes this path; a head like "1.5
    // million" falls through and fails on its letters.
    if (words.size() >= 2) {
        const std::string last = lower(words.back());
        if (std::find(kScaleWords.begin(), kScaleWords.end(), last) != kScaleWords.end()) {
            // The head is everything in number before the last word, found by that word's offset
            // within number.
            const std::string_view head = trimEnd(number.substr(0, static_cast<std::size_t>(words.back().data() - number.data())));
            if (const auto said = integerText(head)) return *said + " " + last + " " + std::string(unit.plural);
        }
    }
    bool negative = false;
    if (number.front() == '-') {
        negative = true;
        number = trim(number.substr(1));
    }
    const std::string digits = removeAll(number, ',');
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (!isDigit(c) && c != '.') return std::nullopt;
    const std::string sign = negative ? "minus " : "";
    const std::size_t point = digits.find('.');
    if (point != std::string::npos) {
        const std::string_view whole = std::string_view(digits).substr(0, point);
        const std::string_view fraction = std::string_view(digits).substr(point + 1);
        // A point with no digit after it ends a sentence: "high. %" and "1. km" are no decimals.
        if (fraction.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
        // A missing whole part counts as 0, as in ".5 km". A decimal always takes the plural, even
        // "1.0 km".
        int64_t value = 0;
        if (!whole.empty()) {
            const auto parsed = parseDigitsI64(whole);
            if (!parsed) return std::nullopt;
            value = *parsed;
        }
        return sign + number_to_words_and(static_cast<unsigned __int128>(value)) + " point " + spell_digits(fraction) +
               " " + std::string(unit.plural);
    }
    const auto value = parseU128(digits);
    if (!value) return std::nullopt;
    // Only a value of exactly 1 takes the singular, and the sign plays no part, so "-1 km" ends in
    // "kilometer".
    return sign + number_to_words_and(*value) + " " + std::string(*value == 1 ? unit.singular : unit.plural);
}

}  // namespace

// Only the first space splits the sides from the unit, so "10x20 m2" reads as ten by twenty square
// meters while "10 x 20 m2" fails. The unit text must match a table entry exactly, and each side
// must be an integer that parseU128 accepts.
std::optional<std::string> parse_dimension(std::string_view t) {
    const std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view unitText = t.substr(space + 1);
    const auto unit = std::find_if(kDimensionUnits.begin(), kDimensionUnits.end(),
                                   [&](const auto& entry) { return entry.first == unitText; });
    if (unit == kDimensionUnits.end()) return std::nullopt;
    const std::string_view sides = t.substr(0, space);
    const std::size_t x = sides.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    const auto left = parseU128(sides.substr(0, x));
    const auto right = parseU128(sides.substr(x + 1));
    if (!left || !right) return std::nullopt;
    return number_to_words_and(*left) + " by " + number_to_words_and(*right) + " " + std::string(unit->second);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    if (auto said = decimalWithSuffix(t)) return said;
    if (auto said = parse_dimension(t)) return said;

    std::vector<const UnitEntry*> candidates;
    for (const UnitEntry& entry : units()) {
        const std::string_view key = entry.first;
        // The last-byte test skips most keys before endsWith. A single-letter key needs a space
        // before it, but other keys may also follow a digit. So "10km" matches "km" but not "m",
        // "5 m" matches "m", "5m" matches nothing, and "50%" matches because "%" is no letter.
        if (key.back() != t.back() || !endsWith(t, key)) continue;
        const std::size_t at = t.size() - key.size();
        const bool single = key.size() == 1 && isLetter(key.front());
        if (at == 0 || (single ? t[at - 1] == ' ' : (t[at - 1] == ' ' || isDigit(t[at - 1]))))
            candidates.push_back(&entry);
    }
    // Longest key first, with a stable sort so table order breaks ties. In "5 sq km", "sq km" is
    // tried before "km"; if a key's number part fails, the next candidate is tried.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const UnitEntry* a, const UnitEntry* b) { return a->first.size() > b->first.size(); });
    for (const UnitEntry* entry : candidates) {
        if (auto said = numberAndUnit(t.substr(0, t.size() - entry->first.size()), entry->first, entry->second))
            return said;
    }

    // The text after the first slash must be an exact unit key, read in the singular after "per".
    // "60 mi/h" gives the reading of "60 mi" and then "per hour"; "5/kg" falls back to integerText
    // for the bare 5.
    const std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto unit = unitFor(trim(t.substr(slash + 1)));
    if (!unit) return std::nullopt;
    const std::string_view left = trim(t.substr(0, slash));
    // The left side holds no "/" once cut at the first one, so this recursion is one deep.
    std::optional<std::string> reading = parse(left);
    if (!reading) reading = integerText(left);
    if (!reading) return std::nullopt;
    return *reading + " per " + std::string(unit->singular);
}

}  // namespace textnorm::tn::en::measure
