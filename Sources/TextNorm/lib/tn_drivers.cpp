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
    {tn::en::electronic::parse, 82, true},  {tn::en::range::parse, 79, true},     {tn::en::telephone::parse, 78, true},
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

// A "." token that ends a sentence: attached to the word before it and followed by white space or the end.
bool isFullStop(const std::vector<Pretoken>& tokens, std::size_t i) {
    return tokens[i].text == "." && tokens[i].spaceBefore.empty() &&
           (i + 1 == tokens.size() || !tokens[i + 1].spaceBefore.empty());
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
            // A number never takes the sentence's full stop for its decimal point ("It cost $7.").
            if (last > g && isFullStop(tokens, last) && isAsciiDigit(tokens[last - 1].text.back())) continue;
            const std::string_view spanText = std::string_view(longestText).substr(0, spanEnds[last - g]);
            auto result = tn_parse_span(spanText);
            if (!result) continue;
            const std::string_view said = text::trim(result->text);
            if (said.empty() || said == spanText) continue;
            best = std::move(result);
            bestEnd = end;
            // An abbreviation that ends the text reads its point as its own and the sentence's ("etc.").
            keepFullStop = last > g && end == n && isFullStop(tokens, last);
        }
        if (best) {
            push_detokenized(out, tokens[g].spaceBefore, best->text);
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
