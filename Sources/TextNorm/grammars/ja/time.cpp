/*
 * Builds the Japanese time class. The classify side reads "H:MM" or "H:MM:SS" (hours up to the
 * bound given to clockFields), or a 12-hour time with an am/pm suffix, into hours, minutes,
 * seconds and suffix fields. The verbalize side reads those fields back as 時, 分 and 秒, with the
 * suffix word first.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Fst clockFields(int lastHour) {
    std::vector<Fst> hourForms;
    for (int h = 0; h <= lastHour; ++h) {
        hourForms.push_back(accept(std::to_string(h)));
        // A single-digit hour may also be written with a leading zero, which is dropped: "09"
        // gives hours "9".
        if (h < 10) hourForms.push_back(cross("0" + std::to_string(h), std::to_string(h)));
    }
    // Minutes and seconds run from 00 to 59, because the first digit is limited to 0–5.
    const Fst sixty = concat({byteSet({'0', '1', '2', '3', '4', '5'}), asciiDigit()});
    return concat({fieldOut("hours", unite(hourForms)), remove(":"), fieldOut("minutes", sixty),
                   optional(concat({remove(":"), fieldOut("seconds", sixty)}))});
}

Fst clockTime(const char* am, const char* pm) {
    const auto half = [](char letter, const char* spoken) {
        std::vector<Fst> forms;
        const std::string lower(1, letter);
        const std::string upper(1, static_cast<char>(letter - 'a' + 'A'));
        // Each form is accepted with or without a space before it, so "3:30 pm" and "3:30pm" both
        // give 午後.
        for (const std::string& w : {lower + "m", lower + ".m.", upper + "M"}) {
            forms.push_back(cross(w, spoken));
            forms.push_back(cross(" " + w, spoken));
        }
        return unite(forms);
    };
    const Fst suffix = fieldOut("suffix", unite({half('a', am), half('p', pm)}));
    // "13:30 PM" has no afternoon of its own: the suffix is left as written.
    return classToken("time", unite({clockFields(), concat({clockFields(12), suffix})}));
}

Fst clockWords() {
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const auto sixtyWords = [&](const char* unit) {
        // "00" writes nothing, so "14:00" reads 十四時 with no minutes. Other values lose a leading
        // zero before being read: "05" becomes "5", then 五分.
        return unite(
            {remove("00"),
             concat({compose(unite({concat({remove("0"), nonZero}), concat({nonZero, asciiDigit()})}),
                             integerWords()),
                     insert(unit)})});
    };
    return concat({field("hours", quoted(integerWords())), insert("時"),
                   field("minutes", quoted(sixtyWords("分"))),
                   optional(field("seconds", quoted(sixtyWords("秒"))))});
}

// "14:30" 十四時三十分, "9:05" 九時五分, "14:00" 十四時, "8:15:30" 八時十五分三十秒, and the 12-hour clock
// "3:30 PM" 午後三時三十分, "9:00am" 午前九時: 午前 and 午後 go before the hour.
ClassGrammar time() {
    // The suffix field comes first in the token, so its word is written before the hour.
    const Fst verbalize =
        tokenOf(wrapped("time", concat({optional(field("suffix", quotedValue())), clockWords()})));
    return {"time", clockTime("午前", "午後"), verbalize};
}

}  // namespace textnorm::grammars::ja
