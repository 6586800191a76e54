/*
 * Classifies 24-hour times written with a colon or an h and reads them in French, with hours
 * counted in the feminine. Hours 0 to 23, with or without a leading zero, are stored unpadded.
 * Minutes stay two digits and are spoken only when they are not 00.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {

// "14h30", "14 h 30", "14:30", "9h05", "8h", "1 h": quatorze heures trente, neuf heures cinq, huit
// heures, une heure. Hours are feminine ("vingt et une heures"); zero and one take the singular.
ClassGrammar time() {
    std::vector<Fst> hourForms;
    for (int h = 0; h <= 23; ++h) {
        const std::string plain = std::to_string(h);
        hourForms.push_back(accept(plain));
        if (h < 10) hourForms.push_back(cross("0" + plain, plain));
    }
    const Fst hours = fieldOut("hours", unite(hourForms));
    // Minutes 00 to 59, required after a colon and optional after an h.
    const Fst minutes = fieldOut("minutes", concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()}));
    const Fst h = unite({remove("h"), remove(" h"), remove(" h "), remove("h ")});
    const Fst classify = classToken(
        "time", concat({unite({concat({hours, remove(":"), minutes}), concat({hours, h, optional(minutes)})}),
                        preserveOrderOut()}));

    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst hourWords = unite(
        {concat({compose(unite({accept("0"), accept("1")}), countWords(true)), insert(" heure")}),
         concat({compose(difference(plus(asciiDigit()), unite({accept("0"), accept("1")})), countWords(true)),
                 insert(" heures")})});
    const Fst minuteWords =
        unite({remove("00"), concat({insert(" "), compose(concat({remove("0"), nonZero}), integerWords())}),
               concat({insert(" "), compose(concat({nonZero, asciiDigit()}), integerWords())})});
    const Fst verbalize = tokenOf(
        wrapped("time", concat({field("hours", quoted(hourWords)),
                                optional(field("minutes", quoted(minuteWords))), preserveOrderField()})));
    return {"time", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
