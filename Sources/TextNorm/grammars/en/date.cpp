#include "TextNorm/grammars/en/en.hpp"

namespace textnorm::grammars::en {
namespace {

const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                               "july",    "august",   "september", "october", "november", "december"};

// Numeric months ("3", "03") to their names.
Fst monthNumbers() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int m = 1; m <= 12; ++m) {
        rows.push_back({std::to_string(m), kMonths[m - 1]});
        if (m < 10) rows.push_back({"0" + std::to_string(m), kMonths[m - 1]});
    }
    return table(rows);
}

// Written months, capitalised ("march 5 miles" is no date): "March", "Mar", "Mar.", "Sept."
std::vector<std::pair<std::string, std::string>> monthRows() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char* name : kMonths) {
        std::string full = name;
        std::string capital = full;
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        rows.push_back({capital, full});
        if (full.size() > 4) {
            rows.push_back({capital.substr(0, 3), full});
            rows.push_back({capital.substr(0, 3) + ".", full});
        }
    }
    rows.push_back({"Sept", "september"});
    rows.push_back({"Sept.", "september"});
    return rows;
}

Fst monthWords() {
    return table(monthRows());
}

Fst days() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int d = 1; d <= 31; ++d) {
        rows.push_back({std::to_string(d), std::to_string(d)});
        if (d < 10) rows.push_back({"0" + std::to_string(d), std::to_string(d)});
    }
    return table(rows);
}

// "12th", "1st": a day with its matching suffix.
Fst daysWithSuffix() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int d = 1; d <= 31; ++d) {
        const int last = d % 10;
        const char* suffix = (d / 10 == 1 || last == 0 || last > 3) ? "th"
                             : last == 1                            ? "st"
                             : last == 2                            ? "nd"
                                                                    : "rd";
        rows.push_back({std::to_string(d) + suffix, std::to_string(d)});
    }
    return table(rows);
}

Fst years() {
    return concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()});
}

}  // namespace

// A year as a year: "1999" nineteen ninety nine, "2005" two thousand five, "1900" nineteen hundred,
// "1905" nineteen oh five, "2025" twenty twenty five.
Fst yearWords() {
    const Fst digit = asciiDigit();
    const Fst nonZero = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const Fst twoDigits = concat({nonZero, digit});
    const Fst firstHalf = compose(twoDigits, integerWords());
    const Fst thousands = compose(concat({nonZero, accept("00"), digit}), integerWords());
    const Fst hundreds = concat({firstHalf, cross("00", " hundred")});
    const Fst halves = concat({firstHalf, insert(" "), pairWords()});
    // "2000" to "2009" and "1000" to "1009" are said as thousands; "20xx" is "twenty xx".
    return unite(
        {thousands,
         compose(difference(concat({nonZero, digit, accept("00")}), concat({nonZero, accept("000")})),
                 hundreds),
         compose(difference(
                     concat({nonZero, digit, digit, digit}),
                     unite({concat({nonZero, digit, accept("00")}), concat({nonZero, accept("00"), digit})})),
                 halves)});
}

// "3/4/2025" and "2025-03-04" (month before day), "March 4, 2025", "March 4th", "4 March 2025".
ClassGrammar date() {
    const Fst day = fieldOut("day", unite({days(), daysWithSuffix()}));
    const Fst year = fieldOut("year", years());
    const Fst month = fieldOut("month", monthWords());
    const Fst numericMonth = fieldOut("month", monthNumbers());
    const Fst slashes = concat({numericMonth, remove("/"), day, remove("/"), year});
    const Fst iso = concat({fieldOut("year", years()), remove("-"), fieldOut("month", monthNumbers()),
                            remove("-"), fieldOut("day", days())});
    const Fst monthFirst =
        concat({month, remove(" "), day, optional(concat({optional(remove(",")), remove(" "), year}))});
    // The reading says "the fourth of march"; an article already written before the day is that "the".
    const Fst article = concat({fieldOut("article", oneOf({"the", "The"})), remove(" ")});
    const Fst dayFirst = concat({optional(article), day, remove(" "), optional(remove("of ")), month,
                                 optional(concat({optional(remove(",")), remove(" "), year}))});
    const Fst monthYear = concat({month, remove(" "), year});
    // The ISO form writes the year first and leaves the order free, so the driver finds month, day, year.
    // A year alone is read as a year after the words that announce one ("in 1999", "since 2005"); the
    // word stays a token of its own.
    std::vector<Fst> announcers;
    for (const char* word : {"in", "In", "since", "Since", "until", "Until", "from", "From", "year", "Year",
                             "before", "Before", "after", "After", "during", "During"}) {
        announcers.push_back(nameToken(accept(word)));
    }
    // A reading of the whole span by another class ("in 2000 ms") wins over the year with a word left
    // unread.
    const Fst yearAlone = weighted(
        concat({
            unite(announcers),
            cross(" ", " "),
            classToken("date", fieldOut("year", concat({accept("1"), byteSet({'5', '6', '7', '8', '9'}),
                                                        asciiDigit(), asciiDigit()}))),
        }),
        0.01f);
    const Fst yearTwoThousands = weighted(
        concat({unite(announcers), cross(" ", " "),
                classToken("date", fieldOut("year", concat({accept("20"), asciiDigit(), asciiDigit()})))}),
        0.01f);
    // Decades: "the 1990s", "the 1500s", "the 2000s", "my 20s", "the '80s" ("1000s" are thousands).
    const Fst digit = asciiDigit();
    const Fst fullDecade = unite(
        {concat({accept("1"), byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), digit, accept("0")}),
         concat({accept("20"), digit, accept("0")})});
    const Fst shortDecade = concat({byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), accept("0")});
    const Fst decade = concat(
        {fieldOut("decade", unite({fullDecade, concat({optional(remove("'")), shortDecade})})), remove("s")});
    const Fst classify = unite(
        {classToken("date", concat({unite({slashes, monthFirst, monthYear, dayFirst}), preserveOrderOut()})),
         classToken("date", iso), classToken("date", decade), yearAlone, yearTwoThousands});

    const Fst name = plus(anyByteExcept("\"\\ "));
    const Fst dayWords = compose(plainNumber(2, false), ordinalWordsOf());
    const Fst yearField = concat({insert(" "), field("year", quoted(yearWords()))});
    const Fst monthField = field("month", quoted(name));
    const Fst dayField = field("day", quoted(dayWords));
    const Fst monthDay = concat({monthField, optional(concat({insert(" "), dayField})), optional(yearField),
                                 optional(preserveOrderField())});
    const Fst theDay =
        unite({insert("the "), concat({field("article", quoted(oneOf({"the", "The"}))), insert(" ")})});
    const Fst dayMonth = concat({theDay, dayField, insert(" of "), monthField, optional(yearField)});
    // The last word in the plural: "ninety" to "nineties", "hundred" to "hundreds".
    const Fst plural = concat(
        {star(anyByteExcept("")), unite({cross("y", "ies"), concat({anyByteExcept("y"), insert("s")})})});
    const Fst decadeWords =
        compose(unite({compose(fullDecade, yearWords()), compose(shortDecade, integerWords())}), plural);
    const Fst verbalize = tokenOf(
        wrapped("date", unite({monthDay, concat({dayMonth, preserveOrderField()}),
                               field("year", quoted(yearWords())), field("decade", quoted(decadeWords))})));
    return {"date", classify, verbalize, 0.0f, withStop(monthRows())};
}

}  // namespace textnorm::grammars::en
