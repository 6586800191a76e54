/*
 * Builds the Hindi time class. Classify accepts an hour from 0 to 23 (zero-padded below ten or
 * not), a colon, and minutes from 00 to 59, and drops a following " बजे". Verbalize says the hour,
 * then either बजे for 00 minutes or बजकर, the minutes and मिनट.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// "14:30" चौदह बजकर तीस मिनट, "9:05" नौ बजकर पाँच मिनट, "9:00" नौ बजे; a written "बजे" after the time
// is read with it.
ClassGrammar time() {
    std::vector<Fst> hourForms;
    for (int h = 0; h <= 23; ++h) {
        const std::string plain = std::to_string(h);
        hourForms.push_back(accept(plain));
        // The padded form loses its zero here, so "09" reaches the verbalizer as "9".
        if (h < 10) hourForms.push_back(cross("0" + plain, plain));
    }
    const Fst classify = classToken(
        "time", concat({fieldOut("hours", unite(hourForms)), remove(":"),
                        fieldOut("minutes", concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()})),
                        optional(remove(" बजे")), preserveOrderOut()}));
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // Minutes 01 to 09 drop the leading zero before integerWords. "00" matches neither branch, so
    // only the बजे branch takes it.
    const Fst minuteWords = unite({compose(concat({remove("0"), nonZero}), integerWords()),
                                   compose(concat({nonZero, asciiDigit()}), integerWords())});
    const Fst hours = field("hours", quoted(integerWords()));
    const Fst verbalize = tokenOf(wrapped(
        "time",
        concat({hours,
                unite({concat({insert(" बजे"), field("minutes", quoted(remove("00")))}),
                       concat({insert(" बजकर "), field("minutes", quoted(minuteWords)), insert(" मिनट")})}),
                preserveOrderField()})));
    return {"time", classify, verbalize};
}

}  // namespace textnorm::grammars::hi
