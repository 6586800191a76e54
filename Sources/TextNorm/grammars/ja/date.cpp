/*
 * Builds the Japanese date class. Classify reads several forms into year, month, day and clock
 * fields: a numeric year, month and day with one separator, forms written with 年, 月 and 日, a year
 * with a month, or a date followed by a clock time. Verbalize prints each field present in kanji
 * numerals with its marker. Days are limited to what each month has, and padded or full-width
 * numbers become plain digits. A digit run with several slashes that no date reads becomes a name
 * token.
 */
#include "TextNorm/grammars/ja/ja.hpp"

namespace textnorm::grammars::ja {

Fst numbersBetween(int from, int to, bool fullWidth) {
    const auto wide = [](const std::string& ascii) {
        std::string out;
        // Full-width digits U+FF10 to U+FF19 are encoded as EF BC 90 to EF BC 99, so each ASCII
        // digit adds its value to 0x90.
        for (const char c : ascii) out += std::string("\xEF\xBC") + static_cast<char>(0x90 + (c - '0'));
        return out;
    };
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = from; i <= to; ++i) {
        std::vector<std::string> written{std::to_string(i)};
        // Values below ten are also taken with a leading zero, and every spelling maps to the
        // unpadded number: "03" becomes "3".
        if (i < 10) written.push_back("0" + std::to_string(i));
        for (const auto& w : written) {
            rows.push_back({w, std::to_string(i)});
            if (fullWidth) rows.push_back({wide(w), std::to_string(i)});
        }
    }
    return table(rows);
}

Fst monthAndDay(const Fst& gap, const Fst& end, bool fullWidth) {
    const auto span = [&](int first, int last, int days) {
        return concat({fieldOut("month", numbersBetween(first, last, fullWidth)), gap,
                       fieldOut("day", numbersBetween(1, days, fullWidth)), end});
    };
    // February allows 29 days, April, June, September and November 30, and the rest 31, so "2/30"
    // and "4/31" match no span.
    return unite({span(2, 2, 29), span(4, 4, 30), span(6, 6, 30), span(9, 9, 30), span(11, 11, 30),
                  span(1, 1, 31), span(3, 3, 31), span(5, 5, 31), span(7, 8, 31), span(10, 10, 31),
                  span(12, 12, 31)});
}

Fst slashRun() {
    std::vector<std::string> spellings;
    for (const auto& digit : asciiDigitsAnd(U'\uFF10'))
        spellings.insert(spellings.end(), digit.begin(), digit.end());
    const Fst digits = plus(oneOf(spellings));
    const Fst group = concat({digits, star(concat({oneOf({",", ".", "\uFF0C", "\uFF0E"}), digits}))});
    const Fst slash = oneOf({"/", "\uFF0F"});
    // Dearer than a date over the same text, cheaper than a fraction with a name and a number beside it.
    return weighted(nameToken(concat({group, slash, group, plus(concat({slash, group}))})), 0.05f);
}

// "2025年3月4日", "2025/3/4", "2025-03-04", "2025.3.4" 二千二十五年三月四日; "3月4日" 三月四日, "令和7年5月"
// 令和七年五月, "3月4日14:00" 三月四日十四時. A year is read as a cardinal with 年, as Japanese says it.
ClassGrammar date() {
    const Fst year = fieldOut("year", plainNumber(4, false));
    const Fst fullYear =
        fieldOut("year", concat({byteSet({'1', '2'}), asciiDigit(), asciiDigit(), asciiDigit()}));
    const Fst month = fieldOut("month", numbersBetween(1, 12));
    std::vector<Fst> numeric;
    for (const char* sep : {"/", "-", "."})
        numeric.push_back(concat({fullYear, remove(sep), monthAndDay(remove(sep), accept(""))}));
    const Fst monthDay = monthAndDay(remove("月"), remove("日"));
    const Fst withDay = unite({concat({year, remove("年"), monthDay}), monthDay});
    // A time right after the day is read with the date: two tokens cannot touch in unspaced text.
    const Fst written =
        unite({withDay, concat({year, remove("年"), month, remove("月")}), concat({withDay, clockFields()})});
    const Fst classify = unite(
        {classToken("date", concat({unite({unite(numeric), written}), preserveOrderOut()})), slashRun()});
    const Fst verbalize = tokenOf(
        wrapped("date", concat({optional(concat({field("year", quoted(integerWords())), insert("年")})),
                                optional(concat({field("month", quoted(integerWords())), insert("月")})),
                                optional(concat({field("day", quoted(integerWords())), insert("日")})),
                                optional(clockWords()), preserveOrderField()})));
    return {"date", classify, verbalize};
}

}  // namespace textnorm::grammars::ja
