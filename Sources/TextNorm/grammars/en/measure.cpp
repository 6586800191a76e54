/*
 * Reads English measures. Each unit in the table has written forms plus singular and plural words,
 * and these become rewrite pieces. An integer "1" takes the singular. Any other cardinal or any
 * decimal takes the plural. An optional sign may come first, and an optional "/unit" adds "per".
 * In a size such as "20 x 30 ft", the sides become cardinal tokens joined by "by". Verbalize says
 * the number and any fractional digits after "point", then copies the unit words chosen in
 * classify.
 */
#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

// All written forms of a unit share its two readings, and the number before it picks which one is
// used.
struct Unit {
    std::vector<std::string> written;
    std::string one, many;
    // Read only after a space: glued to digits the letter is a plural ("the 1990s", "in my 20s").
    bool spacedOnly = false;
};

// The table is built on the first call and returned by reference afterwards.
const std::vector<Unit>& units() {
    static const std::vector<Unit> all = {
        {{"mm"}, "millimeter", "millimeters"},
        {{"cm"}, "centimeter", "centimeters"},
        {{"m"}, "meter", "meters"},
        {{"km"}, "kilometer", "kilometers"},
        {{"m²", "m2", "sq m"}, "square meter", "square meters"},
        {{"km²", "km2"}, "square kilometer", "square kilometers"},
        {{"m³", "m3"}, "cubic meter", "cubic meters"},
        {{"mg"}, "milligram", "milligrams"},
        {{"g"}, "gram", "grams"},
        {{"kg"}, "kilogram", "kilograms"},
        {{"ml", "mL"}, "milliliter", "milliliters"},
        {{"l", "L"}, "liter", "liters"},
        {{"ms"}, "millisecond", "milliseconds"},
        {{"s"}, "second", "seconds", true},
        {{"sec"}, "second", "seconds"},
        {{"min"}, "minute", "minutes"},
        {{"h", "hr", "hrs"}, "hour", "hours"},
        {{"Hz"}, "hertz", "hertz"},
        {{"kHz"}, "kilohertz", "kilohertz"},
        {{"MHz"}, "megahertz", "megahertz"},
        {{"GHz"}, "gigahertz", "gigahertz"},
        {{"W"}, "watt", "watts"},
        {{"kW"}, "kilowatt", "kilowatts"},
        {{"MW"}, "megawatt", "megawatts"},
        {{"kWh"}, "kilowatt hour", "kilowatt hours"},
        {{"V"}, "volt", "volts"},
        {{"mAh"}, "milliamp hour", "milliamp hours"},
        {{"KB", "kB"}, "kilobyte", "kilobytes"},
        {{"MB"}, "megabyte", "megabytes"},
        {{"GB"}, "gigabyte", "gigabytes"},
        {{"TB"}, "terabyte", "terabytes"},
        {{"ft"}, "foot", "feet"},
        {{"mi"}, "mile", "miles"},
        {{"lb", "lbs"}, "pound", "pounds"},
        {{"oz"}, "ounce", "ounces"},
        {{"mph"}, "mile per hour", "miles per hour"},
        {{"km/h", "kph"}, "kilometer per hour", "kilometers per hour"},
        {{"m/s"}, "meter per second", "meters per second"},
        {{"°C"}, "degree celsius", "degrees celsius"},
        {{"°F"}, "degree fahrenheit", "degrees fahrenheit"},
        {{"°"}, "degree", "degrees"},
        {{"%"}, "percent", "percent"},
    };
    return all;
}

}  // namespace

