/*
 * Builds the French date class. Classify puts the day, month and year of a written date into
 * fields, normalizing the day to plain digits and the month through its tables. Verbalize reads
 * the day as a cardinal ("premier" for 1), copies the month word and reads the year as a cardinal.
 * The ISO order is a token of its own, built without preserveOrderOut, which is why the
 * verbalizer's order field is optional.
 */
#include "TextNorm/grammars/fr/fr.hpp"

namespace textnorm::grammars::fr {
namespace {

const char* const kFrMonths[] = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                 "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

Fst frMonthNumbers() { return monthNumbers(kFrMonths); }

// Month names as written, small or with a capital: "avril", "Avril", "Août".
Fst frMonthWords() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* name : kFrMonths) {
        rows.push_back({name, name});
        std::string capital = name;
        // Shifting only the first byte works because each name in kFrMonths begins with an ASCII
        // lower-case letter, so "août" becomes "Août".
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        rows.push_back({capital, name});
    }
    return table(rows);
}

// Days as written, the first with its ordinal sign: "1er", "01", "3".
Fst frDays() {
    // "1er" maps to "1"; days 1 to 9 also accept a zero-padded form, so "03" becomes "3".
    std::vector<std::pair<std::string, std::string>> rows = {{"1er", "1"}};
    for (int d = 1; d <= 31; ++d) {
        rows.push_back({std::to_string(d), std::to_string(d)});
        if (d < 10) rows.push_back({"0" + std::to_string(d), std::to_string(d)});
    }
    return table(rows);
}

}  // namespace

// "03/04/2025", "3.4.2025", "3 avril 2025", "1er mai", "avril 2025", "2025-04-03": trois avril deux mille
// vingt-cinq; the first of the month is "premier"; years are read as cardinals, as French says them.
ClassGrammar date() {
    const Fst day = fieldOut("day", frDays());
    // Four digits starting with 1 or 2, so only years 1000 to 2999 are dates.
    const Fst year =
        fieldOut("year", concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()}));
    std::vector<Fst> numeric;
    // The same separator must appear twice, so "3/4/2025" matches but "3/4.2025" does not.
    for (const char* sep : {"/", ".", "-"}) {
        numeric.push_back(concat({day, remove(sep), fieldOut("month", frMonthNumbers()), remove(sep), year}));
    }
    const Fst written =
        concat({day, remove(" "), fieldOut("month", frMonthWords()), optional(concat({remove(" "), year}))});
    const Fst monthYear = concat({fieldOut("month", frMonthWords()), remove(" "), year});
    const Fst iso = concat({year, remove("-"), fieldOut("month", frMonthNumbers()), remove("-"), day});
    const Fst classify =
        unite({classToken("date", concat({unite({unite(numeric), written, monthYear}), preserveOrderOut()})),
               classToken("date", iso)});

    const Fst dayWords = field(
        "day", quoted(unite({cross("1", "premier"),
                             compose(difference(plainNumber(2, false), accept("1")), integerWords())})));
    // The month is copied up to a quote, backslash or space; each name in kFrMonths is a single
    // word.
    const Fst month = field("month", quoted(plus(anyByteExcept("\"\\ "))));
    const Fst yearWords = concat({insert(" "), field("year", quoted(integerWords()))});
    // A day with its month and an optional year, or a month and a year ("avril 2025").
    const Fst verbalize =
        tokenOf(wrapped("date", concat({unite({concat({dayWords, insert(" "), month, optional(yearWords)}),
                                               concat({month, yearWords})}),
                                        optional(preserveOrderField())})));
    return {"date", classify, verbalize};
}

}  // namespace textnorm::grammars::fr
