/*
 * Classifies Chinese measures in four pieces and verbalizes them with one machine. A number and a
 * written unit come from the shared measure table. A percentage becomes a measure token whose
 * units field is 百分之, set ahead of the number. A lone 2 before a counting word is cut out as its
 * own measure token so that it reads 两. The verbalizer reads either a number and then its unit, or
 * 百分之 and then the number, in the written field order.
 */
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {

// "5kg" 五公斤, "2kg" 两公斤, "3.5㎞" 三点五公里, "60km/h" 六十公里每小时, "20℃" 二十摄氏度; a percentage is
// said before its number: "50%" 百分之五十, "-2.5%" 负百分之二点五. Two before a measure word is 两:
// "2杯" 两杯, "2个人" 两个人.
ClassGrammar measure() {
    // Each row maps a written unit to the word said for it; several spellings, such as m², m2 and
    // ㎡, share one reading.
    const Fst units = ja::measureTokens({{"km", "公里"},
                                         {"㎞", "公里"},
                                         {"m", "米"},
                                         {"cm", "厘米"},
                                         {"㎝", "厘米"},
                                         {"mm", "毫米"},
                                         {"㎜", "毫米"},
                                         {"kg", "公斤"},
                                         {"㎏", "公斤"},
                                         {"g", "克"},
                                         {"mg", "毫克"},
                                         {"㎎", "毫克"},
                                         {"L", "升"},
                                         {"l", "升"},
                                         {"ℓ", "升"},
                                         {"mL", "毫升"},
                                         {"ml", "毫升"},
                                         {"㎖", "毫升"},
                                         {"m²", "平方米"},
                                         {"m2", "平方米"},
                                         {"㎡", "平方米"},
                                         {"km²", "平方公里"},
                                         {"km2", "平方公里"},
                                         {"㎢", "平方公里"},
                                         {"m³", "立方米"},
                                         {"m3", "立方米"},
                                         {"㎥", "立方米"},
                                         {"ha", "公顷"},
                                         {"km/h", "公里每小时"},
                                         {"m/s", "米每秒"},
                                         {"°C", "摄氏度"},
                                         {"℃", "摄氏度"},
                                         {"kW", "千瓦"},
                                         {"W", "瓦"},
                                         {"V", "伏"},
                                         {"Hz", "赫兹"},
                                         {"kHz", "千赫"},
                                         {"MHz", "兆赫"},
                                         {"GHz", "吉赫"},
                                         {"KB", "千字节"},
                                         {"kB", "千字节"},
                                         {"MB", "兆字节"},
                                         {"GB", "吉字节"},
                                         {"TB", "太字节"},
                                         {"kcal", "千卡"},
                                         {"ms", "毫秒"}},
                                        integerDigits(), numbers());
    // The units field is inserted with the fixed value 百分之 before the number, and either an ASCII
    // or a full-width percent sign ends it: "-2.5%" gives negative, units 百分之, integer_part 2 and
    // fractional_part 5.
    const Fst percent = classToken(
        "measure", concat({optional(negativeOut()), insert("units: \"百分之\" "),
                           fieldOut("integer_part", integerDigits()),
                           optional(concat({remove("."), fieldOut("fractional_part", plus(asciiDigit()))})),
                           unite({remove("%"), remove("％")}), preserveOrderOut()}));
    // Behind the ordinal, so "第2名" stays 第二名.
    const Fst counted = weighted(
        classToken("measure",
                   concat({fieldOut("integer_part", accept("2")),
                           fieldOut("units", oneOf({"个", "位", "名", "人", "次", "天", "年",   "岁",   "本",
                                                    "张", "件", "条", "只", "杯", "瓶", "碗",   "份",   "台",
                                                    "辆", "家", "种", "块", "双", "周", "小时", "分钟", "倍",
                                                    "层", "口", "头", "部", "场", "篇", "首"})),
                           preserveOrderOut()})),
        0.1f);
    // A grade is a rank, not a count: "2年级" 二年级.
    const Fst grade = concat({cardinalToken(accept("2")), insert(" "), nameToken(accept("年级"))});

    // The unit's text is passed on as the token holds it, because the classify table has already
    // turned it into its Chinese word.
    const Fst unitName = field("units", quotedValue());
    // A decimal is the integer, then 点, then the fractional digits one by one: 3 and 5 give 三点五.
    const Fst decimal = concat({field("integer_part", quoted(integerWords())), insert("点"),
                                field("fractional_part", quoted(digitWords()))});
    // A whole number before a unit goes through countWords, so "2kg" is 两公斤, while "2.5kg" keeps 二
    // through the decimal branch.
    const Fst number = unite({field("integer_part", quoted(countWords())), decimal});
    // After 百分之 the number is not a count, so it keeps 二: "2%" is 百分之二.
    const Fst percentNumber = unite({field("integer_part", quoted(integerWords())), decimal});
    // The percentage token writes its units before its number, so only the second branch fits it;
    // the negative field comes first in both branches, which gives 负百分之二点五.
    const Fst verbalize = tokenOf(
        wrapped("measure", concat({optional(negativeField(numbers())),
                                   unite({concat({number, unitName}),
                                          concat({field("units", quoted(accept("百分之"))), percentNumber})}),
                                   preserveOrderField()})));
    // The grade piece gives a cardinal and a name token rather than a measure; without it, the
    // counted piece could take "2年" of "2年级" as 两年 and leave 级.
    return {"measure", unite({units, percent, counted, grade}), verbalize};
}

}  // namespace textnorm::grammars::zh
