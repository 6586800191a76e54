/*
 * Reads a spoken measure into a number and a unit symbol: "three square feet" gives "3 sq ft",
 * "sixty kilometers per hour" gives "60 km/h". parse screens the last word against every unit
 * ending, reads the phrases whose unit says "per", tries the rate forms split at "per", and falls
 * back to parse_number_and_unit. That function strips a unit phrase from the end and passes the
 * rest to readNumber. Units come from the ordered phrase table of get_unit_mappings and, for a
 * unit said alone, from a fallback list.
 */
#include "TextNorm/itn/en/measure.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/decimal.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::itn::en::measure {
namespace {

// Units said alone after "per", "square" or "cubic" that the phrase table lacks in that form, such
// as "second" or "minutes"; get_unit_symbol falls back to them and unitEnding takes their last
// words.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> FALLBACK_UNITS = {{
    {"foot", "ft"},       {"feet", "ft"},        {"mile", "mi"},       {"miles", "mi"},
    {"hour", "h"},        {"hours", "h"},        {"gram", "g"},        {"grams", "g"},
    {"meter", "m"},       {"meters", "m"},       {"liter", "l"},       {"liters", "l"},
    {"litre", "l"},       {"litres", "l"},       {"second", "s"},      {"seconds", "s"},
    {"minute", "min"},    {"minutes", "min"},    {"hectare", "ha"},    {"hectares", "ha"},
    {"kilogram", "kg"},   {"kilograms", "kg"},   {"kilometer", "km"},  {"kilometers", "km"},
    {"decimeter", "dm"},  {"decimeters", "dm"},  {"deci meter", "dm"}, {"deci meters", "dm"},
    {"nanometer", "nm"},  {"nanometers", "nm"},  {"centimeter", "cm"}, {"centimeters", "cm"},
    {"millimeter", "mm"}, {"millimeters", "mm"}, {"micrometer", "μm"}, {"micrometers", "μm"},
    {"milliliter", "ml"}, {"milliliters", "ml"},
}};

// Number words: the decimal class for the "point" forms, else the plain reading.
std::optional<std::string> readNumber(std::string_view numberWords) {
    const std::string_view w = trim(numberWords);
    const std::size_t point = w.find(" point ");
    // A quantity has one point: "two point three point one" is a version, not a measure.
    if (point != std::string_view::npos && w.find(" point ", point + 1) != std::string_view::npos)
        return std::nullopt;
    // Any single-point form, including one with no whole part, goes to decimal::parse ("point
    // five" gives ".5").
    if (point != std::string_view::npos || (w.size() >= 6 && w.starts_with("point "))) {
        return decimal::parse(w);
    }
    if (auto mixed = decimal::parse_mixed_number(w)) return mixed;
    // Two digits said side by side before a unit are two counts or a range ("two three hours", "three
    // four kilograms"), not the number their digits write.
    const auto ws = std::count(w.begin(), w.end(), ' ') == 1 ? words(w) : std::vector<std::string_view>{};
    // Both words must be digits other than zero; a pair with a zero goes on to the cardinal
    // reader.
    if (ws.size() == 2 && std::all_of(ws.begin(), ws.end(), [](std::string_view word) {
            const auto d = cardinal::single_digit_char(word);
            return d && *d != '0';
        }))
        return std::nullopt;
    // Anything else must read as a count that fits in 64 bits.
    const auto v = cardinal::count_words_to_number(w);
    if (!v || !toInt64(*v)) return std::nullopt;
    return toDecimal(*v);
}

// Only feet and miles take the "sq" prefix; every other symbol gets a trailing ²: "ft" gives "sq
// ft", "m" gives "m²".
std::string squared(std::string_view symbol) {
    if (symbol == "ft" || symbol == "mi") return "sq " + std::string(symbol);
    return std::string(symbol) + "²";
}

// The last words of every unit a reading can end with.
bool unitEnding(std::string_view word);

}  // namespace

