/*
 * Rewrites the digits in a Mandarin text as Chinese characters by running an ordered list of regex
 * rules over the whole string, each rule rewriting every match before the next rule sees the
 * result. Dates, clock times, money, percentages, fractions and decimals are taken first, so the
 * final bare-digit rule only reaches the runs the earlier rules left. The rule list is built once,
 * on first use, and shared by every call. cardinal reads a value in four-digit groups with 万, 亿
 * and 兆, decimal reads an integer part as a cardinal and a fraction digit by digit, and
 * digitString reads each digit alone.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

// ASCII digits with one optional sign, within 64 bits.
std::optional<int64_t> parseInteger(std::string_view text) {
    // std::from_chars takes a leading "-" but not a "+", so a "+" is stripped here, and "+-5" is
    // refused rather than read as -5; an out-of-range run also fails and gives nullopt.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A run that does not fit in 64 bits comes back unchanged, so its digits stay in the text.
std::string intToHanzi(std::string_view text) {
    const auto value = parseInteger(text);
    return value ? MandarinNumberNormalizer::cardinal(*value) : std::string(text);
}

// Reads 0 to 9999 with 千, 百 and 十, and puts one 零 for an inner gap: 1005 gives 一千零五, 1050 gives
// 一千零五十, 105 gives 一百零五; 0 gives an empty string.
std::string fourDigitChunk(unsigned value, bool highest) {
    if (value == 0) return "";
    const unsigned thousands = value / 1000, hundreds = value / 100 % 10, tens = value / 10 % 10, units = value % 10;
    std::string out;
    if (thousands > 0) out += std::string(digits[thousands]) + "千";
    if (hundreds > 0) out += std::string(digits[hundreds]) + "百";
    else if (thousands > 0 && (tens > 0 || units > 0)) out += "零";
    if (tens > 0) {
        // Only a leading group from 10 to 19 drops the 一: 15 reads 十五, but inside 10015 the same
        // group reads 一十五.
        if (value < 20 && highest) out += "十";
        else out += std::string(digits[tens]) + "十";
    } else if (hundreds > 0 && units > 0) {
        out += "零";
    }
    if (units > 0) out += digits[units];
    return out;
}

struct Rule {
    std::unique_ptr<const TtsRegex> pattern;
    std::function<std::string(const std::vector<std::string>&)> transform;
};

// Order matters: each longer form must come before the shorter rule that would match part of it,
// such as 年月日 before 年月 before 年 and h:m:s before h:m.
const std::vector<Rule>& pipeline() {
    using G = const std::vector<std::string>&;
    using N = MandarinNumberNormalizer;
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> out;
        const auto add = [&](std::string_view pattern, std::function<std::string(G)> transform) {
            out.push_back(Rule{std::make_unique<const TtsRegex>(pattern), std::move(transform)});
        };
        // Years are read digit by digit and month and day as cardinals: 2024年5月6号 gives 二零二四年五月六日.
        add(R"((\d{4})年(\d{1,2})月(\d{1,2})[日号])",
            [](G g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; });
        add(R"((\d{4})年(\d{1,2})月)", [](G g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; });
        // A dashed or slashed date such as 2024-05-06 reads like the 年月日 form.
        add(R"((\d{4})[-/](\d{1,2})[-/](\d{1,2})\b)",
            [](G g) { return N::digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; });
        add(R"((\d{4})年)", [](G g) { return N::digitString(g[1]) + "年"; });
        // 12:30:45 gives 十二点三十分四十五秒.
        add(R"((\d{1,2}):(\d{2}):(\d{2}))",
            [](G g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒"; });
        add(R"((\d{1,2}):(\d{2}))", [](G g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; });
        // Amounts may carry a fraction, read by decimal, so ¥3.50 gives 三点五元.
        add(R"([¥￥](\d+(?:\.\d+)?))", [](G g) { return N::decimal(g[1]) + "元"; });
        add(R"(\$(\d+(?:\.\d+)?))", [](G g) { return N::decimal(g[1]) + "美元"; });
        add(R"(€(\d+(?:\.\d+)?))", [](G g) { return N::decimal(g[1]) + "欧元"; });
        add(R"(£(\d+(?:\.\d+)?))", [](G g) { return N::decimal(g[1]) + "英镑"; });
        // The next three start with an unbounded digit run, and a search retries from every digit of a
        // run that fails to match: quadratic in the run's length. A match never starts right after a
        // digit (the search tried that digit first and could have matched from it, and no match of these
        // ends just before a digit), so refusing such starts finds the same matches in linear time.
        add(R"((?<!\d)(\d+(?:\.\d+)?)%)", [](G g) { return "百分之" + N::decimal(g[1]); });
        // The denominator is read first: 3/4 gives 四分之三.
        add(R"((?<!\d)(\d+)/(\d+))", [](G g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); });
        add(R"((?<!\d)\d+\.\d+)", [](G g) { return N::decimal(g[0]); });
        // Whatever digit runs are left are read as cardinals.
        add(R"(\d+)", [](G g) { return intToHanzi(g[0]); });
        return out;
    }();
    return rules;
}

}  // namespace

std::string MandarinNumberNormalizer::normalize(std::string_view text) {
    std::string out(text);
    for (const Rule& rule : pipeline())
        out = rule.pattern->apply(out, [&](const std::vector<std::string>& groups) -> std::optional<std::string> {
            return rule.transform(groups);
        });
    return out;
}

// Four groups of four digits cover up to 10^16 - 1; a larger magnitude is read digit by digit
// after the sign.
std::string MandarinNumberNormalizer::cardinal(int64_t value) {
    if (value == 0) return "零";
    // The magnitude as unsigned, so that the most negative value reads too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string sign = value < 0 ? "负" : "";
    if (magnitude >= 10'000'000'000'000'000ULL) return sign + digitString(std::to_string(magnitude));
    std::array<unsigned, 4> groups{};
    uint64_t rest = magnitude;
    for (unsigned& group : groups) {
        group = static_cast<unsigned>(rest % 10'000);
        rest /= 10'000;
    }
    std::string out;
    bool written = false;
    // Walks from the highest group down; zero groups are skipped, so 1,0000,0005 gives 一亿零五 from
    // groups 5, 0 and 1.
    for (size_t i = groups.size(); i-- > 0;) {
        if (groups[i] == 0) continue;
        // A group after the first that is below 1000 starts with a zero digit, so 零 is put before
        // it.
        if (written && groups[i] < 1000) out += "零";
        out += fourDigitChunk(groups[i], !written);
        out += groupUnits[i];
        written = true;
    }
    return sign + out;
}

// Example: "3.50" reads its integer part as 三, its fraction trims to "5", giving 三点五; "3.0",
// "3.00" and "3." all give 三.
std::string MandarinNumberNormalizer::decimal(std::string_view text) {
    const size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    const auto value = parseInteger(integerPart);
    // An integer part too long for 64 bits, or an empty one as in ".5", falls back to a
    // digit-by-digit reading.
    const std::string integer = value ? cardinal(*value) : digitString(integerPart);
    if (point == std::string_view::npos) return integer;
    std::string_view fraction = text.substr(point + 1);
    // A trailing "0" with anything before it is at least the second character.
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty() || fraction == "0") return integer;
    return integer + "点" + digitString(fraction);
}

std::string MandarinNumberNormalizer::digitString(std::string_view text) {
    std::string out;
    for (char32_t c : TtsText::scalars(text)) {
        // ICU returns -1 for a character that is not a decimal digit, so only digits of any script
        // pass this test.
        const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
        if (value >= 0 && value <= 9) out += digits[static_cast<size_t>(value)];
        else if (c == U'-') out += "负";
        else if (c == U'.') out += "点";
    }
    return out;
}

}  // namespace vocalith
