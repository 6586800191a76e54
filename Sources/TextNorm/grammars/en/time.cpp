#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

// Hours from `first` to `last`, written with one or two digits ("9", "09", "14"), copied without a
// leading zero.
Fst hoursBetween(int first, int last) {
    std::vector<Fst> hours;
    for (int h = first; h <= last; ++h) {
        const std::string plain = std::to_string(h);
        hours.push_back(accept(plain));
        if (h < 10) hours.push_back(cross("0" + plain, plain));
    }
    return unite(hours);
}

Fst hourNames(int first, int last) {
    std::vector<std::string> names;
    for (int h = first; h <= last; ++h) names.push_back(std::to_string(h));
    return compose(oneOf(names), integerWords());
}

}  // namespace

// "14:30", "9:05", "2:30 pm", "11 a.m.": 24-hour times read as numbers ("fourteen thirty", "fourteen
// hundred"), 12-hour ones with their suffix ("two thirty p m", "nine o'clock").
ClassGrammar time() {
    const Fst minutes = concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()});
    const Fst suffix = unite({table({{"am", "a m"}, {"AM", "a m"}, {"a.m.", "a m"}, {"A.M.", "a m"}}),
                              table({{"pm", "p m"}, {"PM", "p m"}, {"p.m.", "p m"}, {"P.M.", "p m"}})});
    const Fst suffixField = concat({optional(remove(" ")), fieldOut("suffix", suffix)});
    const Fst clock = concat({remove(":"), fieldOut("minutes", minutes)});
    const Fst twentyFour = concat({fieldOut("hours", hoursBetween(0, 23)), clock});
    const Fst twelve = concat({fieldOut("hours", hoursBetween(1, 12)), optional(clock), suffixField});
    const Fst classify = classToken("time", concat({unite({twentyFour, twelve}), preserveOrderOut()}));

    // On the hour: "nine o'clock" on a 12-hour dial, "fourteen hundred" past noon or at midnight; with a
    // suffix the minutes go unsaid.
    const Fst onTheHour = field("minutes", quoted(remove("00")));
    const Fst past = concat({insert(" "), field("minutes", quoted(pairWords()))});
    const Fst suffixWords = concat({insert(" "), field("suffix", quoted(plus(anyByteExcept("\"\\"))))});
    const Fst dial = concat(
        {field("hours", quoted(hourNames(1, 12))), unite({concat({onTheHour, insert(" o'clock")}), past})});
    const Fst day = concat({field("hours", quoted(unite({hourNames(0, 0), hourNames(13, 23)}))),
                            unite({concat({onTheHour, insert(" hundred")}), past})});
    const Fst withSuffix =
        concat({field("hours", quoted(hourNames(1, 12))), optional(unite({onTheHour, past})), suffixWords});
    const Fst verbalize =
        tokenOf(wrapped("time", concat({unite({dial, day, withSuffix}), preserveOrderField()})));
    return {"time", classify, verbalize};
}

}  // namespace textnorm::grammars::en
