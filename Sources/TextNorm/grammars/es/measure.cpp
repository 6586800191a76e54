/*
 * Reads measurements in Spanish. A private table gives each unit's written forms, its singular and
 * plural words and its gender. measure() splits that table into the forms the shared classifier
 * takes and a list of feminine words. It then verbalizes a token by one of three readings: a
 * percentage, a whole count agreeing with the unit, or a decimal.
 */
#include "TextNorm/grammars/amounts.hpp"
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

// Shared unit forms plus the gender the count agrees with; only "tonelada" and "hora" set it.
struct EsUnit {
    UnitForms forms;
    bool feminine = false;
};

// A function-local static: the table is built on the first call and every later call returns the
// same vector.
const std::vector<EsUnit>& esUnits() {
    static const std::vector<EsUnit> all = {
        {{{"mm"}, "milímetro", "milímetros"}},
        {{{"cm"}, "centímetro", "centímetros"}},
        {{{"m"}, "metro", "metros"}},
        {{{"km"}, "kilómetro", "kilómetros"}},
        {{{"m²", "m2"}, "metro cuadrado", "metros cuadrados"}},
        {{{"km²", "km2"}, "kilómetro cuadrado", "kilómetros cuadrados"}},
        {{{"m³", "m3"}, "metro cúbico", "metros cúbicos"}},
        {{{"mg"}, "miligramo", "miligramos"}},
        {{{"g"}, "gramo", "gramos"}},
        {{{"kg"}, "kilogramo", "kilogramos"}},
        {{{"t"}, "tonelada", "toneladas"}, true},
        {{{"ml"}, "mililitro", "mililitros"}},
        {{{"l", "L"}, "litro", "litros"}},
        {{{"ms"}, "milisegundo", "milisegundos"}},
        {{{"s", "seg"}, "segundo", "segundos"}},
        {{{"min"}, "minuto", "minutos"}},
        {{{"h"}, "hora", "horas"}, true},
        {{{"Hz"}, "hercio", "hercios"}},
        {{{"kHz"}, "kilohercio", "kilohercios"}},
        {{{"MHz"}, "megahercio", "megahercios"}},
        {{{"GHz"}, "gigahercio", "gigahercios"}},
        {{{"W"}, "vatio", "vatios"}},
        {{{"kW"}, "kilovatio", "kilovatios"}},
        {{{"kWh"}, "kilovatio hora", "kilovatios hora"}},
        {{{"V"}, "voltio", "voltios"}},
        {{{"KB", "kB"}, "kilobyte", "kilobytes"}},
        {{{"MB"}, "megabyte", "megabytes"}},
        {{{"GB"}, "gigabyte", "gigabytes"}},
        {{{"TB"}, "terabyte", "terabytes"}},
        {{{"km/h"}, "kilómetro por hora", "kilómetros por hora"}},
        {{{"m/s"}, "metro por segundo", "metros por segundo"}},
        {{{"°C", "ºC"}, "grado Celsius", "grados Celsius"}},
        {{{"°F"}, "grado Fahrenheit", "grados Fahrenheit"}},
        {{{"°", "º"}, "grado", "grados"}},
        {{{"%"}, "por ciento", "por ciento"}},
    };
    return all;
}

}  // namespace

// "2 kg" dos kilogramos, "1 km" un kilómetro, "1 h" una hora, "21 t" veintiuna toneladas, "3,5 m" tres
// coma cinco metros, "-5 °C", "50 %" cincuenta por ciento, "1 %" uno por ciento.
ClassGrammar measure() {
    std::vector<UnitForms> forms;
    std::vector<std::string> feminine;
    for (const auto& u : esUnits()) {
        forms.push_back(u.forms);
        // Both singular and plural words go in, since the units field may hold either form: "1 t"
        // and "21 t" both need the feminine count.
        if (u.feminine) feminine.insert(feminine.end(), {u.forms.one, u.forms.many});
    }
    const Fst classify = measureClassify(forms, integerDigits(), numbers());

    // Unit text is any non-empty run with no quote or backslash, so it cannot run past the field's
    // closing quote.
    const Fst text = plus(anyByteExcept("\"\\"));
    // "por ciento" takes the plain number: "uno por ciento", "veintiuno por ciento".
    const Fst percent = concat({field("integer_part", quoted(integerWords())), insert(" "),
                                field("units", quoted(accept("por ciento")))});
    // "por ciento" is left to the percentage reading so it never gets "un". Any other unit is
    // counted: "21 t" is "veintiuna toneladas", "1 km" is "un kilómetro".
    const Fst counted = agreeingCount("integer_part", "units", feminine, {"por ciento"});
    // After "coma" the unit gets no agreement: "3,5 m" reads "tres coma cinco metros", with the
    // fraction spelled digit by digit.
    const Fst withDecimals =
        concat({field("integer_part", quoted(integerWords())), insert(" coma "),
                field("fractional_part", quoted(digitWords())), insert(" "), field("units", quoted(text))});
    const Fst verbalize =
        tokenOf(wrapped("measure", concat({optional(negativeField(numbers())),
                                           unite({percent, counted, withDecimals}), preserveOrderField()})));
    return {"measure", classify, verbalize, 0.0f, writtenWithStop(forms)};
}

}  // namespace textnorm::grammars::es