// "2 kg", "2kg", "1 km", "3.5 m", "-5 °C", "50%", "10 mg/kg", "20 x 30 ft": the unit agrees with the
// number, a decimal takes the plural.
ClassGrammar measure() {
    const Fst digit = asciiDigit();
    const Fst integer = integerDigits();
    const Fst one = accept("1");
    // "0 kg" and "21 kg" fall here and take the plural: "zero kilograms".
    const Fst notOne = integerOtherThanOne();
    // A decimal always goes with the plural, so "1.0 kg" reads "one point zero kilograms".
    const Fst decimal =
        concat({fieldOut("integer_part", integer), remove("."), fieldOut("fractional_part", plus(digit))});
    const Fst negative = negativeOut();

    // Units with spacedOnly set go into the spaced vectors. Every written form also goes into
    // written.
    std::vector<Fst> singular, plural, spacedSingular, spacedPlural, denominators;
    std::vector<std::string> written, denominatorsWritten;
    for (const auto& u : units()) {
        for (const auto& w : u.written) {
            (u.spacedOnly ? spacedSingular : singular).push_back(cross(w, u.one));
            (u.spacedOnly ? spacedPlural : plural).push_back(cross(w, u.many));
            written.push_back(w);
            // Forms with a slash, "%" or "°" cannot follow "/". For example, "10 mg/kg" becomes
            // units "milligrams per kilogram", with the denominator in the singular.
            if (w.find('/') == std::string::npos && w != "%" && w.find("°") == std::string::npos) {
                denominators.push_back(cross(w, u.one));
                denominatorsWritten.push_back(w);
            }
        }
    }
    // "10 mg/kg": the unit per one of another.
    const Fst per = optional(concat({cross("/", " per "), unite(denominators)}));
    // "2kg" and "2 kg" both match the first branch. Spaced-only units match only the second, so "2
    // s" is "two seconds" while "2s" is left alone.
    const auto unitAfter = [&per](const std::vector<Fst>& anyGap, const std::vector<Fst>& spaced) {
        return unite({concat({optional(remove(" ")), fieldOut("units", concat({unite(anyGap), per}))}),
                      concat({remove(" "), fieldOut("units", concat({unite(spaced), per}))})});
    };
    // Only the exact digit "1" gives the singular, as in "1 km" → "one kilometer".
    const Fst oneUnit = concat({fieldOut("integer_part", one), unitAfter(singular, spacedSingular)});
    const Fst manyUnits =
        concat({unite({fieldOut("integer_part", notOne), decimal}), unitAfter(plural, spacedPlural)});
    // Every number of the text enters both, so their shared starts are read once.
    const Fst reading = classToken(
        "measure", concat({optional(negative), optimize(unite({oneUnit, manyUnits})), preserveOrderOut()}));
    // Matches a unit as written, with its optional denominator, without rewriting it.
    const Fst writtenUnit =
        concat({oneOf(written), optional(concat({accept("/"), oneOf(denominatorsWritten)}))});
    // "20 x 30 ft", "2×4×8 m": the sides of a size are said with "by", the unit after the last one.
    const Fst side = classToken("cardinal", fieldOut("integer", integer));
    // Accepts " x ", " × ", "x" and "×" and turns each into a space, then emits a separate "by"
    // token. For "2×4×8 m", "2" and "4" become cardinal tokens and "8 m" is the measure.
    const Fst by =
        concat({unite({cross(" x ", " "), cross(" \u00D7 ", " "), cross("x", " "), cross("\u00D7", " ")}),
                nameToken(insert("by")), insert(" ")});
    // At least one side is required, and only the last number carries the unit.
    const Fst size = concat({plus(concat({side, by})), reading});
    const Fst classify = unite({reading, size, unreadableRunBefore(writtenUnit, numbers())});

    // Copies any bytes except a quote or backslash, so the unit words made in classify pass
    // through unchanged.
    const Fst text = plus(anyByteExcept("\"\\"));
    const Fst verbalize = tokenOf(
        wrapped("measure",
                concat({optional(negativeField(numbers())), field("integer_part", quoted(integerWords())),
                        optional(concat({insert(" point "), field("fractional_part", quoted(digitWords()))})),
                        insert(" "), field("units", quoted(text)), preserveOrderField()})));
    return {"measure", classify, verbalize};
}

}  // namespace textnorm::grammars::en
