/*
 * Spells Hindi integers in the Indian system and builds the number readers the Hindi classes
 * share. The step lambda walks the digits left to right. It names the hundreds digit alone, and
 * every other pair of digits with a word from the table plus its scale. The context carries only
 * the pending tens digit. integerWords and integerDigits cache the readers built from numbers().
 * anyDigits maps ASCII or Devanagari digits to ASCII.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

LanguageNumbers numbers() {
    // Each value up to 99 has its own word, so the table is indexed by value; entry 0 is never
    // emitted.
    static const char* const words[100] = {
        "",       "एक",      "दो",     "तीन",     "चार",    "पाँच",     "छह",     "सात",    "आठ",
        "नौ",     "दस",      "ग्यारह",  "बारह",    "तेरह",    "चौदह",    "पंद्रह",   "सोलह",   "सत्रह",
        "अठारह",  "उन्नीस",   "बीस",    "इक्कीस",   "बाईस",   "तेईस",     "चौबीस",  "पच्चीस",  "छब्बीस",
        "सत्ताईस", "अट्ठाईस",  "उनतीस",  "तीस",     "इकतीस",  "बत्तीस",   "तैंतीस",   "चौंतीस",  "पैंतीस",
        "छत्तीस",  "सैंतीस",    "अड़तीस",  "उनतालीस", "चालीस",  "इकतालीस", "बयालीस", "तैंतालीस", "चवालीस",
        "पैंतालीस", "छियालीस", "सैंतालीस", "अड़तालीस", "उनचास",  "पचास",    "इक्यावन", "बावन",   "तिरपन",
        "चौवन",   "पचपन",    "छप्पन",   "सत्तावन",  "अट्ठावन", "उनसठ",    "साठ",    "इकसठ",   "बासठ",
        "तिरसठ",  "चौंसठ",    "पैंसठ",    "छियासठ",  "सड़सठ",   "अड़सठ",    "उनहत्तर", "सत्तर",   "इकहत्तर",
        "बहत्तर",  "तिहत्तर",  "चौहत्तर", "पचहत्तर",  "छिहत्तर", "सतहत्तर",  "अठहत्तर", "उन्यासी", "अस्सी",
        "इक्यासी", "बयासी",   "तिरासी", "चौरासी",  "पचासी",  "छियासी",  "सत्तासी", "अट्ठासी", "नवासी",
        "नब्बे",    "इक्यानबे",  "बानबे",   "तिरानबे",  "चौरानबे", "पंचानबे",   "छियानबे", "सत्तानबे", "अट्ठानबे",
        "निन्यानबे"};
    // Indian grouping: hundreds, then pairs of digits for thousand, lakh, crore, arab, kharab and neel.
    const auto isUnit = [](int remaining) {
        // True at the last digit of each pair: 0 for units, and 3, 5 and on to 13 for हज़ार to
        // नील. Position 2 is the hundreds digit; 1 and the even positions from 4 hold tens.
        return remaining == 0 || (remaining >= 3 && remaining % 2 == 1);
    };
    NumberReading r;
    r.maxDigits = 15;
    r.digits = asciiDigitsAnd(U'\u0966');
    r.step = [isUnit](const NumberContext& c, int remaining, int d, bool) {
        DigitStep s{"", c};
        auto& n = s.next;
        Words emit{s.output, n};
        if (remaining == 2) {
            if (d) {
                emit(words[d]);
                emit("सौ");
            }
        } else if (!isUnit(remaining)) {
            n.tens = d;
        } else {
            // For 1234567: 12 gives "बारह लाख", 34 "चौंतीस हज़ार", 5 "पाँच सौ" and 67 "सड़सठ".
            const int tu = c.tens * 10 + d;
            // A zero pair says nothing, scale word included: 100000 reads "एक लाख".
            if (tu) {
                emit(words[tu]);
                if (remaining == 3) emit("हज़ार");
                if (remaining == 5) emit("लाख");
                if (remaining == 7) emit("करोड़");
                if (remaining == 9) emit("अरब");
                if (remaining == 11) emit("खरब");
                if (remaining == 13) emit("नील");
            }
            n.tens = 0;
        }
        return s;
    };
    // A comma may stand where 3, 5, 7 or a larger odd number of digits remain: "12,34,567".
    Grouping indian{{","},
                    [](int remaining) { return remaining == 3 || (remaining > 3 && remaining % 2 == 1); }};
    return readsRunsWhole({r, "शून्य", "ऋण", {indian}}, {","}, {".", ","});
}

}  // namespace textnorm::grammars::hi

namespace textnorm::grammars::hi {

Fst digitWords() {
    return spelledDigits({"शून्य", "एक", "दो", "तीन", "चार", "पाँच", "छह", "सात", "आठ", "नौ"});
}

// Built once: every class that reads numbers takes them, and a reading of fifteen digits is not cheap.
Fst integerWords() {
    static const Fst words = cardinalWords(numbers());
    return words;
}

Fst integerDigits() {
    static const Fst digits = cardinalDigits(numbers());
    return digits;
}

Fst anyDigits() {
    std::vector<std::pair<std::string, std::string>> rows;
    const auto spellings = asciiDigitsAnd(U'\u0966');
    // spellings[d] lists the written forms of digit d; each maps to the ASCII digit '0' + d.
    for (std::size_t d = 0; d < spellings.size(); ++d) {
        for (const auto& s : spellings[d]) rows.push_back({s, std::string(1, static_cast<char>('0' + d))});
    }
    return plus(table(rows));
}

}  // namespace textnorm::grammars::hi
