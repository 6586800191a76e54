/*
 * Builds the German measure class from a table of units, each with its written forms, its singular
 * and plural names and whether it is feminine. measure() flattens the table into the forms handed
 * to measureClassify and into a list of feminine singular names. The verbalizer reads the token's
 * optional sign, integer part, optional fractional part and unit text. It picks "eine" or "ein"
 * for a bare 1 by testing the unit text against that list.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {
namespace {

struct DeUnit {
    UnitForms forms;
    bool feminine = false;  // "eine Stunde", "ein Meter"
};

const std::vector<DeUnit>& deUnits() {
    // Built on the first call and kept from then on; every call returns a reference to the same
    // vector.
    static const std::vector<DeUnit> all = {
        {{{"mm"}, "Millimeter", "Millimeter"}},
        {{{"cm"}, "Zentimeter", "Zentimeter"}},
        {{{"m"}, "Meter", "Meter"}},
        {{{"km"}, "Kilometer", "Kilometer"}},
        {{{"m²", "m2", "qm"}, "Quadratmeter", "Quadratmeter"}},
        {{{"km²", "km2"}, "Quadratkilometer", "Quadratkilometer"}},
        {{{"m³", "m3"}, "Kubikmeter", "Kubikmeter"}},
        {{{"mg"}, "Milligramm", "Milligramm"}},
        {{{"g"}, "Gramm", "Gramm"}},
        {{{"kg"}, "Kilogramm", "Kilogramm"}},
        {{{"t"}, "Tonne", "Tonnen"}, true},
        {{{"ml"}, "Milliliter", "Milliliter"}},
        {{{"l"}, "Liter", "Liter"}},
        {{{"ms"}, "Millisekunde", "Millisekunden"}, true},
        {{{"s", "Sek."}, "Sekunde", "Sekunden"}, true},
        {{{"min", "Min."}, "Minute", "Minuten"}, true},
        {{{"h", "Std."}, "Stunde", "Stunden"}, true},
        {{{"Hz"}, "Hertz", "Hertz"}},
        {{{"kHz"}, "Kilohertz", "Kilohertz"}},
        {{{"MHz"}, "Megahertz", "Megahertz"}},
        {{{"GHz"}, "Gigahertz", "Gigahertz"}},
        {{{"W"}, "Watt", "Watt"}},
        {{{"kW"}, "Kilowatt", "Kilowatt"}},
        {{{"kWh"}, "Kilowattstunde", "Kilowattstunden"}, true},
        {{{"V"}, "Volt", "Volt"}},
        {{{"mAh"}, "Milliamperestunde", "Milliamperestunden"}, true},
        {{{"KB", "kB"}, "Kilobyte", "Kilobyte"}},
        {{{"MB"}, "Megabyte", "Megabyte"}},
        {{{"GB"}, "Gigabyte", "Gigabyte"}},
        {{{"TB"}, "Terabyte", "Terabyte"}},
        {{{"km/h"}, "Kilometer pro Stunde", "Kilometer pro Stunde"}},
        {{{"m/s"}, "Meter pro Sekunde", "Meter pro Sekunde"}},
        {{{"°C"}, "Grad Celsius", "Grad Celsius"}},
        {{{"°F"}, "Grad Fahrenheit", "Grad Fahrenheit"}},
        {{{"°"}, "Grad", "Grad"}},
        {{{"%"}, "Prozent", "Prozent"}},
    };
    return all;
}

}  // namespace

// "2 kg", "1 km", "1 h", "3,5 m", "-5 °C", "50 %": the unit agrees with the number, and "1" takes the
// unit's gender ("ein Kilometer", "eine Stunde"); a decimal takes the plural.
ClassGrammar measure() {
    std::vector<UnitForms> forms;
    std::vector<std::string> feminineOnes;
    for (const auto& u : deUnits()) {
        forms.push_back(u.forms);
        // Only the singular name is kept, because the verbalizer compares it with the unit text
        // that follows a bare "1".
        if (u.feminine) feminineOnes.push_back(u.forms.one);
    }
    const Fst classify = measureClassify(forms, integerDigits(), numbers());

    const Fst text = plus(anyByteExcept("\"\\"));
    const Fst feminine = oneOf(feminineOnes);
    // "1" with a unit text equal to a feminine singular, such as "Stunde", gives "eine Stunde";
    // any other unit text gives "ein", as in "ein Meter". Taking the feminine names out of the
    // second branch keeps the two branches from both matching.
    const Fst one =
        unite({concat({field("integer_part", quoted(cross("1", "eine "))), field("units", quoted(feminine))}),
               concat({field("integer_part", quoted(cross("1", "ein "))),
                       field("units", quoted(difference(text, feminine)))})});
    // Every other amount: a whole run other than "1" read through integerWords, or a whole and a
    // fractional part. There the whole part is always a cardinal, so "1,5 h" reads "eins Komma
    // fünf" before the unit text, never "ein".
    const Fst many =
        concat({unite({field("integer_part",
                             quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
                       concat({field("integer_part", quoted(integerWords())), insert(" Komma "),
                               field("fractional_part", quoted(digitWords()))})}),
                insert(" "), field("units", quoted(text))});
    const Fst verbalize = tokenOf(wrapped(
        "measure", concat({optional(negativeField(numbers())), unite({one, many}), preserveOrderField()})));
    return {"measure", classify, verbalize, 0.0f, writtenWithStop(forms)};
}

}  // namespace textnorm::grammars::de
