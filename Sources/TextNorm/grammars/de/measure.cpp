#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {
namespace {

struct DeUnit {
    std::vector<std::string> written;
    std::string one, many;
    bool feminine = false;  // "eine Stunde", "ein Meter"
};

const std::vector<DeUnit>& deUnits() {
    static const std::vector<DeUnit> all = {
        {{"mm"}, "Millimeter", "Millimeter"},
        {{"cm"}, "Zentimeter", "Zentimeter"},
        {{"m"}, "Meter", "Meter"},
        {{"km"}, "Kilometer", "Kilometer"},
        {{"m²", "m2", "qm"}, "Quadratmeter", "Quadratmeter"},
        {{"km²", "km2"}, "Quadratkilometer", "Quadratkilometer"},
        {{"m³", "m3"}, "Kubikmeter", "Kubikmeter"},
        {{"mg"}, "Milligramm", "Milligramm"},
        {{"g"}, "Gramm", "Gramm"},
        {{"kg"}, "Kilogramm", "Kilogramm"},
        {{"t"}, "Tonne", "Tonnen", true},
        {{"ml"}, "Milliliter", "Milliliter"},
        {{"l"}, "Liter", "Liter"},
        {{"ms"}, "Millisekunde", "Millisekunden", true},
        {{"s", "Sek."}, "Sekunde", "Sekunden", true},
        {{"min", "Min."}, "Minute", "Minuten", true},
        {{"h", "Std."}, "Stunde", "Stunden", true},
        {{"Hz"}, "Hertz", "Hertz"},
        {{"kHz"}, "Kilohertz", "Kilohertz"},
        {{"MHz"}, "Megahertz", "Megahertz"},
        {{"GHz"}, "Gigahertz", "Gigahertz"},
        {{"W"}, "Watt", "Watt"},
        {{"kW"}, "Kilowatt", "Kilowatt"},
        {{"kWh"}, "Kilowattstunde", "Kilowattstunden", true},
        {{"V"}, "Volt", "Volt"},
        {{"mAh"}, "Milliamperestunde", "Milliamperestunden", true},
        {{"KB", "kB"}, "Kilobyte", "Kilobyte"},
        {{"MB"}, "Megabyte", "Megabyte"},
        {{"GB"}, "Gigabyte", "Gigabyte"},
        {{"TB"}, "Terabyte", "Terabyte"},
        {{"km/h"}, "Kilometer pro Stunde", "Kilometer pro Stunde"},
        {{"m/s"}, "Meter pro Sekunde", "Meter pro Sekunde"},
        {{"°C"}, "Grad Celsius", "Grad Celsius"},
        {{"°F"}, "Grad Fahrenheit", "Grad Fahrenheit"},
        {{"°"}, "Grad", "Grad"},
        {{"%"}, "Prozent", "Prozent"},
    };
    return all;
}

}  // namespace

// "2 kg", "1 km", "1 h", "3,5 m", "-5 °C", "50 %": the unit agrees with the number, and "1" takes the
// unit's gender ("ein Kilometer", "eine Stunde"); a decimal takes the plural.
ClassGrammar measure() {
    const Fst integer = integerDigits();
    const Fst notOne = compose(integer, difference(plus(asciiDigit()), accept("1")));
    const Fst decimal = concat(
        {fieldOut("integer_part", integer), remove(","), fieldOut("fractional_part", plus(asciiDigit()))});
    std::vector<Fst> singular, plural;
    std::vector<std::string> written, feminineOnes;
    for (const auto& u : deUnits()) {
        for (const auto& w : u.written) {
            singular.push_back(cross(w, u.one));
            plural.push_back(cross(w, u.many));
            written.push_back(w);
        }
        if (u.feminine) feminineOnes.push_back(u.one);
    }
    const Fst gap = optional(remove(" "));
    const Fst oneUnit =
        concat({fieldOut("integer_part", accept("1")), gap, fieldOut("units", unite(singular))});
    const Fst manyUnits =
        concat({unite({fieldOut("integer_part", notOne), decimal}), gap, fieldOut("units", unite(plural))});
    const Fst reading = classToken(
        "measure", concat({optional(negativeOut()), unite({oneUnit, manyUnits}), preserveOrderOut()}));
    const Fst classify = unite({reading, unreadableRunBefore(oneOf(written), numbers())});

    const Fst text = plus(anyByteExcept("\"\\"));
    const Fst feminine = oneOf(feminineOnes);
    const Fst one =
        unite({concat({field("integer_part", quoted(cross("1", "eine "))), field("units", quoted(feminine))}),
               concat({field("integer_part", quoted(cross("1", "ein "))),
                       field("units", quoted(difference(text, feminine)))})});
    const Fst many =
        concat({unite({field("integer_part",
                             quoted(compose(difference(plus(asciiDigit()), accept("1")), integerWords()))),
                       concat({field("integer_part", quoted(integerWords())), insert(" Komma "),
                               field("fractional_part", quoted(digitWords()))})}),
                insert(" "), field("units", quoted(text))});
    const Fst verbalize = tokenOf(wrapped(
        "measure", concat({optional(negativeField(numbers())), unite({one, many}), preserveOrderField()})));
    return {"measure", classify, verbalize};
}

}  // namespace textnorm::grammars::de
