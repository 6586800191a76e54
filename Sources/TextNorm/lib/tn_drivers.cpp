#include <algorithm>
#include <optional>

#include "TextNorm/lib/drivers.hpp"
#include "TextNorm/lib/text.hpp"
#include "TextNorm/tn/en/address.hpp"
#include "TextNorm/tn/en/cardinal.hpp"
#include "TextNorm/tn/en/date.hpp"
#include "TextNorm/tn/en/decimal.hpp"
#include "TextNorm/tn/en/electronic.hpp"
#include "TextNorm/tn/en/fraction.hpp"
#include "TextNorm/tn/en/math.hpp"
#include "TextNorm/tn/en/measure.hpp"
#include "TextNorm/tn/en/money.hpp"
#include "TextNorm/tn/en/ordinal.hpp"
#include "TextNorm/tn/en/range.hpp"
#include "TextNorm/tn/en/roman.hpp"
#include "TextNorm/tn/en/serial.hpp"
#include "TextNorm/tn/en/telephone.hpp"
#include "TextNorm/tn/en/time.hpp"
#include "TextNorm/tn/en/whitelist.hpp"
#include "TextNorm/tn/en/word.hpp"

namespace textnorm {
namespace {

using ClassParser = std::optional<std::string> (*)(std::string_view);

struct SpanClass {
    ClassParser parse;
    uint8_t priority;
    bool inExpressions;  // tried by tn_normalize as well as inside sentences
};

// The order of trying; the priorities are not in this order and only name the class of a result.
constexpr SpanClass kChain[] = {
    {tn::en::whitelist::parse, 100, true},  {tn::en::math::parse, 96, true},      {tn::en::roman::parse, 94, true},
    {tn::en::money::parse, 95, true},       {tn::en::measure::parse, 90, true},   {tn::en::address::parse, 89, false},
    {tn::en::date::parse, 88, true},        {tn::en::time::parse, 85, true},      {tn::en::fraction::parse, 81, true},
    {tn::en::electronic::parse, 82, true},
    // A telephone number's shape is read as one before a range could take it as two numbers.
    {tn::en::telephone::parse_local_number, 78, true},
    {tn::en::range::parse, 79, true},       {tn::en::telephone::parse, 78, true},
    {tn::en::ordinal::parse, 75, true},     {tn::en::decimal::parse, 73, true},   {tn::en::cardinal::parse, 70, true},
    {tn::en::serial::parse, 65, false},     {tn::en::word::parse, 60, false},
};

struct SpanResult {
    std::string text;
    uint8_t priority = 0;
};

std::optional<SpanResult> tn_parse_span(std::string_view span) {
    if (span.empty()) return std::nullopt;
    for (const SpanClass& c : kChain) {
        if (auto said = c.parse(span)) return SpanResult{std::move(*said), c.priority};
    }
    return std::nullopt;
}

std::string replaceDoubleGrave(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '`' && i + 1 < s.size() && s[i + 1] == '`') {
            out += '"';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLetter(char c) { return isAsciiUpper(c) || (c >= 'a' && c <= 'z'); }

// A "." or "," token that punctuates the sentence: attached to the word before it and followed by white
// space or the end.
bool isClauseMark(const std::vector<Pretoken>& tokens, std::size_t i, std::string_view mark) {
    return tokens[i].text == mark && tokens[i].spaceBefore.empty() &&
           (i + 1 == tokens.size() || !tokens[i + 1].spaceBefore.empty());
}

// Abbreviations that stand before a name or a number: a capital after them starts no new sentence
// ("Dr. Smith", "Smith vs. Jones", "the U.S. Army").
bool leadsAName(std::string_view span) {
    static constexpr std::string_view kTitles[] = {"Dr.",   "Mrs.", "Mr.", "Ms.", "St.",  "Prof.", "Gen.",
                                                   "Gov.",  "Sgt.", "Capt.", "Lt.", "Rev.", "vs.",   "No."};
    for (const std::string_view title : kTitles)
        if (span == title) return true;
    return tn::en::whitelist::merge_initials(span).has_value();
}

// The output ends with the word "the" in any case ("In the", "THE").
bool endsWithThe(std::string_view out) {
    if (out.size() < 3) return false;
    const std::string_view tail = out.substr(out.size() - 3);
    const bool the = (tail[0] == 't' || tail[0] == 'T') && (tail[1] == 'h' || tail[1] == 'H') &&
                     (tail[2] == 'e' || tail[2] == 'E');
    return the && (out.size() == 3 || !isAsciiLetter(out[out.size() - 4]));
}

}  // namespace

std::string tn_normalize(std::string_view input) {
    const std::string_view trimmed = text::trim(input);
    for (const SpanClass& c : kChain) {
        if (!c.inExpressions) continue;
        if (auto said = c.parse(trimmed)) return std::move(*said);
    }
    return std::string(trimmed);
}

std::string tn_normalize_sentence_with_max_span(std::string_view input, uint32_t maxSpan) {
    const std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return std::string();
    const std::vector<Pretoken> tokens = pretokenize(replaceDoubleGrave(trimmed));
    const std::size_t n = tokens.size();
    const std::size_t span = maxSpan < 2 ? 1 : maxSpan;
    std::string out;
    for (std::size_t g = 0; g < n;) {
        std::optional<SpanResult> best;
        std::size_t bestEnd = g;
        bool keepFullStop = false;
        // Every span from g is a prefix of the longest one.
        const std::size_t longest = std::min(g + span, n);
        std::string longestText = tokens[g].text;
        std::vector<std::size_t> spanEnds = {longestText.size()};
        for (std::size_t k = g + 1; k < longest; ++k) {
            longestText += tokens[k].spaceBefore;
            longestText += tokens[k].text;
            spanEnds.push_back(longestText.size());
        }
        for (std::size_t end = longest; end > g && !best; --end) {
            const std::size_t last = end - 1;
            // A class never takes the sentence's comma ("In 2020, we grew"), and a number never takes its
            // full stop for a decimal point ("It cost $7.").
            if (last > g && isClauseMark(tokens, last, ",")) continue;
            if (last > g && isClauseMark(tokens, last, ".") && isAsciiDigit(tokens[last - 1].text.back())) continue;
            const std::string_view spanText = std::string_view(longestText).substr(0, spanEnds[last - g]);
            auto result = tn_parse_span(spanText);
            if (!result) continue;
            const std::string_view said = text::trim(result->text);
            if (said.empty() || said == spanText) continue;
            best = std::move(result);
            bestEnd = end;
            // An abbreviation that ends a sentence reads its point as its own and the sentence's ("etc.",
            // "at 7 a.m. Then").
            keepFullStop = last > g && isClauseMark(tokens, last, ".") &&
                           (end == n || (isAsciiUpper(tokens[end].text.front()) && !leadsAName(spanText)));
        }
        if (best) {
            std::string_view said = best->text;
            // A date or quarter says its own article: "in the 3Q2024 results" is not "in the the third quarter".
            if (said.substr(0, 4) == "the " && endsWithThe(out)) said.remove_prefix(4);
            push_detokenized(out, tokens[g].spaceBefore, said);
            if (keepFullStop) out += '.';
            g = bestEnd;
        } else {
            push_detokenized(out, tokens[g].spaceBefore, tokens[g].text);
            ++g;
        }
    }
    return out;
}

}  // namespace textnorm
