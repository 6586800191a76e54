#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

using namespace vocalith;
using N = MandarinNumberNormalizer;

TEST(MandarinNumberNormalizerTest, Rules) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024年3月5日", "二零二四年三月五日"},
        {"2024年12月31号", "二零二四年十二月三十一日"},
        {"2024-03-05", "二零二四年三月五日"},
        {"2024/3/5", "二零二四年三月五日"},
        {"2024年", "二零二四年"},
        {"2024年3月", "二零二四年三月"},
        {"8:05", "八点五分"},
        {"08:00", "八点零分"},
        {"12:30:15", "十二点三十分十五秒"},
        {"¥12.50", "十二点五元"},
        {"￥12", "十二元"},
        {"$3", "三美元"},
        {"€0.99", "零点九九欧元"},
        {"£100", "一百英镑"},
        {"50%", "百分之五十"},
        {"12.5%", "百分之十二点五"},
        {"3/4", "四分之三"},
        {"3.0", "三"},
        {"3.14", "三点一四"},
        {"3个", "三个"},
        {"我有2个苹果和10本书。", "我有二个苹果和十本书。"},
        {"没有数字", "没有数字"},
        {"", ""},
        {"12345678901234567", "一二三四五六七八九零一二三四五六七"},  // 10^16 and up: digit by digit
        {"12345678901234567890", "12345678901234567890"},             // past 64 bits: left as digits
        {"￥１２", "一二元"},   // full-width digits read through decimal: digit by digit
        {"１２个", "１２个"},   // and through the integer rule: left as they are
        {"３/４", "４分之３"},  // the fraction rule still applies around them
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(N::normalize(input), expected) << input;
}

TEST(MandarinNumberNormalizerTest, Cardinal) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "零"},
        {10, "十"},
        {11, "十一"},
        {20, "二十"},
        {105, "一百零五"},
        {110, "一百一十"},
        {1005, "一千零五"},
        {1050, "一千零五十"},
        {2000, "二千"},
        {10001, "一万零一"},
        {100000, "十万"},
        {110000, "十一万"},
        {100010, "十万零一十"},
        {1010, "一千零一十"},
        {100000000, "一亿"},
        {100000001, "一亿零一"},
        {1000000000000, "一兆"},
        {9999999999999999, "九千九百九十九兆九千九百九十九亿九千九百九十九万九千九百九十九"},
        {-12, "负十二"},
        {std::numeric_limits<int64_t>::min(), "负九二二三三七二零三六八五四七七五八零八"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(N::cardinal(value), expected) << value;
}

TEST(MandarinNumberNormalizerTest, DecimalAndDigits) {
    const std::pair<const char*, const char*> decimals[] = {
        {"12.50", "十二点五"}, {"3.00", "三"},
        {"3.", "三"},          {".5", "点五"},
        {"0.05", "零点零五"},  {"3.10", "三点一"},
        {"7", "七"},           {"99999999999999999999.5", "九九九九九九九九九九九九九九九九九九九九点五"},
    };
    for (const auto& [input, expected] : decimals) EXPECT_EQ(N::decimal(input), expected) << input;
    EXPECT_EQ(N::digitString("-3.5a٣"), "负三点五三");  // Arabic-Indic three counts as a digit
}

TEST(MandarinNumberNormalizerTest, LongHostileTextStaysFast) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "12:3/4.5%\xFF";
    const auto start = quillet::test::threadProcessorSeconds();
    const std::string out = N::normalize(text);
    EXPECT_FALSE(out.empty());
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 20.0);
}

TEST(MandarinNumberNormalizerTest, LongDigitRunsStayLinear) {
    // Rules that start with an unbounded digit run used to retry from every digit of a run that ends
    // in no match: 20,000 digits took over a minute.
    const std::string run(20000, '7');
    const std::string fraction = "1." + run;
    const std::pair<std::string, std::string> cases[] = {
        {run, run},  // past 64 bits: left as digits
        {run + "x", run + "x"},
        {fraction + "/", std::string("一点") + N::digitString(run) + "/"},
        {"1.5%12/34 3.14", "百分之一点五三十四分之十二 三点一四"},  // matches still start where they did
    };
    const auto start = quillet::test::threadProcessorSeconds();
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(N::normalize(input), expected) << input.substr(0, 40);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 5.0);
}
