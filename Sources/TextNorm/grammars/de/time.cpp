#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {

// "14:30", "9:05 Uhr", "14.30 Uhr", "8 Uhr": "vierzehn Uhr dreißig", "neun Uhr fünf", "acht Uhr"; the
// written "Uhr" is read with the time. German clocks count to 24, so there is no am or pm.
ClassGrammar time() {
    std::vector<Fst> hourForms;
    for (int h = 0; h <= 23; ++h) {
        const std::string plain = std::to_string(h);
        hourForms.push_back(accept(plain));
        if (h < 10) hourForms.push_back(cross("0" + plain, plain));
    }
    const Fst hours = fieldOut("hours", unite(hourForms));
    const Fst minutes = fieldOut("minutes", concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()}));
    const Fst uhr = remove(" Uhr");
    const Fst classify =
        classToken("time", concat({unite({concat({hours, remove(":"), minutes, optional(uhr)}),
                                          concat({hours, remove("."), minutes, uhr}), concat({hours, uhr})}),
                                   preserveOrderOut()}));

    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst minuteWords =
        unite({remove("00"), concat({insert(" "), compose(concat({remove("0"), nonZero}), integerWords())}),
               concat({insert(" "), compose(concat({nonZero, asciiDigit()}), integerWords())})});
    const Fst verbalize = tokenOf(
        wrapped("time", concat({field("hours", quoted(countWords())), insert(" Uhr"),
                                optional(field("minutes", quoted(minuteWords))), preserveOrderField()})));
    return {"time", classify, verbalize};
}

}  // namespace textnorm::grammars::de
