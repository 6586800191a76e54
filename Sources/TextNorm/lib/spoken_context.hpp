#pragma once

// What the words around a span of a spoken sentence say about its numbers: a label before an identifier
// ("room four fifteen"), a street after a house number, a count after a number, and how two numbers said
// side by side read ("four fifteen" is a time, room 415, two counts or left as said).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TextNorm/lib/drivers.hpp"

namespace textnorm::spoken {

// A span of a sentence's tokens, h up to e (not included), and the tokens around it.
struct SpanContext {
    const std::vector<Pretoken>& tokens;
    std::size_t h;
    std::size_t e;

    // The k-th token before the span (1 is the one right before it), or nothing.
    const Pretoken* before(std::size_t k = 1) const { return h >= k ? &tokens[h - k] : nullptr; }
    // The k-th token after the span (0 is the one right after it), or nothing.
    const Pretoken* after(std::size_t k = 0) const {
        return e + k < tokens.size() ? &tokens[e + k] : nullptr;
    }
};

// A word that names what a number before it counts: "people", "apples", "dollars".
bool countsSomething(std::string_view word);

// A number word written with a hyphen ("Thirty-five", "twenty-first") as the two words it joins
// ("Thirty five"), or nothing for any other token.
std::optional<std::string> hyphenatedNumber(std::string_view token);

// A label before the span names what its number is one of ("room", "page", "flight", "my code is"), or
// a letter of a code stands right before it ("model x one two").
bool labelBefore(const SpanContext& span);

// Numbers said after a number said alone go on a list: "seven eleven thirteen", "ten twenty thirty".
bool goesOnAList(const SpanContext& span);

// A house number: a street's name and a street word follow ("one twenty three main street").
bool streetFollows(const SpanContext& span);

// How two numbers said side by side read in a sentence, when no class reads them as one.
struct PairReading {
    enum class Kind {
        notAPair,  // no such pair: the other readings decide
        one,       // one number, `written`: an identifier after a label or a house number (room 415)
        apart,     // two numbers, each read on its own: a range before what they count ("sixty seventy
                   // people"), numbers in a list, a second number that starts an amount ("two twenty
                   // dollar bills")
        asSaid,    // left as said: a time, a price or a code may be meant, and nothing tells which
    };
    Kind kind = Kind::notAPair;
    std::string written;
};

// Pairs of a first part from one to ten ("four fifteen", "one oh four", "three two", "ten fifteen") or a
// tens first part that says no year ("ninety nine ninety nine", "fifty fifty", "twenty five fifty"); a
// first part from eleven to nineteen and the years of the twenty-first century are the year and hundreds
// readings' own, read as one number only after a label or before a street. A "ten" pair that may be a
// year ("ten sixty six") is the caller's to weigh before it leaves the pair as said.
PairReading readPair(std::string_view spanText, const SpanContext& span);

// A word that a class would read as a number or an ordinal but that the words around it use otherwise:
// "no one", "one of us", "per second", "wait a second", "a third of the votes".
bool numberWordUsedOtherwise(std::string_view spanText, const SpanContext& span);

}  // namespace textnorm::spoken