// Built once, on the first call. Each phrase starts with a space, so ends_with matches whole
// words: "ten kilometers" does not end with " meters". Order decides the match: "five kilo watt
// hours" meets " kilo watt hours" before " watt hours" or " hours".
const std::vector<std::pair<std::string_view, std::string_view>>& get_unit_mappings() {
    static const std::vector<std::pair<std::string_view, std::string_view>> UNITS = {
        {" kilo watt hours", "kWh"},
        {" giga watt hours", "gWh"},
        {" mega watt hours", "MWh"},
        {" watt hours", "Wh"},
        {" kilograms force", "kgf"},
        {" astronomical units", "au"},
        {" miles per hour", "mph"},
        {" kilometers per hour", "km/h"},
        {" square kilometers", "km²"},
        {" square kilometer", "km²"},
        {" square meters", "m²"},
        {" square meter", "m²"},
        {" square feet", "sq ft"},
        {" square foot", "sq ft"},
        {" square miles", "sq mi"},
        {" square mile", "sq mi"},
        {" cubic meters", "m³"},
        {" cubic meter", "m³"},
        {" cubic deci meters", "dm³"},
        {" cubic decimeters", "dm³"},
        {" peta bytes", "pb"},
        {" petabytes", "pb"},
        {" giga bytes", "gb"},
        {" gigabytes", "gb"},
        {" mega bytes", "mb"},
        {" megabytes", "mb"},
        {" kilo bytes", "kb"},
        {" kilobytes", "kb"},
        {" kilobits", "kb"},
        {" bytes", "b"},
        {" megawatts", "mW"},
        {" megawatt", "mW"},
        {" kilowatts", "kW"},
        {" kilowatt", "kW"},
        {" gigawatts", "gW"},
        {" watts", "W"},
        {" watt", "W"},
        {" horsepower", "hp"},
        {" gigabits per second", "gbps"},
        {" gigabit per second", "gbps"},
        {" megabits per second", "mbps"},
        {" megabit per second", "mbps"},
        {" degrees celsius", "°C"},
        {" degree celsius", "°C"},
        {" degrees fahrenheit", "°F"},
        {" degree fahrenheit", "°F"},
        {" kelvin", "K"},
        {" megahertz", "mhz"},
        {" kilohertz", "khz"},
        {" hertz", "hz"},
        {" milli volt", "mv"},
        {" millivolts", "mv"},
        {" volts", "v"},
        {" volt", "v"},
        {" mega siemens", "ms"},
        {" micrometers", "μm"},
        {" micrometer", "μm"},
        {" nanometers", "nm"},
        {" nanometer", "nm"},
        {" millimeters", "mm"},
        {" millimeter", "mm"},
        {" centimeters", "cm"},
        {" centimeter", "cm"},
        {" kilometers", "km"},
        {" kilometer", "km"},
        {" meters", "m"},
        {" meter", "m"},
        {" feet", "ft"},
        {" foot", "ft"},
        {" miles", "mi"},
        {" mile", "mi"},
        {" ounces", "oz"},
        {" ounce", "oz"},
        {" kilograms", "kg"},
        {" kilogram", "kg"},
        {" grams", "g"},
        {" gram", "g"},
        {" kilo liters", "kl"},
        {" milliliters", "ml"},
        {" milliliter", "ml"},
        {" liters", "l"},
        {" liter", "l"},
        {" c c", "cc"},
        {" hectares", "ha"},
        {" hectare", "ha"},
        {" hours", "h"},
        {" hour", "h"},
        {" lumens", "lm"},
        {" lumen", "lm"},
        {" percent", "%"},
    };
    return UNITS;
}

// A unit said alone is matched against each table phrase without its leading space, as it stands
// or after stripTrailing drops "s", and then against the fallback words. The first match wins:
// "hour" finds "h" through " hours", while "seconds" is found only in the fallback list.
std::optional<std::string> get_unit_symbol(std::string_view unitWords) {
    const std::string_view w = trim(unitWords);
    for (const auto& [spoken, symbol] : get_unit_mappings()) {
        const std::string_view unit = spoken.substr(1);
        if (w == unit || w == stripTrailing(unit, "s")) return std::string(symbol);
    }
    for (const auto& [word, symbol] : FALLBACK_UNITS) {
        if (w == word) return std::string(symbol);
    }
    return std::nullopt;
}

