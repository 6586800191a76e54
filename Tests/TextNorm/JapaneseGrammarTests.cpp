/*
 * Tests the Japanese text normalizer. Grouped cases pair an input with its expected tokens text
 * and reading, and go with ja::CLASSIFY and ja::normalize to the shared checker. Lookalike inputs
 * call ja::normalize directly. Whole sentences and untouched text instead pass through
 * textnorm::test::throughC with the language code ja. Coverage spans numbers, fractions, money,
 * measures, dates, times, telephone numbers, addresses, URLs, whitelist abbreviations, and inputs
 * that must not be misread.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace japanese_grammar_tests {

namespace ja = textnorm::fst::ja;

using Case = textnorm::test::GrammarCase;

// Same three-string cases as the Hindi tests, bound here to the Japanese grammar.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(ja::CLASSIFY, ja::normalize, cases);
}

// Numbers read in myriad units, so 100000001 is 一億一. Full-width digits in 第１０ appear as 10 in the
// tokens. In 第3回 the ordinal stops before 回, which stays a name token.
TEST(JapaneseGrammars, CardinalsOrdinalsDecimals) {
    check({
        {"-1,234", "tokens { cardinal { negative: \"-\" integer: \"1234\" } }", "マイナス千二百三十四"},
        {"100000001", "tokens { cardinal { integer: \"100000001\" } }", "一億一"},
        {"第3回", "tokens { ordinal { integer: \"3\" } } tokens { name: \"回\" }", "第三回"},
        {"第１０", "tokens { ordinal { integer: \"10\" } }", "第十"},
        {"3.14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }", "三点一四"},
        {"-0.05", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"05\" } }",
         "マイナス零点零五"},
        {"1,234.5", "tokens { decimal { integer_part: \"1234\" fractional_part: \"5\" } }",
         "千二百三十四点五"},
        // Runs that no class reads whole stay as written.
        {"1.2.3", "tokens { name: \"1.2.3\" }", "1.2.3"},
        {"1234567890123456", "tokens { name: \"1234567890123456\" }", "1234567890123456"},
    });
}

// The denominator is read first and joined by 分の, so 3/4 gives 四分の三. A mixed number links its
// whole part with と, and the single character ½ is read like 1/2.
TEST(JapaneseGrammars, Fractions) {
    check({
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" } }", "四分の三"},
        {"½", "tokens { fraction { numerator: \"1\" denominator: \"2\" } }", "二分の一"},
        {"2 1/2", "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" } }",
         "二と二分の一"},
        {"-1/100", "tokens { fraction { negative: \"-\" numerator: \"1\" denominator: \"100\" } }",
         "マイナス百分の一"},
    });
}

// A currency sign before the number and 円 after it give the same token. €0.99 keeps integer_part 0
// in the tokens but the reading drops it. 12.5ドル carries its fraction as fractional_digits, read
// with 点 rather than as cents.
TEST(JapaneseGrammars, Money) {
    check({
        {"¥1,000", "tokens { money { integer_part: \"1000\" currency_maj: \"円\" } }", "千円"},
        {"1000円", "tokens { money { integer_part: \"1000\" currency_maj: \"円\" } }", "千円"},
        {"$12.50",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"ドル\" currency_min: "
         "\"セント\" } }",
         "十二ドル五十セント"},
        {"€0.99",
         "tokens { money { integer_part: \"0\" fractional_part: \"99\" currency_maj: \"ユーロ\" "
         "currency_min: "
         "\"セント\" } }",
         "九十九セント"},
        {"12.5ドル",
         "tokens { money { integer_part: \"12\" fractional_digits: \"5\" currency_maj: \"ドル\" } }",
         "十二点五ドル"},
        {"-£3", "tokens { money { negative: \"-\" integer_part: \"3\" currency_maj: \"ポンド\" } }",
         "マイナス三ポンド"},
    });
}

// Units may be compatibility characters such as ㎞ and ℃, or compounds such as km/h read as one
// unit.
TEST(JapaneseGrammars, Measures) {
    check({
        {"5kg", "tokens { measure { integer_part: \"5\" units: \"キログラム\" preserve_order: true } }",
         "五キログラム"},
        {"3.5㎞",
         "tokens { measure { integer_part: \"3\" fractional_part: \"5\" units: \"キロメートル\" "
         "preserve_order: "
         "true } }",
         "三点五キロメートル"},
        {"60km/h",
         "tokens { measure { integer_part: \"60\" units: \"キロメートル毎時\" preserve_order: true } }",
         "六十キロメートル毎時"},
        {"-5℃",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"度\" preserve_order: true } }",
         "マイナス五度"},
        {"50%", "tokens { measure { integer_part: \"50\" units: \"パーセント\" preserve_order: true } }",
         "五十パーセント"},
        {"20mm", "tokens { measure { integer_part: \"20\" units: \"ミリメートル\" preserve_order: true } }",
         "二十ミリメートル"},
    });
}

// Zero-padded fields lose their padding in the tokens, so 05 becomes 5. The era 令和 stays a name
// while 7年05月 reads as year and month. A time fused to a date joins the same date token. Minutes
// of 00 drop 分, and AM or PM becomes a 午前 or 午後 prefix.
TEST(JapaneseGrammars, DatesAndTimes) {
    check({
        {"2025年3月4日", "tokens { date { year: \"2025\" month: \"3\" day: \"4\" preserve_order: true } }",
         "二千二十五年三月四日"},
        {"2025/03/04", "tokens { date { year: \"2025\" month: \"3\" day: \"4\" preserve_order: true } }",
         "二千二十五年三月四日"},
        {"2025-12-31", "tokens { date { year: \"2025\" month: \"12\" day: \"31\" preserve_order: true } }",
         "二千二十五年十二月三十一日"},
        {"令和7年05月",
         "tokens { name: \"令和\" } tokens { date { year: \"7\" month: \"5\" preserve_order: true } }",
         "令和七年五月"},
        {"3月4日14:00",
         "tokens { date { month: \"3\" day: \"4\" hours: \"14\" minutes: \"00\" preserve_order: true } }",
         "三月四日十四時"},
        {"03月09日", "tokens { date { month: \"3\" day: \"9\" preserve_order: true } }", "三月九日"},
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" } }", "十四時三十分"},
        {"09:05", "tokens { time { hours: \"9\" minutes: \"05\" } }", "九時五分"},
        {"14:00", "tokens { time { hours: \"14\" minutes: \"00\" } }", "十四時"},
        {"8:15:30", "tokens { time { hours: \"8\" minutes: \"15\" seconds: \"30\" } }", "八時十五分三十秒"},
        {"3:30 PM", "tokens { time { hours: \"3\" minutes: \"30\" suffix: \"午後\" } }", "午後三時三十分"},
        {"9:00am", "tokens { time { hours: \"9\" minutes: \"00\" suffix: \"午前\" } }", "午前九時"},
    });
}

// Phone digits are read one by one with 〇 for zero, and groups are joined by の. A URL's protocol
// and www are spelt in katakana, while the domain's words stay Latin.
TEST(JapaneseGrammars, TelephoneElectronicWhitelist) {
    check({
        {"03-1234-5678", "tokens { telephone { number_part: \"03 1234 5678\" preserve_order: true } }",
         "〇三の一二三四の五六七八"},
        {"(0120) 123-456", "tokens { telephone { number_part: \"0120 123 456\" preserve_order: true } }",
         "〇一二〇の一二三の四五六"},
        {"+81 90-1234-5678",
         "tokens { telephone { country_code: \"81\" number_part: \"90 1234 5678\" preserve_order: true } }",
         "プラス八一の九〇の一二三四の五六七八"},
        {"info@example.co.jp",
         "tokens { electronic { username: \"info\" domain: \"example.co.jp\" preserve_order: true } }",
         "infoアットマークexampleドットcoドットjp"},
        {"https://www.example.com/a",
         "tokens { electronic { protocol: \"https://\" domain: \"www.example.com\" path: \"/a\" "
         "preserve_order: true } }",
         "エイチティーティーピーエスコロンスラッシュスラッシュダブリューダブリューダブリュードットexampleドッ"
         "トcomスラッシュa"},
        {"㈱山田", "tokens { whitelist { value: \"株式会社\" } } tokens { name: \"山田\" }", "株式会社山田"},
        {"山田(有)", "tokens { name: \"山田\" } tokens { whitelist { value: \"有限会社\" } }",
         "山田有限会社"},
    });
}

// Slashes read as a date only for a real calendar day: 2024/2/29 exists and 2025/2/30 does not. PM
// is read only up to 12, so 12:15 PM gets 午後 and 13:30 PM keeps its suffix.
TEST(JapaneseGrammars, LookalikesKeepTheirValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Slashes that make no date are no fractions either: "2025/2/30" is not 2025 halves.
        {"2025/2/30", "2025/2/30"},
        {"3/4/2025", "3/4/2025"},
        {"1/2/3/4", "1/2/3/4"},
        {"2024/2/29", "二千二十四年二月二十九日"},
        // After a Latin letter a hyphen joins a code: "A-5" is no minus five.
        {"A-5", "A-五"},
        {"型番ABC-123です", "型番ABC-百二十三です"},
        {"B-2.5", "B-二点五"},
        {"C-1,234", "C-千二百三十四"},
        {"気温は-5度", "気温はマイナス五度"},
        // Past twelve there is no 12-hour clock: the suffix stays as written.
        {"13:30 PM", "十三時三十分 PM"},
        {"12:15 PM", "午後十二時十五分"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(ja::normalize(input), expected) << input;
}

// Each sentence mixes several classes, so one wrong token boundary changes the whole expected
// line.
TEST(JapaneseGrammars, SentencesMixingClasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025/3/4の14:30に、5kgの米を¥1,980で買った。",
         "二千二十五年三月四日の十四時三十分に、五キログラムの米を千九百八十円で買った。"},
        {"第2四半期の売上は3.5%増え、全体の3/4を占めた。",
         "第二四半期の売上は三点五パーセント増え、全体の四分の三を占めた。"},
        {"お問い合わせは03-1234-5678またはinfo@example.jpまで(受付9:00am〜)。",
         "お問い合わせは〇三の一二三四の五六七八またはinfoアットマークexampleドットjpまで(受付午前九時〜)。"},
        {"㈱ABCは気温-5℃でも$12.50の傘を売る。",
         "株式会社ABCは気温マイナス五度でも十二ドル五十セントの傘を売る。"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(textnorm::test::throughC(input, "ja"), expected) << input;
}

// Covers plain text, version strings and stray signs. Also covered are full-width Latin with an
// ideographic space, a four-byte UTF-8 sequence, and a 16-digit yen amount too long to read.
TEST(JapaneseGrammars, UnreadTextComesBackUnchanged) {
    for (const char* text : {"こんにちは、世界。", "v1.2.3と1.2.3.4", "abc@と@home", "%と¥と/と第",
                             "ＡＢＣ　ｄｅｆ", "\xF0\x9F\x98\x80 絵文字", "1234567890123456円"}) {
        EXPECT_EQ(textnorm::test::throughC(text, "ja"), text);
    }
}

}  // namespace japanese_grammar_tests
