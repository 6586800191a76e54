/*
 * Builds the Spanish time class: classify splits a written time into hours, minutes and suffix
 * fields, and verbalize reads them back with feminine hour words. Classify takes either a 0 to 23
 * clock with a colon or a 1 to 12 hour whose minutes are optional but whose a. m./p. m. suffix is
 * required. Verbalize picks dial, day or withSuffix by the hour's range and what follows it.
 */
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

// With leadingZero, hours below ten also accept a zero-padded form mapped to the plain digits, so
// "09" becomes "9" and the hour readings never see a leading zero.
Fst esHours(int first, int last, bool leadingZero) {
    std::vector<Fst> hours;
    for (int h = first; h <= last; ++h) {
        const std::string plain = std::to_string(h);
        hours.push_back(accept(plain));
        if (leadingZero && h < 10) hours.push_back(cross("0" + plain, plain));
    }
    return unite(hours);
}

}  // namespace

// "14:30" catorce y treinta, "9:05 h" nueve y cinco, "1:00" una en punto, "14:00" catorce horas,
// "2:30 p. m." dos y treinta de la tarde, "11 a. m." once de la mañana. Hours are feminine (la una).
ClassGrammar time() {
    // Minutes run from 00 to 59: the first digit is 0 to 5, the second any digit.
    const Fst minutes = fieldOut("minutes", concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()}));
    const Fst suffix = concat(
        {optional(remove(" ")),
         fieldOut(
             "suffix",
             unite({table({{"a. m.", "de la mañana"}, {"a.m.", "de la mañana"}, {"am", "de la mañana"}}),
                    table({{"p. m.", "de la tarde"}, {"p.m.", "de la tarde"}, {"pm", "de la tarde"}})}))});
    const Fst clock = concat({fieldOut("hours", esHours(0, 23, true)), remove(":"), minutes,
                              optional(unite({remove(" h"), remove("h")}))});
    // Without the suffix a bare "11" would read as a time, so the suffix is required here while
    // minutes stay optional ("11 a. m.").
    const Fst twelve =
        concat({fieldOut("hours", esHours(1, 12, false)), optional(concat({remove(":"), minutes})), suffix});
    const Fst classify = classToken("time", concat({unite({clock, twelve}), preserveOrderOut()}));

    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // "05" drops its zero and reads "cinco", and "30" reads "treinta"; "00" matches neither branch
    // because nonZero excludes 0, so onTheHour takes it instead.
    const Fst past =
        concat({insert(" y "),
                field("minutes", quoted(unite({compose(concat({remove("0"), nonZero}), integerWords()),
                                               compose(concat({nonZero, asciiDigit()}), integerWords())})))});
    const Fst onTheHour = field("minutes", quoted(remove("00")));
    const auto hourWords = [](int first, int last) {
        return field("hours", quoted(compose(esHours(first, last, false), countWords(Agreement::feminine))));
    };
    // Hours 1 to 12 say "en punto" ("1:00" una en punto); hours 0 and 13 to 23 say "horas"
    // ("14:00" catorce horas).
    const Fst dial = concat({hourWords(1, 12), unite({concat({onTheHour, insert(" en punto")}), past})});
    const Fst day = concat(
        {unite({hourWords(0, 0), hourWords(13, 23)}), unite({concat({onTheHour, insert(" horas")}), past})});
    // The suffix field already holds the words classify wrote ("de la tarde"), so it is copied up
    // to the closing quote.
    const Fst withSuffix = concat({hourWords(1, 12), optional(unite({onTheHour, past})), insert(" "),
                                   field("suffix", quoted(plus(anyByteExcept("\"\\"))))});
    const Fst verbalize =
        tokenOf(wrapped("time", concat({unite({dial, day, withSuffix}), preserveOrderField()})));
    return {"time", classify, verbalize};
}

}  // namespace textnorm::grammars::es
