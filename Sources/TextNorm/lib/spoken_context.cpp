#include "TextNorm/lib/spoken_context.hpp"

#include <algorithm>
#include <array>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/measure.hpp"
#include "TextNorm/itn/en/money.hpp"
#include "TextNorm/itn/en/words.hpp"

namespace textnorm::spoken {
namespace {

using itn::en::lower;

// Words ending in "s" that name nothing counted.
constexpr std::array<std::string_view, 19> kUncountedS = {
    "was",        "has",     "does",   "its",     "hers",      "ours",    "yours",
    "theirs",     "yes",     "always", "perhaps", "sometimes", "besides", "towards",
    "afterwards", "whereas", "as",     "lets",    "whats"};
// Words without an "s" that name what is counted.
constexpr std::array<std::string_view, 12> kPlurals = {"people", "men",    "women", "children",
                                                       "feet",   "teeth",  "mice",  "geese",
                                                       "folks",  "cattle", "staff", "percent"};

// Nouns that a number right after them names one of: "room four fifteen" is room 415, "flight two thirty
// one" flight 231, "math one oh one" the course 101.
constexpr std::array<std::string_view, 64> kLabels = {
    "room",       "page",      "bus",     "flight",    "gate",    "exit",      "route",      "highway",
    "interstate", "freeway",   "suite",   "apartment", "apt",     "unit",      "floor",      "level",
    "building",   "channel",   "track",   "platform",  "line",    "terminal",  "bay",        "dock",
    "pier",       "chapter",   "section", "episode",   "volume",  "issue",     "figure",     "table",
    "item",       "step",      "rule",    "locker",    "seat",    "row",       "aisle",      "box",
    "code",       "extension", "ext",     "pin",       "number",  "version",   "build",      "bug",
    "invoice",    "account",   "batch",   "zip",       "station", "engine",    "model",      "math",
    "english",    "history",   "biology", "chemistry", "physics", "economics", "psychology", "desk"};
// Labels that name a code whatever is said between ("the code is four two", "the bus number is one forty
// two"); after "is" other nouns may have a price ("the room was two fifty a night").
constexpr std::array<std::string_view, 16> kCodeLabels = {
    "code",  "number", "extension", "ext",  "pin",      "zip",      "version", "build",
    "model", "locker", "seat",      "gate", "platform", "terminal", "account", "invoice"};
// Words between a label and its number.
constexpr std::array<std::string_view, 13> kBetweenLabelAndNumber = {
    "is", "was", "are", "were", "a", "an", "the", "number", "no", "#", ":", "'", "s"};

// The last word of a street's name: "main street", "fifth avenue", "broadway".
constexpr std::array<std::string_view, 15> kStreetWords = {
    "street", "avenue",   "road", "boulevard", "drive", "lane", "parkway", "terrace",
    "plaza",  "broadway", "st",   "ave",       "rd",    "blvd", "ln"};
// Words that are part of no street's name.
constexpr std::array<std::string_view, 40> kNotAName = {
    "the",  "a",     "an",   "on",   "in",   "at", "to",   "for", "of",   "and",
    "or",   "but",   "by",   "from", "we",   "i",  "you",  "he",  "she",  "they",
    "it",   "is",    "was",  "are",  "were", "be", "will", "can", "then", "this",
    "that", "there", "here", "with", "our",  "my", "your", "his", "her",  "their"};

// Words after "a second" that leave "second" a span of time: "wait a second to think", "a second ago".
constexpr std::array<std::string_view, 24> kAfterASecond = {
    "to",    "and", "or", "please", "ago", "later", "before", "then", "so",    "but",  "now", "here",
    "there", "i",   "we", "you",    "he",  "she",   "they",   "it",   "while", "when", "if",  "for"};
// Words after which a lone "one" stands for a thing or a person: "no one", "this one", "the one".
constexpr std::array<std::string_view, 10> kBeforePronounOne = {"no",    "any",  "every", "each",    "some",
                                                                "which", "this", "that",  "another", "the"};
// Ordinals that also name a part of a whole: "a third of the votes".
constexpr std::array<std::string_view, 10> kPartOrdinals = {
    "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth", "hundredth", "thousandth"};

bool isAsciiWord(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return itn::en::isAsciiLetter(c); });
}

