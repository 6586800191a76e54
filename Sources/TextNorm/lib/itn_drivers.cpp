#include <algorithm>
#include <charconv>
#include <optional>

#include "TextNorm/custom_rules.hpp"
#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/date.hpp"
#include "TextNorm/itn/en/decimal.hpp"
#include "TextNorm/itn/en/electronic.hpp"
#include "TextNorm/itn/en/fraction.hpp"
#include "TextNorm/itn/en/measure.hpp"
#include "TextNorm/itn/en/money.hpp"
#include "TextNorm/itn/en/ordinal.hpp"
#include "TextNorm/itn/en/punctuation.hpp"
#include "TextNorm/itn/en/telephone.hpp"
#include "TextNorm/itn/en/time.hpp"
#include "TextNorm/itn/en/whitelist.hpp"
#include "TextNorm/itn/en/word.hpp"
#include "TextNorm/itn/en/words.hpp"
#include "TextNorm/lib/drivers.hpp"
#include "TextNorm/lib/spoken_context.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm {
namespace {

bool isEdgePunctuation(char32_t c) {
    return c == U'!' || c == U'"' || c == U'(' || c == U')' || c == U',' || c == U'.' || c == U':' ||
           c == U';' || c == U'?' || c == U'[' || c == U']' || c == U'`' || c == U'{' || c == U'}';
}

bool isInnerSplit(char32_t c) {
    return c == U'!' || c == U'\'' || c == U'(' || c == U')' || c == U'?' || c == U'[' || c == U']' ||
           c == U'{' || c == U'}' || c == U'\u00A7' || c == U'\u2013';
}

bool spaceFollows(char32_t c) {
    return c == U'!' || c == U')' || c == U'?' || c == U']' || c == U'}' || c == U'\u2013';
}

bool isAsciiAlphanumeric(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The last character of valid UTF-8 text (callers pass non-empty text).
char32_t lastCharacter(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::u32string last = text::decode(text.substr(start));
    return last.empty() ? U'\0' : last.front();
}

using ClassParser = std::optional<std::string> (*)(std::string_view);

std::optional<std::string> plainCardinal(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number);
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

template <std::size_t N>
bool amongIgnoringAsciiCase(const std::string_view (&list)[N], std::string_view word) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](std::string_view w) { return equalsIgnoringAsciiCase(w, word); });
}

// Words before a year: "in twenty twenty", "since nineteen ninety", "may nineteen eighty four".
constexpr std::string_view kBeforeYears[] = {
    "in",    "since", "until",  "till",   "by",     "during",    "before",  "after",    "from",     "through",
    "circa", "year",  "spring", "summer", "autumn", "fall",      "winter",  "january",  "february", "march",
    "april", "may",   "june",   "july",   "august", "september", "october", "november", "december"};
// Spans of time that a range counts after "in", "by", ...: "in twenty thirty minutes".
constexpr std::string_view kTimeSpans[] = {"seconds", "minutes", "hours",  "days",
                                           "nights",  "weeks",   "months", "years"};

// Where a year-like pair (1984, 2020, 1066) may be a year. Before what it counts, a pair that reads
// as a rising range of two counts ten or less apart is two numbers ("sixty seventy people", "twenty
// twenty one people"; after a word that asks for a year only before a span of time, "in twenty thirty
// minutes", so that "by twenty thirty emissions" keeps its year); any other pair says what a year or
// one count says ("twenty twenty brings change", "the twenty twenty results", "nineteen eighty people").
// The century ten is a year only after a word that asks for one or past every clock minute ("ten
// sixty six"): "ten fifteen" is a time, or said as it is.
bool yearMayStand(int64_t year, const Pretoken* before, const Pretoken* after) {
    const int64_t century = year / 100;
    const int64_t rest = year % 100;
    const bool afterYearWord = before && amongIgnoringAsciiCase(kBeforeYears, before->text);
    if (century == 10 && rest < 60 && !afterYearWord) return false;
    if (!after) return true;
    // Cut short before a number word, a year is what is left of a count: "twenty twenty one people".
    const std::string next = itn::en::lower(after->text);
    if (itn::en::cardinal::onesValue(next) || itn::en::cardinal::tensValue(next)) return false;
    if (!spoken::countsSomething(after->text)) return true;
    return !itn::en::cardinal::pair_reads_as_range(year) ||
           (afterYearWord && !amongIgnoringAsciiCase(kTimeSpans, after->text));
}

