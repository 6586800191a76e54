/*
 * Rewrites English text so that digits, currency, fractions, percents, ordinals, units and common
 * abbreviations come out as spoken words. normalize runs four passes in a fixed order. foldDigits
 * first makes every Unicode decimal digit ASCII, mapPunctuations brings full-width and curly
 * punctuation to ASCII, and expandAbbreviations handles feet and a fixed abbreviation list.
 * normalizeNumbers then runs its own chain of regex passes, each of which sees the text left by
 * the one before. The regexes are compiled once into a shared Patterns object, and its
 * abbreviation regexes line up index for index with abbreviations().
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {
namespace {

// Covers 0 to 19, so a digit character minus '0' indexes it directly, as readDigits and
// cardinalOfMagnitude do.
constexpr std::array<const char*, 20> ones = {"zero",    "one",     "two",       "three",    "four",
                                              "five",    "six",     "seven",     "eight",    "nine",
                                              "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                              "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Slots 0 and 1 stay empty because numbers below 20 come from ones.
constexpr std::array<const char*, 10> tens = {"",      "",      "twenty",  "thirty", "forty",
                                              "fifty", "sixty", "seventy", "eighty", "ninety"};

// The whole view must parse. An empty view, trailing characters ("12a") or a value past int64 (20
// or more digits) all give nothing.
std::optional<int64_t> parseInteger(std::string_view digits) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Resumes the search after the inserted text, so a replacement that contains `from` is not scanned
// again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

// For piece "01000" with value 1000 it returns "01000". expandNumber later sees five digits and so
// never takes the year reading. Piece "5" stays "5".
std::string spokenAmount(std::string_view piece, int64_t value) {
    // A leading zero marks digits that came from a comma-grouped number (see the comma pass); it keeps
    // the amount from being read as a year.
    return (piece.size() > 1 && piece[0] == '0' ? "0" : "") + std::to_string(value);
}

// Splits the amount at each dot. Two or more dots leave it as written, followed by "dollars". For
// "$1.05" the pieces are "1" and "05", giving " 1 dollar, 5 cents ". The digits stay as digits for
// the final number pass to read. An empty piece, as in "$.50", counts as zero.
std::string expandDollars(std::string_view amount) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t dot = amount.find('.', start);
        pieces.push_back(
            amount.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() > 2) return " " + std::string(amount) + " dollars ";
    const int64_t dollars = parseInteger(pieces[0]).value_or(0);
    const int64_t cents = pieces.size() == 2 ? parseInteger(pieces[1]).value_or(0) : 0;
    const std::string dollarWord = dollars == 1 ? "dollar" : "dollars";
    const std::string centWord = cents == 1 ? "cent" : "cents";
    const std::string dollarText = spokenAmount(pieces[0], dollars);
    if (dollars != 0 && cents != 0)
        return " " + dollarText + " " + dollarWord + ", " + std::to_string(cents) + " " + centWord + " ";
    if (dollars != 0) return " " + dollarText + " " + dollarWord + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centWord + " ";
    return " zero dollars ";
}

// Halves and quarters have their own words. Any other denominator is read as an ordinal: 3/5 gives
// " three fifths " and 1/3 gives " one third ".
std::string expandFraction(int64_t numerator, int64_t denominator) {
    if (numerator == 1 && denominator == 2) return " one half ";
    if (numerator == 1 && denominator == 4) return " one quarter ";
    if (denominator == 4) return " " + LuxTtsEnglishNormalizer::cardinalWords(numerator) + " quarters ";
    if (denominator == 2) return " " + LuxTtsEnglishNormalizer::cardinalWords(numerator) + " halves ";
    // Two thirds, three fifths: more than one part takes the plural.
    const std::string part =
        LuxTtsEnglishNormalizer::ordinalize(LuxTtsEnglishNormalizer::cardinalWords(denominator));
    return " " + LuxTtsEnglishNormalizer::cardinalWords(numerator) + " " + part +
           (numerator == 1 ? "" : "s") + " ";
}

// Says each digit as its own word: "12" gives " one two ".
std::string readDigits(std::string_view digits) {
    std::string words;
    for (const char digit : digits) words += std::string(" ") + ones[digit - '0'];
    return words + " ";
}

// A year is exactly four digits with no leading zero. 1999 gives "nineteen ninety-nine", 1905
// "nineteen oh five", 1900 "nineteen hundred" and 2005 "two thousand five". 1000 and 3000 fall
// outside the year ranges and are read as cardinals.
std::string expandNumber(std::string_view digits) {
    const auto parsed = parseInteger(digits);
    // Too long for any number reading: say the digits.
    if (!parsed) return readDigits(digits);
    const int64_t n = *parsed;
    const bool yearLike = digits.size() == 4 && digits[0] != '0';
    if (yearLike && n == 2000) return " two thousand ";
    if (yearLike && n >= 2001 && n <= 2009)
        return " two thousand " + LuxTtsEnglishNormalizer::cardinalWords(n % 100) + " ";
    if (yearLike && n >= 1001 && n <= 2999) {
        const int64_t c = n / 100, d = n % 100;
        if (d == 0) return " " + LuxTtsEnglishNormalizer::cardinalWords(c) + " hundred ";
        if (d < 10)
            return " " + LuxTtsEnglishNormalizer::cardinalWords(c) + " oh " +
                   LuxTtsEnglishNormalizer::cardinalWords(d) + " ";
        return " " + LuxTtsEnglishNormalizer::cardinalWords(c) + " " +
               LuxTtsEnglishNormalizer::cardinalWords(d) + " ";
    }
    return " " + LuxTtsEnglishNormalizer::cardinalWords(n) + " ";
}

// Recurses on each group below a thousand. Scales run from largest to smallest and are joined by
// ", ". 1234567 gives "one million, two hundred thirty-four thousand, five hundred sixty-seven".
std::string cardinalOfMagnitude(uint64_t n) {
    if (n < 20) return ones[n];
    if (n < 100) return std::string(tens[n / 10]) + (n % 10 ? std::string("-") + ones[n % 10] : "");
    if (n < 1000)
        return std::string(ones[n / 100]) + " hundred" + (n % 100 ? " " + cardinalOfMagnitude(n % 100) : "");
    struct Scale {
        uint64_t value;
        const char* name;
    };
    static constexpr Scale scales[] = {{1000000000000ULL, "trillion"},
                                       {1000000000ULL, "billion"},
                                       {1000000ULL, "million"},
                                       {1000ULL, "thousand"}};
    std::string words;
    uint64_t remainder = n;
    for (const Scale& scale : scales) {
        // Skips a scale larger than what is left, so empty groups vanish: 1000005 gives "one
        // million, five". A quotient of 1000 or more over a trillion recurses, giving "one
        // thousand trillion".
        if (remainder < scale.value) continue;
        words +=
            (words.empty() ? "" : ", ") + cardinalOfMagnitude(remainder / scale.value) + " " + scale.name;
        remainder %= scale.value;
    }
    if (remainder > 0) words += (words.empty() ? "" : ", ") + cardinalOfMagnitude(remainder);
    return words;
}

struct Patterns {
    // Written so that a long run of digits costs linear time: a match may only start where its run
    // starts (a later start in the same run fails or succeeds alike) and a run ends in one digit, not a
    // "[0-9]+" that backtracking would split every way. The matches are those of the plain patterns.
    TtsRegex commaNumber{"([0-9][0-9\\,]+[0-9])"};
    TtsRegex pounds{"£([0-9\\,]*[0-9])"};
    TtsRegex dollars{"\\$([0-9\\.\\,]*[0-9])"};
    TtsRegex fraction{"(?<![0-9])([0-9]+)/([0-9]+)"};
    TtsRegex decimal{"(?<![0-9])([0-9]+)\\.([0-9]+)"};
    // The lookbehind stops a match from starting inside a number that contains dots or commas, so
    // "2.5%" matches only from the start of its run.
    TtsRegex percent{"(?<![0-9\\.\\,])([0-9\\.\\,]*[0-9]%)"};
    TtsRegex ordinal{"(?<![0-9])[0-9]+(st|nd|rd|th)"};
    TtsRegex number{"[0-9]+"};
    TtsRegex oneFoot{"\\b1 ?ft\\b", {true, false}};
    TtsRegex feet{"([0-9]) ?ft\\b", {true, false}};
    // One regex per entry of abbreviations(), at the same index. expandAbbreviations pairs them by
    // that index.
    std::vector<std::unique_ptr<TtsRegex>> abbreviations;

    Patterns() {
        // Each abbreviation goes into its pattern as written, between word boundaries.
        for (const auto& [abbreviation, expansion] : LuxTtsEnglishNormalizer::abbreviations())
            abbreviations.push_back(
                std::make_unique<TtsRegex>("\\b" + abbreviation + "\\b", TtsRegex::Options{true, false}));
    }
};

// A function-local static is built once, on the first call, and C++ makes that build happen only
// once even when threads race to it.
const Patterns& patterns() {
    static const Patterns instance;
    return instance;
}

}  // namespace

std::string LuxTtsEnglishNormalizer::normalize(std::string_view text) {
    return normalizeNumbers(expandAbbreviations(mapPunctuations(foldDigits(text))));
}

// Each pair makes a full pass over the text in table order, so a three-dot run becomes "…" only
// after the other marks have been mapped.
std::string LuxTtsEnglishNormalizer::mapPunctuations(std::string_view text) {
    static const std::pair<const char*, const char*> pairs[] = {
        {"\uFF0C", ","},
        {"\u3002", "."},
        {"\uFF01", "!"},
        {"\uFF1F", "?"},
        {"\uFF1B", ";"},
        {"\uFF1A", ":"},
        {"\u3001", ","},
        {"\u2018", "'"},
        {"\u201C", "\""},
        {"\u201D", "\""},
        {"\u2019", "'"},
        {"\u22EF", "\u2026"},
        {"\u00B7\u00B7\u00B7", "\u2026"},
        {"\u30FB\u30FB\u30FB", "\u2026"},
        {"...", "\u2026"},
    };
    std::string result(text);
    for (const auto& [from, to] : pairs) result = replaceAll(std::move(result), from, to);
    return result;
}

const std::vector<std::pair<std::string, std::string>>& LuxTtsEnglishNormalizer::abbreviations() {
    // Word boundaries keep "mr" from matching inside "mrs" and "dr" inside "drs". "ft" only
    // reaches "fort" after the feet passes have taken the forms that follow a digit.
    static const std::vector<std::pair<std::string, std::string>> list = {
        {"mrs", "misess"},   {"mr", "mister"},    {"dr", "doctor"},     {"st", "saint"},
        {"co", "company"},   {"jr", "junior"},    {"maj", "major"},     {"gen", "general"},
        {"drs", "doctors"},  {"rev", "reverend"}, {"lt", "lieutenant"}, {"hon", "honorable"},
        {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},   {"ltd", "limited"},
        {"col", "colonel"},  {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
    };
    return list;
}

std::string LuxTtsEnglishNormalizer::expandAbbreviations(std::string_view text) {
    // "1 ft" has to become "1 foot" before the feet pass runs, or that pass would turn it into "1
    // feet".
    const Patterns& compiled = patterns();
    // "6 ft" is a length, not a fort.
    std::string result =
        compiled.oneFoot.apply(text, [](const auto&) { return std::optional<std::string>("1 foot"); });
    // Keeps the digit from group 1 and drops "ft": "6ft" becomes "6 feet".
    result = compiled.feet.apply(result, [](const std::vector<std::string>& groups) {
        return std::optional<std::string>(groups[1] + " feet");
    });
    const auto& list = abbreviations();
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string& expansion = list[i].second;
        result = compiled.abbreviations[i]->apply(
            result, [&](const auto&) { return std::optional<std::string>(expansion); });
    }
    return result;
}

// Only non-ASCII characters of the decimal digit category are changed, so full-width "３" becomes
// "3". When none are found, the input comes back as it was, without decoding and re-encoding.
std::string LuxTtsEnglishNormalizer::foldDigits(std::string_view text) {
    bool foreign = false;
    const std::u32string scalars = TtsText::scalars(text);
    std::u32string folded;
    folded.reserve(scalars.size());
    for (const char32_t c : scalars) {
        if (c > 0x7F && u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
            const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
            if (value >= 0 && value <= 9) {
                folded.push_back(U'0' + value);
                foreign = true;
                continue;
            }
        }
        folded.push_back(c);
    }
    return foreign ? TtsText::utf8(folded) : std::string(text);
}

// The order matters. Commas go first so that later passes see plain digit runs, and dollars come
// before decimals so that "$1.05" is not read as a decimal. The last pass reads every digit run
// still left, including those that earlier passes produced, such as "5 cents" and "01000".
std::string LuxTtsEnglishNormalizer::normalizeNumbers(std::string_view text) {
    const Patterns& compiled = patterns();
    using Groups = std::vector<std::string>;
    using Result = std::optional<std::string>;
    // Grouped digits keep a leading zero as a mark: they are a quantity, never a year.
    std::string result = compiled.commaNumber.apply(text, [](const Groups& g) {
        // "1,000" becomes "01000", and "$1,000" then reaches expandDollars as "$01000". The final
        // pass reads it as "one thousand", not as a year.
        return Result(g[1].find(',') == std::string::npos ? g[1] : "0" + replaceAll(g[1], ",", ""));
    });
    result = compiled.pounds.apply(result, [](const Groups& g) { return Result(g[1] + " pounds"); });
    result = compiled.dollars.apply(result, [](const Groups& g) { return Result(expandDollars(g[1])); });
    result = compiled.fraction.apply(result, [](const Groups& g) {
        // A side that fails to parse counts as 0 for the numerator and 1 for the denominator.
        return Result(expandFraction(parseInteger(g[1]).value_or(0), parseInteger(g[2]).value_or(1)));
    });
    // Digits after the point are read one by one: 3.14 is three point one four.
    result = compiled.decimal.apply(result, [](const Groups& g) {
        std::string spaced;
        for (const char digit : g[2]) spaced += std::string(" ") + digit;
        return Result(g[1] + " point" + spaced);
    });
    result = compiled.percent.apply(
        result, [](const Groups& g) { return Result(replaceAll(g[1], "%", " percent")); });
    // The whole match is passed on, so "21st" becomes "twenty-first".
    result = compiled.ordinal.apply(result, [](const Groups& g) { return Result(ordinalWords(g[0])); });
    return compiled.number.apply(result, [](const Groups& g) { return Result(expandNumber(g[0])); });
}

std::string LuxTtsEnglishNormalizer::cardinalWords(int64_t n) {
    // Negating in unsigned arithmetic also covers the smallest int64, which has no positive int64
    // counterpart.
    if (n < 0) return "minus " + cardinalOfMagnitude(0 - static_cast<uint64_t>(n));
    return cardinalOfMagnitude(static_cast<uint64_t>(n));
}

std::string LuxTtsEnglishNormalizer::ordinalWords(std::string_view token) {
    size_t end = 0;
    while (end < token.size() && token[end] >= '0' && token[end] <= '9') ++end;
    // Only the leading digits are read and the suffix is ignored. If they do not fit an int64, the
    // token is returned unchanged and the number pass reads its digits one by one.
    const auto value = parseInteger(token.substr(0, end));
    if (!value) return std::string(token);
    return ordinalize(cardinalWords(*value));
}

// Only the word after the last space or hyphen changes: "twenty-one" becomes "twenty-first", "one
// hundred" becomes "one hundredth", and "one thousand, two" becomes "one thousand, second".
std::string LuxTtsEnglishNormalizer::ordinalize(std::string_view words) {
    const size_t separator = words.find_last_of(" -");
    const size_t start = separator == std::string_view::npos ? 0 : separator + 1;
    const std::string last(words.substr(start));
    static const std::pair<const char*, const char*> irregular[] = {
        {"one", "first"},    {"two", "second"}, {"three", "third"},   {"five", "fifth"},
        {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    std::string ordinal;
    for (const auto& [word, form] : irregular)
        if (last == word) ordinal = form;
    if (ordinal.empty()) {
        // Tens end in "y": "twenty" becomes "twentieth". Other words simply add "th", so "six"
        // becomes "sixth".
        if (!last.empty() && last.back() == 'y')
            ordinal = last.substr(0, last.size() - 1) + "ieth";
        else
            ordinal = last + "th";
    }
    return std::string(words.substr(0, start)) + ordinal;
}

}  // namespace vocalith
