/*
 * Recognises Spanish dates in numeric, written and ISO forms, fills day, month and year fields,
 * and reads them back as "<day> de <month> de <year>" or "<month> de <year>". The day and
 * month-name tables strip leading zeros and lower-case capitalised names. The verbalizer then only
 * has to spell the day and the year as cardinals and copy the month field as written.
 */
#include "TextNorm/grammars/es/es.hpp"

namespace textnorm::grammars::es {
namespace {

const char* const kEsMonths[] = {"enero", "febrero", "marzo",      "abril",   "mayo",      "junio",
                                 "julio", "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

Fst esMonthNumbers() { return monthNumbers(kEsMonths); }

// Month names as written, small or capitalised: "abril", "Abril".
Fst esMonthWords() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* name : kEsMonths) {
        std::string capital = name;
        // Upper-cases the first byte by ASCII arithmetic; each name in kEsMonths starts with a
        // letter from a to z.
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        rows.push_back({name, name});
        rows.push_back({capital, name});
    }
    // The spelling "setiembre" is also accepted and written as "septiembre".
    rows.push_back({"setiembre", "septiembre"});
    return table(rows);
}

Fst esDays() {
    std::vector<std::pair<std::string, std::string>> rows;
    // Days 1 to 31. Days 1 to 9 may also carry a leading zero, which is dropped, so "03" becomes
    // "3".
    for (int d = 1; d <= 31; ++d) {
        rows.push_back({std::to_string(d), std::to_string(d)});
        if (d < 10) rows.push_back({"0" + std::to_string(d), std::to_string(d)});
    }
    return table(rows);
}

}  // namespace

// "03/04/2025", "3-4-2025", "3.4.2025" (day first), "3 de abril de 2025", "abril de 2025", "2025-04-03":
// "tres de abril de dos mil veinticinco"; a year is read as its cardinal, as Spanish says years.
ClassGrammar date() {
    const Fst day = fieldOut("day", esDays());
    // A year is four digits from 1000 to 2999.
    const Fst year =
        fieldOut("year", concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()}));
    std::vector<Fst> numeric;
    // Each numeric form uses the same separator in both places, so "3/4-2025" matches none of
    // them.
    for (const char* sep : {"/", "-", "."}) {
        numeric.push_back(concat({day, remove(sep), fieldOut("month", esMonthNumbers()), remove(sep), year}));
    }
    const Fst written = concat(
        {day, remove(" de "), fieldOut("month", esMonthWords()), optional(concat({remove(" de "), year}))});
    const Fst monthYear = concat({fieldOut("month", esMonthWords()), remove(" de "), year});
    const Fst iso = concat({year, remove("-"), fieldOut("month", esMonthNumbers()), remove("-"), day});
    // The ISO form is a token of its own, without the preserve-order marker that the other forms
    // carry.
    const Fst classify =
        unite({classToken("date", concat({unite({unite(numeric), written, monthYear}), preserveOrderOut()})),
               classToken("date", iso)});

    const Fst dayWords = field("day", quoted(compose(plainNumber(2, false), integerWords())));
    const Fst month = field("month", quoted(plus(anyByteExcept("\"\\ "))));
    const Fst yearWords = concat({insert(" de "), field("year", quoted(integerWords()))});
    const Fst verbalize =
        tokenOf(wrapped("date", concat({unite({concat({dayWords, insert(" de "), month, optional(yearWords)}),
                                               concat({month, yearWords})}),
                                        optional(preserveOrderField())})));
    return {"date", classify, verbalize};
}

}  // namespace textnorm::grammars::es
