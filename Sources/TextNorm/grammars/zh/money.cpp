/*
 * Classifies amounts that carry a currency sign or word through the shared money token builder and
 * verbalizes them in Chinese. For each currency, the row gives its written forms and then its
 * major and minor unit names. The yuan's minor unit is the marker kJiaoFen, which the verbalizer
 * removes, saying 角 and 分 after the digits instead; other minor units follow a count as written.
 */
#include "TextNorm/grammars/ja/ja.hpp"
#include "TextNorm/grammars/zh/zh.hpp"

namespace textnorm::grammars::zh {
namespace {

// Marks the yuan, whose cents are said as 角 (tenths) and 分 (hundredths).
const char* const kJiaoFen = "角分";

}  // namespace

// "¥12.50" and "12.50元" 十二元五角, "12.05元" 十二元零五分, "0.5元" 零点五元, "2元" 两元, "$3.99" 三美元
// 九十九美分, "12.5美元" 十二点五美元.
ClassGrammar money() {
    const Fst classify =
        ja::moneyTokens({{{"¥", "￥", "元", "CNY", "RMB", "人民币"}, "元", "元", kJiaoFen, kJiaoFen},
                         {{"$", "US$", "USD", "美元"}, "美元", "美元", "美分", "美分"},
                         {{"€", "EUR", "欧元"}, "欧元", "欧元", "欧分", "欧分"},
                         {{"£", "GBP", "英镑"}, "英镑", "英镑", "便士", "便士"},
                         {{"HK$", "HKD", "港元", "港币"}, "港元", "港元", "", ""},
                         {{"JPY", "日元"}, "日元", "日元", "", ""}},
                        integerDigits(), numbers());
    const Fst unitText = plus(anyByteExcept("\"\\"));
    const Fst major =
        unite({concat({field("integer_part", quoted(countWords())), field("currency_maj", quoted(unitText))}),
               concat({field("integer_part", quoted(integerWords())), insert("点"),
                       field("fractional_digits", quoted(digitWords())),
                       field("currency_maj", quoted(unitText))})});
    const Fst whole = ja::wholeBeforeMinor(countWords(), false);
    const Fst zero = ja::wholeBeforeMinor(countWords(), true);
    // Any minor unit other than the yuan's marker is said as a count followed by the unit: "$3.99"
    // gives 三美元九十九美分.
    const Fst otherMinor = concat({field("fractional_part", quoted(countWords())),
                                   field("currency_min", quoted(difference(unitText, accept(kJiaoFen))))});
    // The token's cents are "5" for ".05" and "50" for ".50".
    const Fst digit = byteSet({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // One non-zero digit, read through countWords, so a tenths digit of 2 gives 两角.
    const Fst tenths = concat({compose(digit, countWords()), insert("角")});
    const Fst hundredths = concat({compose(digit, countWords()), insert("分")});
    // The cents are read either as the given lone form or as a tenths digit followed by hundredths
    // or a dropped 0: "50" gives 五角, "55" gives 五角五分.
    const auto jiaoFen = [&](const Fst& lone) {
        return concat({field("fractional_part",
                             quoted(unite({lone, concat({tenths, unite({remove("0"), hundredths})})}))),
                       field("currency_min", quoted(remove(kJiaoFen)))});
    };
    // With a whole part, a lone hundredths digit gets 零 before it, so "12.05元" is 十二元零五分.
    const Fst verbalize = tokenOf(wrapped(
        "money",
        concat({optional(negativeField(numbers())),
                unite({major, concat({unite({whole, zero}), otherMinor}), concat({zero, jiaoFen(hundredths)}),
                       concat({whole, jiaoFen(concat({insert("零"), hundredths}))})})})));
    return {"money", classify, verbalize};
}

}  // namespace textnorm::grammars::zh