// Expects lower-case text, as the table is; a leading "minus " comes back as "-" before the
// number.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view t) {
    bool negative = false;
    if (t.size() >= 6 && t.starts_with("minus ")) {
        negative = true;
        t.remove_prefix(6);
    }
    std::string_view numberWords;
    std::string unit;
    if (t.size() >= 15 && t.ends_with(" miles per hour")) {
        unit = "mph";
        numberWords = t.substr(0, t.size() - 15);
    } else if (const std::size_t sq = t.rfind(" square "); sq != std::string_view::npos) {
        const auto symbol = get_unit_symbol(t.substr(sq + 8));
        if (!symbol) return std::nullopt;
        unit = squared(*symbol);
        numberWords = t.substr(0, sq);
    } else if (const std::size_t cu = t.rfind(" cubic "); cu != std::string_view::npos) {
        const auto symbol = get_unit_symbol(t.substr(cu + 7));
        if (!symbol) return std::nullopt;
        unit = *symbol + "³";
        numberWords = t.substr(0, cu);
    } else {
        bool found = false;
        // The first table phrase the text ends with is the unit; if none matches, the reading is
        // declined.
        for (const auto& [spoken, symbol] : get_unit_mappings()) {
            if (!t.ends_with(spoken)) continue;
            unit = symbol;
            numberWords = t.substr(0, t.size() - spoken.size());
            found = true;
            break;
        }
        if (!found) return std::nullopt;
    }
    // A number that does not read declines the reading, even with a known unit.
    auto number = readNumber(numberWords);
    if (!number) return std::nullopt;
    return std::make_pair((negative ? "-" : "") + *number, unit);
}

namespace {

// Built once from the last word of each table phrase, also after stripTrailing drops "s" ("meter"
// from " meters"), and from each fallback entry.
bool unitEnding(std::string_view word) {
    static const std::unordered_set<std::string_view> ENDINGS = [] {
        std::unordered_set<std::string_view> out;
        for (const auto& [spoken, symbol] : get_unit_mappings()) {
            out.insert(lastWord(spoken));
            out.insert(lastWord(stripTrailing(spoken, "s")));
        }
        for (const auto& [words, symbol] : FALLBACK_UNITS) out.insert(lastWord(words));
        return out;
    }();
    return ENDINGS.contains(word);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
    // Cheap screen: a text whose last word ends no known unit is declined before any other work.
    if (!unitEnding(lower(lastWord(text)))) return std::nullopt;
    const std::string lowered = lower(trim(text));
    const std::string_view t = trim(lowered);
    // A whole-phrase unit whose number does not read skips the rate forms.
    bool wholePhrase = false;
    // Phrases whose unit itself says "per" are read whole; if their number does not read,
    // wholePhrase keeps them out of the splits at "per" below.
    if (t.size() >= 15) {
        if (t.ends_with(" miles per hour")) {
            wholePhrase = true;
            if (const auto n = readNumber(t.substr(0, t.size() - 15))) return *n + " mph";
        } else if (t.size() >= 38 && t.ends_with(" kilograms force per square centimeter")) {
            wholePhrase = true;
            if (const auto n = readNumber(t.substr(0, t.size() - 38))) return *n + " kgf/cm²";
        }
    }
    if (wholePhrase) {
        // Straight to the number-and-unit form below.
    } else if (const std::size_t at = t.find(" per square "); at != std::string_view::npos) {
        // A bare number over a squared unit: "five per square meter" gives "5 /m²". This test and
        // the cubic one come before the plain " per " test, which would also find them.
        const auto n = readNumber(t.substr(0, at));
        const auto u = get_unit_symbol(t.substr(at + 12));
        if (n && u) return *n + " /" + *u + "²";
    } else if (const std::size_t cu = t.find(" per cubic "); cu != std::string_view::npos) {
        const auto n = readNumber(t.substr(0, cu));
        const auto u = get_unit_symbol(t.substr(cu + 11));
        if (n && u) return *n + " /" + *u + "³";
    } else if (const std::size_t per = t.find(" per "); per != std::string_view::npos) {
        // A number with its unit over a second unit. If the split fails, the whole text is tried
        // next: "three gigabits per second" has no " gigabits" entry, so the whole text then
        // matches " gigabits per second" and gives "3 gbps".
        const auto first = parse_number_and_unit(t.substr(0, per));
        const auto u = get_unit_symbol(t.substr(per + 5));
        if (first && u) return first->first + " " + first->second + "/" + *u;
    }
    if (const auto both = parse_number_and_unit(t)) return both->first + " " + both->second;
    return std::nullopt;
}

}  // namespace textnorm::itn::en::measure
