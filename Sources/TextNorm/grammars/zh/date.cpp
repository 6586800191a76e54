#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "2025年3月4日", "2025/3/4", "2025-03-04" 二零二五年三月四日, "3月4号" 三月四号, "2025年" 二零二五年,
// "3月4日14:00" 三月四日十四点, "3月4日9点30分" 三月四日九点三十分: a year is said digit by digit. A
// bare number before 年 is a year only with four digits ("100年" is a century).
ClassGrammar date() {
    // Full-width digits too: "２０２５年" is as much a year.
    const Fst anyYear = fieldOut("year", compose(ja::digitsBetween(1, 4), plainNumber(4, false)));
    const Fst fullYear =
        fieldOut("year", concat({compose(ja::anyDigit(), byteSet({'1', '2'})), ja::digitsBetween(3, 3)}));
    std::vector<Fst> numeric;
    for (const char* sep : {"/", "-", "."})
        numeric.push_back(concat({fullYear, remove(sep), ja::monthAndDay(remove(sep), accept(""))}));
    const Fst dayEnd = unite({remove("日"), fieldOut("suffix", accept("号"))});
    const Fst monthDay = ja::monthAndDay(remove("月"), dayEnd);
    // Only a year needs its own reading; after it, full-width months and days cannot be left to the
    // cardinal, which cannot touch the date.
    const Fst withDay =
        unite({concat({anyYear, remove("年"), ja::monthAndDay(remove("月"), dayEnd, true)}), monthDay});
    // A time right after the day is read with the date: two tokens cannot touch in unspaced text. It is
    // written "9:30" or "9点30分", "9点", "9点半".
    const Fst minutes =
        unite({concat({fieldOut("minutes", ja::numbersBetween(1, 59)), remove("分"),
                       optional(concat({fieldOut("seconds", ja::numbersBetween(1, 59)), remove("秒")}))}),
               fieldOut("minutes", unite({insert("00"), accept("半")}))});
    const Fst characterClock = concat({fieldOut("hours", ja::numbersBetween(0, 24)), remove("点"), minutes});
    const Fst written = unite(
        {withDay,
         concat({anyYear, remove("年"), fieldOut("month", ja::numbersBetween(1, 12, true)), remove("月")}),
         concat({fullYear, remove("年")}), concat({withDay, unite({ja::clockFields(), characterClock})})});
    const Fst classify = unite(
        {classToken("date", concat({unite({unite(numeric), written}), preserveOrderOut()})), ja::slashRun()});
    const Fst verbalize = tokenOf(
        wrapped("date", concat({optional(concat({field("year", quoted(digitWords())), insert("年")})),
                                optional(concat({field("month", quoted(integerWords())), insert("月")})),
                                optional(concat({field("day", quoted(integerWords())),
                                                 unite({insert("日"), field("suffix", quotedValue())})})),
                                optional(clockWords()), preserveOrderField()})));
    return {"date", classify, verbalize};
}

}  // namespace textnorm::grammars::zh
