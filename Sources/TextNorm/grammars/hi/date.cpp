/*
 * Classifies Hindi dates and reads them back in Hindi. Accepted forms are day-month-year with a
 * numeric or named month, month and year, or ISO year-month-day. Day, month and year each go to
 * their own field. The verbalizer reads day and year as numbers and copies the month field as it
 * stands. Years 1100 to 1999 are read as hundreds, other years as cardinals.
 */
#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {
namespace {

const char* const kHiMonths[] = {"जनवरी", "फ़रवरी", "मार्च",  "अप्रैल",  "मई",   "जून",
                                 "जुलाई",  "अगस्त",  "सितंबर", "अक्टूबर", "नवंबर", "दिसंबर"};

Fst hiMonthNumbers() { return monthNumbers(kHiMonths); }

Fst hiMonthWords() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* name : kHiMonths) rows.push_back({name, name});
    // The second spelling of February is accepted and rewritten to the one in kHiMonths.
    rows.push_back({"फरवरी", "फ़रवरी"});
    return table(rows);
}

Fst hiDays() {
    std::vector<std::pair<std::string, std::string>> rows;
    // Days 1 to 31, with a padded 01 to 09 stored without its zero; the day is not checked against
    // the month.
    for (int d = 1; d <= 31; ++d) {
        rows.push_back({std::to_string(d), std::to_string(d)});
        if (d < 10) rows.push_back({"0" + std::to_string(d), std::to_string(d)});
    }
    return table(rows);
}

// 1100 to 1999 by hundreds ("उन्नीस सौ सैंतालीस"), the others as cardinals ("दो हज़ार पच्चीस").
Fst hiYearWords() {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // Only 11 to 19 may open a year read in hundreds; 10xx falls to the cardinal reading.
    const Fst century = compose(concat({accept("1"), nonZero}), integerWords());
    // For the last two digits, 00 says nothing, so 1900 reads "उन्नीस सौ"; a leading 0 is dropped
    // before reading.
    const Fst rest =
        unite({remove("00"), concat({insert(" "), compose(concat({remove("0"), nonZero}), integerWords())}),
               concat({insert(" "), compose(concat({nonZero, digit}), integerWords())})});
    const Fst byHundreds = concat({century, insert(" सौ"), rest});
    // Years outside 11xx to 19xx read as cardinals: 1047 gives "एक हज़ार सैंतालीस".
    const Fst others = compose(
        difference(plainNumber(4, false), concat({accept("1"), nonZero, digit, digit})), integerWords());
    return unite({byHundreds, others});
}

}  // namespace

// "15/08/1947", "15-08-1947", "15 अगस्त 1947", "अगस्त 1947", "2025-08-15": day first; पंद्रह अगस्त उन्नीस सौ
// सैंतालीस.
ClassGrammar date() {
    const Fst day = fieldOut("day", hiDays());
    const Fst year =
        fieldOut("year", concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()}));
    std::vector<Fst> numeric;
    // Both separators in a numeric date must match: "15/08-1947" is not accepted.
    for (const char* sep : {"/", "-", "."}) {
        numeric.push_back(concat({day, remove(sep), fieldOut("month", hiMonthNumbers()), remove(sep), year}));
    }
    const Fst written =
        concat({day, remove(" "), fieldOut("month", hiMonthWords()), optional(concat({remove(" "), year}))});
    const Fst monthYear = concat({fieldOut("month", hiMonthWords()), remove(" "), year});
    // ISO dates are classified without preserveOrderOut; verbalize takes that field as optional.
    const Fst iso = concat({year, remove("-"), fieldOut("month", hiMonthNumbers()), remove("-"), day});
    const Fst classify =
        unite({classToken("date", concat({unite({unite(numeric), written, monthYear}), preserveOrderOut()})),
               classToken("date", iso)});

    const Fst dayWords = field("day", quoted(compose(plainNumber(2, false), integerWords())));
    // The month is copied unchanged, so it may hold no quote, backslash or space.
    const Fst month = field("month", quoted(plus(anyByteExcept("\"\\ "))));
    const Fst yearWords = concat({insert(" "), field("year", quoted(hiYearWords()))});
    const Fst verbalize =
        tokenOf(wrapped("date", concat({unite({concat({dayWords, insert(" "), month, optional(yearWords)}),
                                               concat({month, yearWords})}),
                                        optional(preserveOrderField())})));
    return {"date", classify, verbalize};
}

}  // namespace textnorm::grammars::hi
