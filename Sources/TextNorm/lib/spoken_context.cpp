#include "TextNorm/lib/spoken_context.hpp"

#include <algorithm>
#include <array>
#include <span>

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
// Words that are part of no street's name: after a time, "drive" and "lane" are often no street ("at five
// thirty everyone drive home", "at nine fifteen tomorrow drive safe").
constexpr std::array<std::string_view, 76> kNotAName = {
    "the",       "a",       "an",       "on",     "in",     "at",     "to",      "for",      "of",
    "and",       "or",      "but",      "by",     "from",   "we",     "i",       "you",      "he",
    "she",       "they",    "it",       "is",     "was",    "are",    "were",    "be",       "will",
    "can",       "then",    "this",     "that",   "there",  "here",   "with",    "our",      "my",
    "your",      "his",     "her",      "their",  "us",     "them",   "me",      "him",      "everyone",
    "everybody", "someone", "somebody", "anyone", "nobody", "people", "all",     "both",     "each",
    "every",     "some",    "most",     "many",   "few",    "today",  "tonight", "tomorrow", "yesterday",
    "now",       "sharp",   "exactly",  "just",   "only",   "also",   "still",   "usually",  "always",
    "never",     "so",      "please",   "again"};
// Words before "at" or "to" that say where something is: "the office is at", "we moved to".
constexpr std::array<std::string_view, 24> kPlaceBefore = {
    "is",     "are",     "was",   "were",  "s",     "live",   "lives",   "lived",
    "living", "located", "based", "moved", "move",  "moving", "stay",    "stays",
    "stayed", "office",  "store", "shop",  "house", "home",   "address", "headquarters"};

// What a clock time at an hour names: "the four fifteen train", "the nine forty five meeting". Most are
// set at five-minute steps; a train or a flight may leave at any minute ("the seven twelve train").
constexpr std::array<std::string_view, 20> kEvents = {
    "show",  "showing", "screening", "movie",       "meeting",   "call",    "appointment",
    "class", "lecture", "session",   "slot",        "shift",     "standup", "sync",
    "game",  "match",   "tour",      "reservation", "interview", "webinar"};
constexpr std::array<std::string_view, 6> kDepartures = {"train", "bus",     "flight",
                                                         "ferry", "shuttle", "departure"};

// Words after "a second" that leave "second" a span of time: "wait a second to think", "a second ago".
constexpr std::array<std::string_view, 24> kAfterASecond = {
    "to",    "and", "or", "please", "ago", "later", "before", "then", "so",    "but",  "now", "here",
    "there", "i",   "we", "you",    "he",  "she",   "they",   "it",   "while", "when", "if",  "for"};
// Words after which a lone "one" stands for a thing or a person: "no one", "this one", "the one".
constexpr std::array<std::string_view, 10> kBeforePronounOne = {"no",    "any",  "every", "each",    "some",
                                                                "which", "this", "that",  "another", "the"};
// The ordinals of the units, said after a tens word ("forty second", "twenty-first").
constexpr std::array<std::string_view, 9> kOrdinalUnits = {"first", "second",  "third",  "fourth", "fifth",
                                                           "sixth", "seventh", "eighth", "ninth"};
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

bool namesAUnit(std::string_view word) {
    const std::string one = "one " + lower(word);
    return itn::en::measure::parse(one) || itn::en::money::parse(one);
}

bool sameInAnyCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x) == y;
           });
}

// Whether a token is one of the lower-case words of a list, in any letter case (without a copy).
template <std::size_t N>
bool amongInAnyCase(const std::array<std::string_view, N>& list, std::string_view token) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return sameInAnyCase(token, w); });
}

bool goesOn(std::string_view token) {
    return continuesANumber(token);
}