// The year a pair's digits say ("2020" 2020, "-1984" 1984).
int64_t yearOfDrivers(std::string_view digits) {
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    int64_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// A span that ends where the number goes on belongs with the words after it: a scale word right after
// a number that could not take it belongs with the last words before it ("one eight hundred" is 1 800,
// "one thousand nineteen hundred" 1000 1900), and a tens word is never parted from its unit ("two
// thousand thirty five hundred" is 2000 3500, not 2030 500).
bool scaleTakesTheEnd(std::string_view span, const Pretoken* after) {
    if (!after) return false;
    const std::string next = itn::en::lower(after->text);
    if (span.find(' ') != std::string_view::npos && itn::en::cardinal::scaleValue(next)) return true;
    const std::size_t space = span.find_last_of(' ');
    const std::string last = itn::en::lower(space == std::string_view::npos ? span : span.substr(space + 1));
    const auto unit = itn::en::cardinal::onesValue(next);
    return itn::en::cardinal::tensValue(last) && unit && *unit >= 1 && *unit <= 9;
}

// The date class in a sentence: a year said alone is read where a year may stand, and not where a time
// is asked for and the clock's hours and minutes are said ("meet at eleven forty five").
std::optional<std::string> sentenceDate(std::string_view text, const spoken::SpanContext& span,
                                        bool timeAsked) {
    const Pretoken* before = span.before();
    const Pretoken* after = span.after();
    bool yearAlone = false;
    auto year = itn::en::date::parse_telling_year_alone(text, yearAlone);
    // "press q two times", "q one more time": a letter said again, not a quarter.
    if (year && year->starts_with('Q') && after) {
        const Pretoken* afterNext = span.after(1);
        if (equalsIgnoringAsciiCase(after->text, "times") ||
            (equalsIgnoringAsciiCase(after->text, "more") && afterNext &&
             (equalsIgnoringAsciiCase(afterNext->text, "time") ||
              equalsIgnoringAsciiCase(afterNext->text, "times"))))
            return std::nullopt;
    }
    if (!year || !yearAlone) return year;
    // Nor before what a clock time names: "the eleven thirty meeting", "the twelve fifteen train".
    if (const auto pair = spoken::clockPair(text);
        pair.clockDigits && (timeAsked || spoken::eventFollows(span, pair.minute)))
        return std::nullopt;
    if (scaleTakesTheEnd(text, after)) return std::nullopt;
    // A year that a count reads the same ("two thousand five") needs no context.
    if (itn::en::cardinal::well_formed(text) && !itn::en::cardinal::year_pair_century(text)) return year;
    if (!yearMayStand(yearOfDrivers(*year), before, after) || spoken::goesOnAList(span)) return std::nullopt;
    return year;
}

// In a sentence a span is a cardinal only when it says one number, of any length: never two numbers
// side by side read as their sum ("one eight hundred" is no 900), and a year-like pair only where a
// year may stand. Two numbers side by side that may say one (room 415, or a time, a price) are read
// by the words around them, or left as said (asSaid: the span stays as it is, no part of it is read).
std::optional<std::string> sentenceCardinal(std::string_view text, const spoken::SpanContext* span,
                                            bool& asSaid) {
    asSaid = false;
    const Pretoken* before = span ? span->before() : nullptr;
    const Pretoken* after = span ? span->after() : nullptr;
    if (span) {
        auto pair = spoken::readPair(text, *span);
        if (pair.kind == spoken::PairReading::Kind::one) return std::move(pair.written);
        if (pair.kind == spoken::PairReading::Kind::apart) return std::nullopt;
        if (pair.kind == spoken::PairReading::Kind::asSaid) {
            // "ten sixty six" where a year may stand is that year.
            auto year = itn::en::cardinal::year_pair_century(text) == 10 ? plainCardinal(text) : std::nullopt;
            if (year && yearMayStand(yearOfDrivers(*year), before, after)) return year;
            asSaid = true;
            return std::string(text);
        }
    }
    auto written = plainCardinal(text);
    if (!written) return written;
    std::string_view rest = text::trim(text);
    for (const std::string_view sign : {"minus ", "negative "}) {
        if (rest.size() > sign.size() && itn::en::lower(rest.substr(0, sign.size())) == sign)
            rest.remove_prefix(sign.size());
    }
    if (!itn::en::cardinal::well_formed(rest)) return std::nullopt;
    if (scaleTakesTheEnd(rest, after)) return std::nullopt;
    if (itn::en::cardinal::year_pair_century(rest) && !yearMayStand(yearOfDrivers(*written), before, after))
        return std::nullopt;
    return written;
}

// A run of spoken digits in a sentence: all of it, never the part before a digit that the run goes on
// with ("two hundred three four five six seven" is not 200-3456 and 7), nor the rest of a list after a
// number said alone ("four eight fifteen sixteen twenty three" is no 4 815-1623). A country code may stand
// before it: "one eight hundred ...", "plus forty four two zero seven ...".
std::optional<std::string> sentenceDigitRun(std::string_view text, const spoken::SpanContext& span) {
    const Pretoken* before = span.before();
    const Pretoken* after = span.after();
    if (after && itn::en::telephone::word_to_digit(itn::en::lower(after->text))) return std::nullopt;
    if (before && spoken::continuesANumber(before->text) && !equalsIgnoringAsciiCase(before->text, "one")) {
        const Pretoken* code = span.before(2);
        if (!code || !(spoken::continuesANumber(code->text) || equalsIgnoringAsciiCase(code->text, "plus")))
            return std::nullopt;
    }
    return itn::en::telephone::parse_digit_run(text);
}

// Words before a count that make it one amount: "a two fifty dollar fee", "the three fifty dollar coffee".
constexpr std::string_view kOneAmount[] = {"a", "an", "the", "this", "that", "each", "every", "per", "one"};

// Before what it counts, a digit said before a "dollar" amount counts the amounts rather than being its
// hundreds: "two twenty dollar bills", "four twenty five dollar tickets", "three five dollar coffees" (but
// "a two fifty dollar fee" is $250).
bool countBeforeAmount(std::string_view spanText, const spoken::SpanContext& span) {
    const Pretoken* next = span.after();
    const Pretoken* before = span.before();
    if (!next || !spoken::countsSomething(next->text) ||
        (before && amongIgnoringAsciiCase(kOneAmount, before->text)))
        return false;
    const std::string l = itn::en::lower(spanText);
    const auto ws = itn::en::words(l);
    if (ws.size() < 3 || ws.back() != "dollar") return false;
    const auto count = itn::en::cardinal::onesValue(ws.front());
    if (!count || *count < 2 || *count > 9) return false;
    const std::vector<std::string_view> amountWords(ws.begin() + 1, ws.end() - 1);
    std::size_t i = 0;
    if (itn::en::cardinal::two_digit_number(amountWords, i) && i == amountWords.size()) return true;
    return std::all_of(amountWords.begin(), amountWords.end(), [](std::string_view w) {
        const auto d = itn::en::cardinal::single_digit_char(w);
        return d && *d != '0';
    });
}

// Words after which two bare numbers are a clock time: "at eleven five", "until ten fifteen".
constexpr std::string_view kBeforeTimes[] = {"at",     "by",    "until",  "till",
                                             "before", "after", "around", "since"};
// Words after which two bare numbers are a time when said as a clock shows them and not before what they
// count: "push the call to four fifteen" (not "I talked to two three people"), "the store opens nine
// thirty".
constexpr std::string_view kBeforeClockTimes[] = {"to",     "starts", "begins",  "ends",    "opens",
                                                  "closes", "leaves", "departs", "arrives", "lands"};
// Words between a time word and the time: "at about five fifteen".
constexpr std::string_view kAboutTimes[] = {"about",   "approximately", "roughly",
                                            "exactly", "precisely",     "just"};

// How the words before a span ask for a time: not at all, for one said as the clock shows it, for any,
// or ("it's", "it is") for "M to H" at the end of what is said ("it's five to ten").
enum class TimeAsked { no, forClockDigits, yes, afterItIs };

TimeAsked asksForATime(const std::vector<Pretoken>& tokens, std::size_t h) {
    if (h == 0) return TimeAsked::no;
    // "the time is four fifteen"
    if (h >= 2 && equalsIgnoringAsciiCase(tokens[h - 2].text, "time") &&
        (equalsIgnoringAsciiCase(tokens[h - 1].text, "is") ||
         equalsIgnoringAsciiCase(tokens[h - 1].text, "was")))
        return TimeAsked::yes;
    if (amongIgnoringAsciiCase(kBeforeTimes, tokens[h - 1].text)) return TimeAsked::yes;
    if (h >= 2 && amongIgnoringAsciiCase(kAboutTimes, tokens[h - 1].text) &&
        amongIgnoringAsciiCase(kBeforeTimes, tokens[h - 2].text))
        return TimeAsked::yes;
    if (!amongIgnoringAsciiCase(kBeforeClockTimes, tokens[h - 1].text)) {
        const std::string_view verb = tokens[h - 1].text;
        const bool itIs = (equalsIgnoringAsciiCase(verb, "is") || equalsIgnoringAsciiCase(verb, "was")) &&
                          h >= 2 && equalsIgnoringAsciiCase(tokens[h - 2].text, "it");
        const bool its = equalsIgnoringAsciiCase(verb, "s") && h >= 3 && tokens[h - 2].text == "'" &&
                         equalsIgnoringAsciiCase(tokens[h - 3].text, "it");
        return itIs || its ? TimeAsked::afterItIs : TimeAsked::no;
    }
    if (!equalsIgnoringAsciiCase(tokens[h - 1].text, "to")) return TimeAsked::forClockDigits;
    // "up to two fifty people", "pages two twelve to two fifteen": a limit and a range, not times.
    if (h >= 2 &&
        (equalsIgnoringAsciiCase(tokens[h - 2].text, "up") || spoken::continuesANumber(tokens[h - 2].text)))
        return TimeAsked::no;
    for (std::size_t k = h - 1; k > 0 && k + 6 >= h; --k) {
        if (equalsIgnoringAsciiCase(tokens[k - 1].text, "from")) return TimeAsked::no;
    }
    return TimeAsked::forClockDigits;
}

// The time class in a sentence. Two bare numbers are a time where the words around ask for one (a time
// word, or an event after a clock time: "the four fifteen train"), never a lone digit before what it
// counts ("after two three days"), nor a house number before its street ("at one twenty three main
// street"; with the minutes of a quarter hour only where a place is asked for: "at nine thirty wall
// street opens" is a time).
// Only a span of two or three words with a number word at each end may be a pair (most spans are not,
// and are not looked at again).
std::optional<std::string> sentenceTime(std::string_view text, const spoken::SpanContext& span,
                                        TimeAsked asked, bool mayBePair) {
    // Without a time word nothing but an event after it makes a pair a time (nor needs it looked at).
    const bool pairMatters = mayBePair && (asked == TimeAsked::yes || asked == TimeAsked::forClockDigits ||
                                           spoken::eventFollows(span, 0));
    const spoken::ClockPair pair = pairMatters ? spoken::clockPair(text) : spoken::ClockPair{};
    bool timeAsked = asked == TimeAsked::yes;
    if (pair.pair) {
        const Pretoken* next = span.after();
        const bool counted = next && spoken::countsSomething(next->text);
        if (counted && !pair.clockDigits) return std::nullopt;
        if (pair.clockDigits &&
            ((asked == TimeAsked::forClockDigits && !counted) || spoken::eventFollows(span, pair.minute)))
            timeAsked = true;
    } else if (asked == TimeAsked::afterItIs && text.find(" to ") != std::string_view::npos) {
        // "it's five to ten" at the end of what is said; "it's five to ten percent" is a range.
        const Pretoken* after = span.after();
        timeAsked = !after || !itn::en::isAsciiLetter(after->text.front());
    }
    auto written = timeAsked ? itn::en::time::parse_after_time_word(text) : itn::en::time::parse(text);
    if (written && pair.pair && spoken::streetFollows(span) &&
        (pair.minute % 15 != 0 || spoken::placeBeforeTimeWord(span)))
        return std::nullopt;
    return written;
}

std::optional<std::string> aviationCardinal(std::string_view text) {
    return itn::en::cardinal::parse_with_reading(text, itn::en::cardinal::words_to_number_aviation);
}

// A whole expression is a cardinal on the same terms as a span with nothing around it: one number, never
// two side by side read as their sum ("ten fifteen" is no 25, "eleven five" no 16).
std::optional<std::string> expressionCardinal(std::string_view text) {
    bool asSaid = false;
    return sentenceCardinal(text, nullptr, asSaid);
}

// The expression chain, in the order its classes are offered a whole expression.
constexpr ClassParser kExpressionChain[] = {
    custom_rules::parse,     itn::en::whitelist::parse, itn::en::punctuation::parse, itn::en::word::parse,
    itn::en::time::parse,    itn::en::date::parse,      itn::en::money::parse,       itn::en::measure::parse,
    itn::en::decimal::parse, itn::en::telephone::parse, itn::en::electronic::parse,  itn::en::fraction::parse,
    itn::en::ordinal::parse, expressionCardinal,
};

enum class When { always, aviation, date, ordinalGuard, digitRun, plainCardinal, time, whitelist, money };

struct SentenceClass {
    ClassParser parse;
    When when;
};

// The sentence chain from the highest priority down.
constexpr SentenceClass kSentenceChain[] = {
    {custom_rules::parse, When::always},
    {itn::en::whitelist::parse_span, When::whitelist},
    {itn::en::punctuation::parse, When::always},
    {itn::en::money::parse, When::money},
    {itn::en::measure::parse, When::always},
    {aviationCardinal, When::aviation},
    {itn::en::date::parse, When::date},
    {itn::en::time::parse, When::time},
    {itn::en::electronic::parse_span, When::always},
    {itn::en::decimal::parse, When::always},
    {itn::en::fraction::parse, When::always},
    {itn::en::ordinal::parse, When::ordinalGuard},
    {itn::en::telephone::parse_digit_run, When::digitRun},
    {plainCardinal, When::plainCardinal},
};

// No built-in class reads more than a few dozen words; a longer reach only costs time (each start
// position offers every span within reach to the classes, so the work grows with the square of the reach).
constexpr std::size_t kSpanLimit = 64;

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view input) {
    std::vector<Pretoken> tokens;
    const std::u32string chars = text::decode(input);
    std::size_t i = 0;
    while (i < chars.size()) {
        while (i < chars.size() && text::isWhiteSpace(chars[i])) ++i;
        if (i == chars.size()) break;
        std::size_t end = i;
        while (end < chars.size() && !text::isWhiteSpace(chars[end])) ++end;
        const std::u32string_view word(chars.data() + i, end - i);
        i = end;

        std::string spaceBefore = tokens.empty() ? "" : " ";
        const auto push = [&](std::u32string_view piece) {
            tokens.push_back({text::encode(piece), spaceBefore});
            spaceBefore.clear();
        };
        std::size_t lead = 0;
        while (lead < word.size() && isEdgePunctuation(word[lead])) ++lead;
        if (lead == word.size()) {
            for (std::size_t k = 0; k < word.size(); ++k) push(word.substr(k, 1));
            continue;
        }
        std::size_t trail = word.size();
        while (trail > lead && isEdgePunctuation(word[trail - 1])) --trail;
        for (std::size_t k = 0; k < lead; ++k) push(word.substr(k, 1));
        std::size_t stretch = lead;
        for (std::size_t k = lead; k < trail; ++k) {
            if (!isInnerSplit(word[k])) continue;
            if (k > stretch) push(word.substr(stretch, k - stretch));
            push(word.substr(k, 1));
            stretch = k + 1;
        }
        if (trail > stretch) push(word.substr(stretch, trail - stretch));
        for (std::size_t k = trail; k < word.size(); ++k) push(word.substr(k, 1));
    }
    return tokens;
}