std::string lowerText(const Pretoken* token) {
    return token ? lower(token->text) : std::string();
}

// Whether the words from `from` on, with the tokens after the span, read as an amount or a quantity:
// "twenty five dollar", "fifteen percent".
bool startsAnAmount(const std::vector<std::string_view>& ws, std::size_t from, const SpanContext& span) {
    std::string text = itn::en::join(ws, from);
    for (std::size_t k = 0; k < 3 && span.after(k); ++k) {
        text += " " + lower(span.after(k)->text);
        if (itn::en::money::parse(text) || itn::en::measure::parse(text)) return true;
    }
    return false;
}

// A number word that a number may go on with ("four fifteen twenty", "three two one"); "a" and "and"
// are no such word on their own.
bool goesOn(std::string_view token) {
    const std::string word = lower(token);
    return word != "a" && word != "and" && itn::en::cardinal::isNumberWord(word);
}

}  // namespace

bool labelBefore(const SpanContext& span) {
    for (std::size_t k = 1; k <= 4; ++k) {
        const Pretoken* token = span.before(k);
        if (!token) return false;
        const std::string word = lower(token->text);
        // A label, or a letter of a code ("model x one two", "b twelve").
        if (k == 1 ? itn::en::contains(kLabels, word) : itn::en::contains(kCodeLabels, word)) return true;
        if (k == 1 && word.size() == 1 && itn::en::isAsciiLetter(word[0]) && word != "a" && word != "i" &&
            word != "o" && (span.h == 1 || !token->spaceBefore.empty()))
            return true;
        if (!itn::en::contains(kBetweenLabelAndNumber, word)) return false;
    }
    return false;
}

bool countsSomething(std::string_view word) {
    const std::string l = lower(word);
    if (itn::en::contains(kPlurals, l)) return true;
    if (l.size() < 3 || l.back() != 's' || !isAsciiWord(l)) return false;
    if (l.ends_with("ss") || l.ends_with("us") || l.ends_with("is")) return false;
    return !itn::en::contains(kUncountedS, l);
}

std::optional<std::string> hyphenatedNumber(std::string_view token) {
    const std::size_t dash = token.find('-');
    if (dash == std::string_view::npos || dash == 0 || token.find('-', dash + 1) != std::string_view::npos ||
        token.size() > 24) {
        return std::nullopt;
    }
    const std::string tens = lower(token.substr(0, dash));
    const std::string unit = lower(token.substr(dash + 1));
    if (!itn::en::cardinal::tensValue(tens)) return std::nullopt;
    constexpr std::array<std::string_view, 9> ordinalUnits = {"first", "second",  "third",  "fourth", "fifth",
                                                              "sixth", "seventh", "eighth", "ninth"};
    const auto ones = itn::en::cardinal::onesValue(unit);
    if (!(ones && *ones >= 1 && *ones <= 9) && !itn::en::contains(ordinalUnits, unit)) return std::nullopt;
    std::string out(token);
    out[dash] = ' ';
    return out;
}

bool goesOnAList(const SpanContext& span) {
    const Pretoken* previous = span.before();
    const Pretoken* beforePrevious = span.before(2);
    return previous && goesOn(previous->text) && !(beforePrevious && goesOn(beforePrevious->text));
}

bool streetFollows(const SpanContext& span) {
    for (std::size_t k = 0; k < 3; ++k) {
        const Pretoken* token = span.after(k);
        if (!token || (k > 0 && token->spaceBefore.empty())) return false;
        const std::string word = lower(token->text);
        if (itn::en::contains(kStreetWords, word)) return k > 0 || word == "broadway";
        if (!isAsciiWord(word) || itn::en::contains(kNotAName, word) || itn::en::cardinal::isNumberWord(word))
            return false;
    }
    return false;
}

