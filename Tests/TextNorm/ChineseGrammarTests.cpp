/*
 * Checks the Chinese grammars by example. Each grouped case gives an input, the token string
 * zh::CLASSIFY is expected to produce and the spoken Chinese zh::normalize is expected to return.
 * Tests that care only about the final reading compare zh::normalize, or the throughC helper
 * called with "zh", against the expected text. Inputs that no class reads whole, such as
 * impossible dates, over-long digit runs or emoji, must come back byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace chinese_grammar_tests {

namespace zh = textnorm::fst::zh;

using Case = textnorm::test::GrammarCase;

// Hands the Chinese classifier and normalizer to the shared helper, so each grouped test below
// states only its examples.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(zh::CLASSIFY, zh::normalize, cases);
}

// Thousands commas vanish from the integer field, and skipped zero groups are read with 零, as in
// 100001 read as 十万零一. A three-part dotted number and a sixteen-digit run fall back to a name
// token and are returned as written.
TEST(ChineseGrammars, CardinalsOrdinalsDecimals) {
    check({
        {"-1,234", "tokens { cardinal { negative: \"-\" integer: \"1234\" } }", "负一千二百三十四"},
        {"100001", "tokens { cardinal { integer: \"100001\" } }", "十万零一"},
        {"第2名", "tokens { ordinal { integer: \"2\" } } tokens { name: \"名\" }", "第二名"},
        {"3.14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }", "三点一四"},
        {"-0.05", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"05\" } }",
         "负零点零五"},
        {"1,234.5", "tokens { decimal { integer_part: \"1234\" fractional_part: \"5\" } }",
         "一千二百三十四点五"},
        {"1.2.3", "tokens { name: \"1.2.3\" }", "1.2.3"},
        {"1234567890123456", "tokens { name: \"1234567890123456\" }", "1234567890123456"},
    });
}

// Tokens keep the numerator before the denominator, but the reading says the denominator first
// with 分之, so 3/4 becomes 四分之三. The single character ½ yields the same fields as 1/2, and a whole
// part is joined with 又.
TEST(ChineseGrammars, Fractions) {
    check({
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" } }", "四分之三"},
        {"½", "tokens { fraction { numerator: \"1\" denominator: \"2\" } }", "二分之一"},
        {"2 1/2", "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" } }",
         "二又二分之一"},
        {"-1/100", "tokens { fraction { negative: \"-\" numerator: \"1\" denominator: \"100\" } }",
         "负一百分之一"},
    });
}

// Two fractional digits become 角 and 分. In 12.50 the zero 分 is dropped, while 12.05 keeps
// fractional_part "5" and reads 零五分. A zero integer part is not spoken, so 0.35元 reads 三角五分. A
// single fractional digit instead goes to fractional_digits and is read as a decimal, as in 零点五元.
TEST(ChineseGrammars, Money) {
    check({
        {"¥12.50",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"元\" currency_min: "
         "\"角分\" } }",
         "十二元五角"},
        {"12.05元",
         "tokens { money { integer_part: \"12\" fractional_part: \"5\" currency_maj: \"元\" currency_min: "
         "\"角分\" } }",
         "十二元零五分"},
        {"0.35元",
         "tokens { money { integer_part: \"0\" fractional_part: \"35\" currency_maj: \"元\" currency_min: "
         "\"角分\" } }",
         "三角五分"},
        {"2元", "tokens { money { integer_part: \"2\" currency_maj: \"元\" } }", "两元"},
        {"0.5元", "tokens { money { integer_part: \"0\" fractional_digits: \"5\" currency_maj: \"元\" } }",
         "零点五元"},
        {"$3.99",
         "tokens { money { integer_part: \"3\" fractional_part: \"99\" currency_maj: \"美元\" currency_min: "
         "\"美分\" } }",
         "三美元九十九美分"},
        {"-€1,000", "tokens { money { negative: \"-\" integer_part: \"1000\" currency_maj: \"欧元\" } }",
         "负一千欧元"},
    });
}

// Unit symbols become Chinese unit names spoken after the number, except percent, whose 百分之 leads
// both the token and the reading. Note that 2个人 is a measure, yet 12个 is a cardinal followed by a
// name token.
TEST(ChineseGrammars, Measures) {
    check({
        {"2kg", "tokens { measure { integer_part: \"2\" units: \"公斤\" preserve_order: true } }", "两公斤"},
        {"3.5㎞",
         "tokens { measure { integer_part: \"3\" fractional_part: \"5\" units: \"公里\" preserve_order: true "
         "} }",
         "三点五公里"},
        {"60km/h", "tokens { measure { integer_part: \"60\" units: \"公里每小时\" preserve_order: true } }",
         "六十公里每小时"},
        {"-5℃",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"摄氏度\" preserve_order: true } }",
         "负五摄氏度"},
        {"2个人",
         "tokens { measure { integer_part: \"2\" units: \"个\" preserve_order: true } } tokens { name: "
         "\"人\" }",
         "两个人"},
        {"12个", "tokens { cardinal { integer: \"12\" } } tokens { name: \"个\" }", "十二个"},
        {"50%", "tokens { measure { units: \"百分之\" integer_part: \"50\" preserve_order: true } }",
         "百分之五十"},
        {"-2.5％",
         "tokens { measure { negative: \"-\" units: \"百分之\" integer_part: \"2\" fractional_part: \"5\" "
         "preserve_order: true } }",
         "负百分之二点五"},
    });
}

// Years are read digit by digit, while month, day and hour lose leading zeros and minutes keep
// them. 2/30 is a fraction, not a date. A time on the hour drops its minutes, so 2:00 reads 两点,
// and PM or am becomes 下午 or 上午 spoken before the time.
TEST(ChineseGrammars, DatesAndTimes) {
    check({
        {"2025年3月4日", "tokens { date { year: \"2025\" month: \"3\" day: \"4\" preserve_order: true } }",
         "二零二五年三月四日"},
        {"2025/03/04", "tokens { date { year: \"2025\" month: \"3\" day: \"4\" preserve_order: true } }",
         "二零二五年三月四日"},
        {"12月31号", "tokens { date { month: \"12\" day: \"31\" suffix: \"号\" preserve_order: true } }",
         "十二月三十一号"},
        {"2002年8月11日03:44",
         "tokens { date { year: \"2002\" month: \"8\" day: \"11\" hours: \"3\" minutes: \"44\" "
         "preserve_order: true } }",
         "二零零二年八月十一日三点四十四分"},
        {"1998年", "tokens { date { year: \"1998\" preserve_order: true } }", "一九九八年"},
        // A count of years is no year.
        {"100年", "tokens { cardinal { integer: \"100\" } } tokens { name: \"年\" }", "一百年"},
        {"2/30", "tokens { fraction { numerator: \"2\" denominator: \"30\" } }", "三十分之二"},
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" } }", "十四点三十分"},
        {"09:05", "tokens { time { hours: \"9\" minutes: \"05\" } }", "九点零五分"},
        {"2:00", "tokens { time { hours: \"2\" minutes: \"00\" } }", "两点"},
        {"8:15:30", "tokens { time { hours: \"8\" minutes: \"15\" seconds: \"30\" } }", "八点十五分三十秒"},
        {"3:30 PM", "tokens { time { hours: \"3\" minutes: \"30\" suffix: \"下午\" } }", "下午三点三十分"},
        {"9:00am", "tokens { time { hours: \"9\" minutes: \"00\" suffix: \"上午\" } }", "上午九点"},
    });
}

// In phone numbers the digit 1 reads 幺, hyphens and brackets become spaces in number_part, and a
// leading plus reads 加. In addresses @ reads 艾特, each dot reads 点, and the protocol's colon and
// slashes are spelled out.
TEST(ChineseGrammars, TelephoneElectronicWhitelist) {
    check({
        {"13812345678", "tokens { telephone { number_part: \"13812345678\" preserve_order: true } }",
         "幺三八幺二三四五六七八"},
        {"138-1234-5678", "tokens { telephone { number_part: \"138 1234 5678\" preserve_order: true } }",
         "幺三八幺二三四五六七八"},
        {"(010) 12345678", "tokens { telephone { number_part: \"010 12345678\" preserve_order: true } }",
         "零幺零幺二三四五六七八"},
        {"+86 138 1234 5678",
         "tokens { telephone { country_code: \"86\" number_part: \"138 1234 5678\" preserve_order: true } }",
         "加八六幺三八幺二三四五六七八"},
        // Twelve digits are no mobile number: the cardinal reads them.
        {"138123456789", "tokens { cardinal { integer: \"138123456789\" } }",
         "一千三百八十一亿二千三百四十五万六千七百八十九"},
        {"info@example.cn",
         "tokens { electronic { username: \"info\" domain: \"example.cn\" preserve_order: true } }",
         "info艾特example点cn"},
        {"https://www.example.com/a",
         "tokens { electronic { protocol: \"https://\" domain: \"www.example.com\" path: \"/a\" "
         "preserve_order: true } }",
         "https冒号斜杠斜杠www点example点com斜杠a"},
        {"e.g.苹果", "tokens { whitelist { value: \"例如\" } } tokens { name: \"苹果\" }", "例如苹果"},
    });
}

// Only the final reading is checked here. An impossible date or a slash run of the wrong shape
// stays as written. A hyphen after letters stays a hyphen, while one after Chinese text reads 负.
// PM after an hour above 12 is left unread.
TEST(ChineseGrammars, LookalikesKeepTheirValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025/2/30", "2025/2/30"},
        {"3/4/2025", "3/4/2025"},
        {"1/2/3/4", "1/2/3/4"},
        {"A-5", "A-五"},
        {"型号ABC-123", "型号ABC-一百二十三"},
        {"ABC-1,234", "ABC-一千二百三十四"},
        {"气温-5度", "气温负五度"},
        {"13:30 PM", "十三点三十分 PM"},
        {"12:15 PM", "下午十二点十五分"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(zh::normalize(input), expected) << input;
}

TEST(ChineseGrammars, TwoAndYearsAsSpoken) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Full-width years are said digit by digit too.
        {"２０２５年３月４日", "二零二五年三月四日"},
        {"２０２５年", "二零二五年"},
        // 两 counts; a grade is a rank.
        {"2年", "两年"},
        {"2年级", "二年级"},
        {"上2年级了", "上二年级了"},
        // A leading two before 千, 万 and 亿 is 两 in a count; inside a number it stays 二.
        {"2000元", "两千元"},
        {"20000元", "两万元"},
        {"2500kg", "两千五百公斤"},
        {"12000元", "一万二千元"},
        {"200元", "二百元"},
        {"2000年", "二零零零年"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(zh::normalize(input), expected) << input;
}

// Whole sentences mixing several classes go through throughC with the language code, so the
// expected text covers that path rather than zh::normalize alone.
TEST(ChineseGrammars, SentencesMixingClasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025年3月4日下午3:30，我在北京用¥1,980买了5kg大米。",
         "二零二五年三月四日下午三点三十分，我在北京用一千九百八十元买了五公斤大米。"},
        {"第2季度销售额增长了3.5%，占全年的3/4。", "第二季度销售额增长了百分之三点五，占全年的四分之三。"},
        {"请拨打138-1234-5678或发邮件到info@example.cn（9:00am起）。",
         "请拨打幺三八幺二三四五六七八或发邮件到info艾特example点cn（上午九点起）。"},
        {"气温-5℃时，2杯咖啡要$12.50。", "气温负五摄氏度时，两杯咖啡要十二美元五十美分。"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(textnorm::test::throughC(input, "zh"), expected) << input;
}

// Plain Chinese, malformed versions, lone symbols, full-width letters and space, an emoji and a
// sixteen-digit amount must all survive unchanged.
TEST(ChineseGrammars, UnreadTextComesBackUnchanged) {
    for (const char* text : {"你好，世界。", "v1.2.3和1.2.3.4", "abc@和@home", "%和¥和/和第",
                             "ＡＢＣ　ｄｅｆ", "\xF0\x9F\x98\x80 表情", "1234567890123456元"}) {
        EXPECT_EQ(textnorm::test::throughC(text, "zh"), text);
    }
}

}  // namespace chinese_grammar_tests