void push_detokenized(std::string& out, std::string_view spaceBefore, std::string_view text) {
    if (!spaceBefore.empty()) {
        out += spaceBefore;
    } else if (!out.empty() && !text.empty() && spaceFollows(lastCharacter(out)) &&
               isAsciiAlphanumeric(text.front())) {
        out += ' ';
    }
    out += text;
}

namespace {

// The words of a hyphenated number ("Thirty-five hundred" is "Thirty five hundred") for the classes,
// which read words apart; a text without one comes back as it is.
std::string numbersUnhyphenated(std::string_view text) {
    std::string out(text);
    if (text.find('-') == std::string_view::npos) return out;
    for (const std::string_view word : itn::en::words(text)) {
        const std::size_t dash = word.find('-');
        if (dash != std::string_view::npos && spoken::hyphenatedNumber(word))
            out[static_cast<std::size_t>(word.data() - text.data()) + dash] = ' ';
    }
    return out;
}

}  // namespace

std::string normalize_inner(std::string_view input) {
    const std::string_view trimmed = text::trim(input);
    // An expression that is a hyphenated number ("thirty-five hundred", "twenty-first") reads as its
    // words do; in any other text the hyphen stays, since its words would be read as no expression.
    std::string readable = numbersUnhyphenated(trimmed);
    if (readable != trimmed) {
        const auto ws = itn::en::words(readable);
        const bool number = std::all_of(ws.begin(), ws.end(), [](std::string_view w) {
            return itn::en::cardinal::isNumberWordInAnyCase(w);
        });
        if (!number && !itn::en::ordinal::parse(readable)) readable = trimmed;
    }
    for (const ClassParser parse : kExpressionChain) {
        if (auto written = parse(readable)) return std::move(*written);
    }
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view input, uint32_t maxSpan, bool aviation,
                                     bool secondWordGuard) {
    const std::vector<Pretoken> tokens = pretokenize(text::trim(input));
    const std::size_t n = tokens.size();
    const std::size_t span = std::min<std::size_t>(maxSpan < 2 ? 1 : maxSpan, kSpanLimit);
    std::string out;
    std::vector<std::size_t> ends;
    std::vector<std::size_t> wordCounts;
    // A number written with a hyphen ("thirty-five") is offered to the classes as its two words.
    std::vector<std::string> unhyphenated;
    const auto readable = [&](std::size_t k) -> std::string_view {
        return unhyphenated.empty() || unhyphenated[k].empty() ? std::string_view(tokens[k].text)
                                                               : std::string_view(unhyphenated[k]);
    };
    // A number or a run of digits starts and ends with a number word: most spans need not be offered.
    std::vector<bool> numberToken(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view t = tokens[k].text;
        numberToken[k] = itn::en::cardinal::isNumberWordInAnyCase(t);
        for (const std::string_view lead : {"double", "triple", "minus", "negative"})
            numberToken[k] = numberToken[k] || equalsIgnoringAsciiCase(t, lead);
        if (t.find('-') == std::string_view::npos) continue;
        if (auto words = spoken::hyphenatedNumber(t)) {
            numberToken[k] = itn::en::cardinal::isNumberWordInAnyCase(itn::en::lastWord(*words));
            if (unhyphenated.empty()) unhyphenated.resize(n);
            unhyphenated[k] = std::move(*words);
        }
    }
    // "... one more time", "one last thing": that "one" ends no run of digits ("double six one more time";
    // "twenty one more", "a hundred and one more" and "one oh one last year" are numbers).
    const auto oneGoesOn = [&](std::size_t e) {
        return e < n && e >= 2 && equalsIgnoringAsciiCase(tokens[e - 1].text, "one") &&
               (equalsIgnoringAsciiCase(tokens[e].text, "more") ||
                equalsIgnoringAsciiCase(tokens[e].text, "last")) &&
               itn::en::cardinal::onesValue(itn::en::lower(tokens[e - 2].text)).value_or(10) < 10;
    };
    for (std::size_t h = 0; h < n;) {
        // Every span from h is a prefix of the longest one: build that once and note where each ends.
        const std::size_t longest = std::min(h + span, n);
        std::string longestText(readable(h));
        ends.assign(1, longestText.size());
        wordCounts.assign(1, 1);
        for (std::size_t k = h + 1; k < longest; ++k) {
            longestText += tokens[k].spaceBefore;
            longestText += readable(k);
            ends.push_back(longestText.size());
            wordCounts.push_back(wordCounts.back() + (tokens[k].spaceBefore.empty() ? 0 : 1));
        }
        // After "from", "ten to six" is a range of hours, not ten minutes to six.
        const bool afterFrom = h > 0 && equalsIgnoringAsciiCase(tokens[h - 1].text, "from");
        const Pretoken* before = h > 0 ? &tokens[h - 1] : nullptr;
        const TimeAsked timeAsked = asksForATime(tokens, h);
        // Every span from h starts with token h: a title there is ruled out for all of them or none.
        const bool noTitle = h > 0 && itn::en::whitelist::titleRuledOut(tokens[h - 1].text, tokens[h].text);
        // Nor can any of them be a phrase when token h starts none.
        const bool mayBePhrase = itn::en::whitelist::may_start_span(itn::en::firstWord(readable(h)));
        std::optional<std::string> best;
        std::size_t bestEnd = h;
        for (std::size_t e = longest; e > h && !best; --e) {
            const std::string_view spanText = std::string_view(longestText).substr(0, ends[e - h - 1]);
            const std::size_t wordCount = wordCounts[e - h - 1];
            const spoken::SpanContext around{tokens, h, e};
            const Pretoken* after = around.after();
            for (const auto& [parse, when] : kSentenceChain) {
                if (when == When::aviation && !aviation) continue;
                if ((when == When::plainCardinal || when == When::digitRun) &&
                    (aviation || !numberToken[h] || !numberToken[e - 1] || (e > h + 1 && oneGoesOn(e))))
                    continue;
                if (when == When::time && afterFrom && itn::en::containsIgnoringCase(spanText, " to "))
                    continue;
                if (when == When::whitelist && (noTitle || !mayBePhrase)) continue;
                if (when == When::ordinalGuard && secondWordGuard && wordCount == 1 &&
                    equalsIgnoringAsciiCase(text::trim(spanText), "second")) {
                    continue;
                }
                // The cardinal, a year said alone and a clock time depend on the words around the span.
                bool asSaid = false;
                auto written = when == When::plainCardinal ? sentenceCardinal(spanText, &around, asSaid)
                               : when == When::date
                                   ? sentenceDate(spanText, around, timeAsked == TimeAsked::yes)
                               : when == When::digitRun ? sentenceDigitRun(spanText, around)
                               : when == When::time     ? sentenceTime(spanText, around, timeAsked,
                                                                       numberToken[h] && numberToken[e - 1] &&
                                                                           wordCount >= 2 && wordCount <= 3)
                                                        : parse(spanText);
                if (!written) continue;
                if (when == When::money && countBeforeAmount(spanText, around)) continue;
                // After a label numbers name one thing ("room seven eleven" is room 711), and a phrase
                // reads only where it fits.
                if (when == When::whitelist &&
                    ((numberToken[h] && spoken::labelBefore(around)) ||
                     !itn::en::whitelist::phrase_fits(spanText, before ? itn::en::lower(before->text) : "",
                                                      after ? itn::en::lower(after->text) : "")))
                    continue;
                if ((when == When::ordinalGuard || when == When::plainCardinal) && e == h + 1 &&
                    spoken::numberWordUsedOtherwise(spanText, around))
                    continue;
                if (asSaid) {
                    // The span's tokens as they were written, none of them read.
                    best = tokens[h].text;
                    for (std::size_t k = h + 1; k < e; ++k) *best += tokens[k].spaceBefore + tokens[k].text;
                    bestEnd = e;
                    break;
                }
                // The first class that accepts decides; a result that changes nothing but the white
                // space around it does not count.
                const std::string_view trimmed = text::trim(*written);
                if (!trimmed.empty() && trimmed != spanText) {
                    best = std::move(written);
                    bestEnd = e;
                }
                break;
            }
        }
        if (best) {
            push_detokenized(out, tokens[h].spaceBefore, *best);
            h = bestEnd;
        } else {
            push_detokenized(out, tokens[h].spaceBefore, tokens[h].text);
            ++h;
        }
    }
    return out;
}

}  // namespace textnorm
