/*
 * Builds the French measure class from a table of units, each with its written abbreviations,
 * singular and plural names, and a gender flag. The measure function splits that table into the
 * forms that measureClassify matches and a list of feminine spoken names. The verbalizer passes
 * integer counts to agreeingCount, which reads the number to agree with the unit's gender and adds
 * "de" after round millions. Decimal amounts go through withDecimals, which reads the integer part
 * as a cardinal and the fractional part digit by digit before the unit name.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {
namespace {

// Gender defaults to masculine, so only feminine units set the flag.
struct FrUnit {
    UnitForms forms;
    bool feminine = false;
};

const std::vector<FrUnit>& frUnits() {
    // Built once on first use and returned by reference; "t", "ms", "s" and "min" are the feminine
    // entries.
    static const std::vector<FrUnit> all = {
        {{{"mm"}, "millimètre", "millimètres"}},
        {{{"cm"}, "centimètre", "centimètres"}},
        {{{"m"}, "mètre", "mètres"}},
        {{{"km"}, "kilomètre", "kilomètres"}},
        {{{"m²", "m2"}, "mètre carré", "mètres carrés"}},
        {{{"km²", "km2"}, "kilomètre carré", "kilomètres carrés"}},
        {{{"m³", "m3"}, "mètre cube", "mètres cubes"}},
        {{{"mg"}, "milligramme", "milligrammes"}},
        {{{"g"}, "gramme", "grammes"}},
        {{{"kg"}, "kilogramme", "kilogrammes"}},
        {{{"t"}, "tonne", "tonnes"}, true},
        {{{"ml", "mL"}, "millilitre", "millilitres"}},
        {{{"cl", "cL"}, "centilitre", "centilitres"}},
        {{{"l", "L"}, "litre", "litres"}},
        {{{"ms"}, "milliseconde", "millisecondes"}, true},
        {{{"s"}, "seconde", "secondes"}, true},
        {{{"min"}, "minute", "minutes"}, true},
        {{{"Hz"}, "hertz", "hertz"}},
        {{{"kHz"}, "kilohertz", "kilohertz"}},
        {{{"MHz"}, "mégahertz", "mégahertz"}},
        {{{"GHz"}, "gigahertz", "gigahertz"}},
        {{{"W"}, "watt", "watts"}},
        {{{"kW"}, "kilowatt", "kilowatts"}},
        {{{"kWh"}, "kilowattheure", "kilowattheures"}},
        {{{"V"}, "volt", "volts"}},
        {{{"Ko"}, "kilooctet", "kilooctets"}},
        {{{"Mo"}, "mégaoctet", "mégaoctets"}},
        {{{"Go"}, "gigaoctet", "gigaoctets"}},
        {{{"To"}, "téraoctet", "téraoctets"}},
        {{{"km/h"}, "kilomètre par heure", "kilomètres par heure"}},
        {{{"m/s"}, "mètre par seconde", "mètres par seconde"}},
        {{{"°C"}, "degré Celsius", "degrés Celsius"}},
        {{{"°F"}, "degré Fahrenheit", "degrés Fahrenheit"}},
        {{{"°"}, "degré", "degrés"}},
        {{{"%"}, "pour cent", "pour cent"}},
    };
    return all;
}

}  // namespace

// "2 kg" deux kilogrammes, "1 km" un kilomètre, "21 t" vingt et une tonnes, "1,5 km" un virgule cinq
// kilomètre (French keeps the singular below two), "-5 °C", "50 %" cinquante pour cent. Hours are
// read by the time class ("2 h").
ClassGrammar measure() {
    std::vector<UnitForms> forms;
    std::vector<std::string> feminine;
    for (const auto& u : frUnits()) {
        forms.push_back(u.forms);
        // Both the singular and the plural names are listed, so agreeingCount finds the units
        // field's text whichever form it holds.
        if (u.feminine) feminine.insert(feminine.end(), {u.forms.one, u.forms.many});
    }
    const Fst classify = measureClassify(forms, integerDigits(), numbers(), true);
    const Fst text = plus(anyByteExcept("\"\\"));
    // The unit text is copied as it is, so a decimal reading does not change the unit name's
    // number.
    const Fst withDecimals =
        concat({field("integer_part", quoted(integerWords())), insert(" virgule "),
                field("fractional_part", quoted(digitWords())), insert(" "), field("units", quoted(text))});
    const Fst verbalize = tokenOf(
        wrapped("measure", concat({optional(negativeField(numbers())),
                                   unite({agreeingCount("integer_part", "units", feminine), withDecimals}),
                                   preserveOrderField()})));
    return {"measure", classify, verbalize, 0.0f, writtenWithStop(forms)};
}

}  // namespace textnorm::grammars::fr
