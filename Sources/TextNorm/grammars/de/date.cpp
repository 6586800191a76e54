#include "TextNorm/grammars/de/de.hpp"

namespace textnorm::grammars::de {
namespace {

const char* const kDeMonths[] = {"Januar", "Februar", "März",      "April",   "Mai",      "Juni",
                                 "Juli",   "August",  "September", "Oktober", "November", "Dezember"};

// "3", "03" to the month's name.
Fst deMonthNumbers() {
    return monthNumbers(kDeMonths);
}

// "April", "Apr.", "Sept.", "Jänner".
std::vector<std::pair<std::string, std::string>> deMonthRows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* name : kDeMonths) {
        const std::string full = name;
        rows.push_back({full, full});
        if (full.size() > 4 && full != "März") rows.push_back({full.substr(0, 3) + ".", full});
    }
    rows.push_back({"Sept.", "September"});
    rows.push_back({"Jänner", "Januar"});
    return rows;
}

Fst deMonthWords() {
    return table(deMonthRows());
}

Fst deDays() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int d = 1; d <= 31; ++d) {
        rows.push_back({std::to_string(d), std::to_string(d)});
        if (d < 10) rows.push_back({"0" + std::to_string(d), std::to_string(d)});
    }
    return table(rows);
}

Fst deYears() {
    return concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()});
}

}  // namespace

// "03.04.2025", "3. April 2025", "3. Apr.", "April 2025", "2025-04-03": the day is an ordinal, "dritter
// April", after "der", "jeder" and the like "der dritte April", after "am", "vom", "zum" and the like "am
// dritten April"; years as years. A year alone is read as a year after "Jahr", "seit" and "bis".
ClassGrammar date() {
    const Fst day = fieldOut("day", deDays());
    const Fst year = fieldOut("year", deYears());
    // "12.3.2024" or, as often typed, "12. 3. 2024".
    const Fst dot = unite({remove("."), remove(". ")});
    const Fst numeric = concat({day, dot, fieldOut("month", deMonthNumbers()), dot, year});
    const Fst written =
        concat({day, remove(". "), fieldOut("month", deMonthWords()), optional(concat({remove(" "), year}))});
    const Fst monthYear = concat({fieldOut("month", deMonthWords()), remove(" "), year});
    const Fst iso = concat(
        {fieldOut("year", deYears()), remove("-"), fieldOut("month", deMonthNumbers()), remove("-"), day});
    const Fst dayFirst = unite({numeric, written});
    std::vector<Fst> announcers;
    for (const char* w : {"Jahr", "Jahre", "Jahres", "seit", "Seit", "bis", "Bis"})
        announcers.push_back(nameToken(accept(w)));
    const Fst yearOnly = concat(
        {unite(announcers), cross(" ", " "),
         classToken("date",
                    fieldOut("year", unite({concat({accept("1"),
                                                    byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
                                                    asciiDigit(), asciiDigit()}),
                                            concat({accept("20"), asciiDigit(), asciiDigit()})})))});
    const auto withCase = [&](const Fst& dayMonth, const char* grammaticalCase) {
        return classToken("date",
                          concat({dayMonth, fieldOut("case", insert(grammaticalCase)), preserveOrderOut()}));
    };
    // "vom 1. bis 3. Juni", "der 1. bis 3. Juni": the ordinal would take "bis" as its following word,
    // leaving the date without the word that asks for the ending.
    const auto range = [&](const Fst& context, const char* grammaticalCase) {
        return concat({context,
                       classToken("ordinal", concat({fieldOut("integer", plainNumber(2, false)), remove("."),
                                                     fieldOut("case", insert(grammaticalCase))})),
                       cross(" ", " "), nameToken(oneOf({"bis", "und"})), cross(" ", " "),
                       withCase(written, grammaticalCase)});
    };
    const Fst classify = unite({
        classToken("date", concat({unite({dayFirst, monthYear}), preserveOrderOut()})),
        concat({enEndingContext(), withCase(dayFirst, "dative")}),
        concat({eEndingContext(), withCase(dayFirst, "nominative")}),
        classToken("date", iso),
        yearOnly,
        range(enEndingContext(), "dative"),
        range(eEndingContext(), "nominative"),
    });

    const Fst name = plus(anyByteExcept("\"\\ "));
    const Fst dayWords = compose(plainNumber(2, false), ordinalStemsOf());
    const Fst yearField = concat({insert(" "), field("year", quoted(yearWords()))});
    const Fst monthField = field("month", quoted(name));
    // Without a case the day is said on its own: "dritter April".
    const Fst dayMonth =
        concat({field("day", quoted(dayWords)), insert("er "), monthField, optional(yearField)});
    const Fst dativeDayMonth = concat({field("day", quoted(dayWords)), insert("en "), monthField,
                                       optional(yearField), field("case", quoted(remove("dative")))});
    const Fst nominativeDayMonth = concat({field("day", quoted(dayWords)), insert("e "), monthField,
                                           optional(yearField), field("case", quoted(remove("nominative")))});
    const Fst verbalize = tokenOf(wrapped(
        "date",
        unite({concat({unite({dayMonth, dativeDayMonth, nominativeDayMonth, concat({monthField, yearField})}),
                       optional(preserveOrderField())}),
               field("year", quoted(yearWords()))})));
    return {"date", classify, verbalize, 0.0f, withStop(deMonthRows())};
}

}  // namespace textnorm::grammars::de