// The number that the k-th token after the span starts, when it has up to two words and no other number
// follows it: "and forty", "and eighty eight", not "and ninety nine ninety nine". A word that is no
// number below a hundred ("and a hundred") counts as one of no value.
std::optional<int64_t> oneNumberAfter(const SpanContext& span, std::size_t k) {
    std::vector<std::string> said;
    for (std::size_t j = k; j < k + 3 && span.after(j); ++j) said.push_back(lower(span.after(j)->text));
    if (said.empty() || !goesOn(said[0])) return std::nullopt;
    const std::vector<std::string_view> ws(said.begin(), said.end());
    std::size_t i = 0;
    auto value = itn::en::cardinal::two_digit_number(ws, i);
    if (!value) {
        i = 1;
        value = 0;
    }
    if (i < ws.size() && goesOn(ws[i])) return std::nullopt;
    return value;
}

}  // namespace

bool continuesANumber(std::string_view token) {
    const std::string word = lower(token);
    return word != "a" && word != "and" && itn::en::cardinal::isNumberWord(word);
}

ClockPair clockPair(std::string_view spanText) {
    ClockPair pair;
    std::string lowered;
    if (!itn::en::isAsciiLowerCase(spanText)) lowered = lower(spanText);
    // The span's words, split at single spaces (a span is joined so); more than three are no pair.
    std::string_view rest = lowered.empty() ? spanText : std::string_view(lowered);
    std::array<std::string_view, 3> words{};
    std::size_t count = 0;
    while (!rest.empty()) {
        if (count == words.size()) return pair;
        const std::size_t space = rest.find(' ');
        words[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    const std::span<const std::string_view> ws(words.data(), count);
    if (ws.size() < 2 || ws.size() > 3) return pair;
    const auto hour = itn::en::cardinal::onesValue(ws[0]);
    if (!hour || *hour < 1 || *hour > 12) return pair;
    const auto unit = [&](std::size_t k) -> std::optional<int64_t> {
        const auto v = itn::en::cardinal::onesValue(ws[k]);
        return v && *v >= 1 && *v <= 9 ? v : std::nullopt;
    };
    if (ws.size() == 3) {
        if (ws[1] == "oh" || ws[1] == "o") {
            if (const auto m = unit(2)) pair = {true, true, *m};
        } else if (const auto tens = itn::en::cardinal::tensValue(ws[1]); tens && *tens <= 50) {
            if (const auto m = unit(2)) pair = {true, true, *tens + *m};
        }
        return pair;
    }
    if (const auto m = itn::en::cardinal::onesValue(ws[1]); m && *m >= 1) {
        pair = {true, *m >= 10, *m};
    } else if (const auto tens = itn::en::cardinal::tensValue(ws[1]); tens && *tens <= 50) {
        pair = {true, true, *tens};
    }
    return pair;
}

bool eventFollows(const SpanContext& span, int64_t minute) {
    // After "a" the number names a kind: "a nine eleven call", "a seven forty seven flight".
    const Pretoken* previous = span.before();
    if ((previous && (sameInAnyCase(previous->text, "a") || sameInAnyCase(previous->text, "an"))) ||
        !span.after())
        return false;
    const auto names = [&](std::string_view word) {
        return amongInAnyCase(kDepartures, word) || (minute % 5 == 0 && amongInAnyCase(kEvents, word));
    };
    const std::string_view next = span.after()->text;
    if (names(next)) return true;
    // After "the" a plural names the events at that time too ("the nine fifteen meetings"); without it a
    // rising pair before them is a count ("five ten meetings").
    if (!previous || !sameInAnyCase(previous->text, "the") || next.size() < 4 ||
        (next.back() != 's' && next.back() != 'S'))
        return false;
    const std::string_view one = next.substr(0, next.size() - 1);
    return names(one) || ((one.back() == 'e' || one.back() == 'E') && names(one.substr(0, one.size() - 1)));
}

bool placeBeforeTimeWord(const SpanContext& span) {
    const Pretoken* place = span.before(2);
    return place && itn::en::contains(kPlaceBefore, lower(place->text));
}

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
    const auto ones = itn::en::cardinal::onesValue(unit);
    if (!(ones && *ones >= 1 && *ones <= 9) && !itn::en::contains(kOrdinalUnits, unit)) return std::nullopt;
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
    for (std::size_t k = 0; k < 4; ++k) {
        const Pretoken* token = span.after(k);
        if (!token || (k > 0 && token->spaceBefore.empty())) return false;
        const std::string word = lower(token->text);
        if (itn::en::contains(kStreetWords, word)) return k > 0 || word == "broadway";
        // A numbered street's tens before its ordinal: "east forty second street".
        const Pretoken* next = span.after(k + 1);
        if (itn::en::cardinal::tensValue(word) && next && itn::en::contains(kOrdinalUnits, lower(next->text)))
            continue;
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
    const Pretoken* previous = span.before();
    const Pretoken* next = span.after();
    // A rising pair before what it counts is a range of two counts: "sixty seventy people", "two three
    // weeks", also after a word that may be a label ("we waited in line two three hours").
    // After "a" it is a range before the unit too: "a two three hour drive".
    const bool range = !oh && secondValue > first && secondValue - first <= 10 && next &&
                       (countsSomething(next->text) ||
                        (previous && sameInAnyCase(previous->text, "a") && namesAUnit(next->text)));
    if (labelBefore(span) || streetFollows(span)) {
        if (range) return {PairReading::Kind::apart, {}};
        return {PairReading::Kind::one, std::to_string(first) + second};
    }
    // "one oh five" is one number wherever it is no time, in a list too ("they won one oh five ninety
    // eight"); read apart, "one oh" would be ten.
    if (oh && ((next && goesOn(next->text)) || goesOnAList(span)))
        return {PairReading::Kind::one, std::to_string(first) + second};
    const bool digits = digitFirst && !oh && secondValue < 10;
    if (!digits && goesOnAList(span)) return {PairReading::Kind::apart, {}};
    // A century and the year within it, and a count of hundreds said by a teen ("twelve fifty"), are the
    // year and cardinal readings' own; no one says hundreds with "ten", so a pair after it that is no
    // year is read like the pairs of the hours one to nine.
    if (first >= 11 && first <= 19 && !oh) return {};
    if (first == 20 && !oh && secondFrom == 1) return {};
    // Numbers in a list ("twenty one twenty two twenty three", "three two and one", "ages twenty five
    // thirty and forty", but not "between four fifteen and five", which may be a time), or a second
    // number that counts or measures what follows ("four twenty five dollar tickets", "three five dollar
    // coffees"): each on its own.
    // A pair that may be a clock time goes on such a list only where the list rises ("pages ten eleven
    // and twelve").
    const std::string joiner = lowerText(next);
    const auto last = joiner == "and" || joiner == "or" ? oneNumberAfter(span, 1) : std::nullopt;
    const bool listed = last && (digits || first > 12 || *last > secondValue);
    if (next && (goesOn(next->text) || listed)) return {PairReading::Kind::apart, {}};
    // After another number a run of digits goes on as digits ("five hundred two three four").
    if (previous && goesOn(previous->text))
        return digits ? PairReading{} : PairReading{PairReading::Kind::apart, {}};
    if (next && startsAnAmount(ws, secondFrom, span)) return {PairReading::Kind::apart, {}};
    if (range) return {PairReading::Kind::apart, {}};
    return {PairReading::Kind::asSaid, {}};
}

bool numberWordUsedOtherwise(std::string_view spanText, const SpanContext& span) {
    const std::string word = lower(itn::en::trim(spanText));
    const std::string previous = lowerText(span.before());
    const std::string next = lowerText(span.after());
    if (word == "one") {
        if (labelBefore(span)) return false;
        if (itn::en::contains(kBeforePronounOne, previous) || next == "another") return true;
        if (next != "of") return false;
        // "one of us" is a person, "one of five" and "one of the three" a count.
        const Pretoken* whole = span.after(1);
        if (whole && lower(whole->text) == "the") whole = span.after(2);
        return !(whole && goesOn(whole->text));
    }
    if (word == "second") {
        if (previous == "per" || goesOn(previous)) return true;
        const bool endsPhrase = next.empty() || !itn::en::isAsciiLetter(next[0]);
        return previous == "a" && (endsPhrase || itn::en::contains(kAfterASecond, next));
    }
    // A part of a whole: "a third of the votes", "two and a third cups".
    return previous == "a" && itn::en::contains(kPartOrdinals, word) &&
           (next == "of" || lowerText(span.before(2)) == "and");
}

}  // namespace textnorm::spoken