PairReading readPair(std::string_view spanText, const SpanContext& span) {
    const std::string l = lower(spanText);
    const auto ws = itn::en::words(l);
    if (ws.size() < 2 || ws.size() > 4) return {};
    std::size_t i = 0;
    int64_t first = 0;
    bool digitFirst = false;
    if (const auto ones = itn::en::cardinal::onesValue(ws[0])) {
        if (*ones == 0) return {};
        first = *ones;
        digitFirst = *ones < 10;
        i = 1;
    } else if (const auto tensFirst = itn::en::cardinal::two_digit_number(ws, i)) {
        first = *tensFirst;
    } else {
        return {};
    }
    if (i >= ws.size()) return {};
    const std::size_t secondFrom = i;
    std::string second;
    int64_t secondValue = 0;
    bool oh = false;
    const auto unit = [&](std::size_t k) -> std::optional<int64_t> {
        const auto v = k < ws.size() ? itn::en::cardinal::onesValue(ws[k]) : std::nullopt;
        return v && *v >= 1 && *v <= 9 ? v : std::nullopt;
    };
    if ((ws[i] == "oh" || ws[i] == "o") && i + 2 == ws.size() && unit(i + 1)) {
        secondValue = *unit(i + 1);
        second = "0" + std::to_string(secondValue);
        oh = true;
    } else if ((digitFirst || i == 2) && i + 1 == ws.size() && unit(i)) {
        // After a tens word and its unit a digit goes on an identifier only ("page twenty four seven").
        if (!digitFirst && !labelBefore(span) && !streetFollows(span)) return {};
        secondValue = *unit(i);
        second = std::to_string(secondValue);
    } else if (const auto v = itn::en::cardinal::two_digit_number(ws, i); v && i == ws.size()) {
        secondValue = *v;
        second = std::to_string(secondValue);
    } else {
        return {};
    }
    if (labelBefore(span) || streetFollows(span))
        return {PairReading::Kind::one, std::to_string(first) + second};
    const Pretoken* previous = span.before();
    const Pretoken* next = span.after();
    const bool digits = digitFirst && !oh && secondValue < 10;
    if (!digits && goesOnAList(span)) return {PairReading::Kind::apart, {}};
    // A century and the year within it, and a count of hundreds said by a teen ("twelve fifty"), are the
    // year and cardinal readings' own; no one says hundreds with "ten", so a pair after it that is no
    // year is read like the pairs of the hours one to nine.
    if (first >= 11 && first <= 19 && !oh) return {};
    if (first == 20 && !oh && secondFrom == 1) return {};
    // Numbers in a list ("twenty one twenty two twenty three", "three two and one"), or a second number
    // that counts or measures what follows ("four twenty five dollar tickets", "three five dollar
    // coffees"): each on its own.
    const Pretoken* afterNext = span.after(1);
    if (next && (goesOn(next->text) ||
                 (digits && lower(next->text) == "and" && afterNext && goesOn(afterNext->text))))
        return {PairReading::Kind::apart, {}};
    // After another number a run of digits goes on as digits ("five hundred two three four").
    if (previous && goesOn(previous->text))
        return digits ? PairReading{} : PairReading{PairReading::Kind::apart, {}};
    if (next && startsAnAmount(ws, secondFrom, span)) return {PairReading::Kind::apart, {}};
    // A rising pair before what it counts is a range of two counts: "sixty seventy people", "two three
    // weeks".
    if (!oh && secondValue > first && secondValue - first <= 10 && next && countsSomething(next->text))
        return {PairReading::Kind::apart, {}};
    return {PairReading::Kind::asSaid, {}};
}

bool numberWordUsedOtherwise(std::string_view spanText, const SpanContext& span) {
    const std::string word = lower(itn::en::trim(spanText));
    const std::string previous = lowerText(span.before());
    const std::string next = lowerText(span.after());
    if (word == "one") {
        if (labelBefore(span)) return false;
        return itn::en::contains(kBeforePronounOne, previous) || next == "of" || next == "another";
    }
    if (word == "second") {
        if (previous == "per" || goesOn(previous)) return true;
        const bool endsPhrase = next.empty() || !itn::en::isAsciiLetter(next[0]);
        return previous == "a" && (endsPhrase || itn::en::contains(kAfterASecond, next));
    }
    return previous == "a" && next == "of" && itn::en::contains(kPartOrdinals, word);
}

}  // namespace textnorm::spoken
