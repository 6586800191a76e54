#include <algorithm>
#include <optional>

#include "TextNorm/custom_rules.hpp"
#include "TextNorm/lib/drivers.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm {
namespace {

bool isEdgePunctuation(char32_t c) {
    return c == U'!' || c == U'"' || c == U'(' || c == U')' || c == U',' || c == U'.' || c == U':' || c == U';' ||
           c == U'?' || c == U'[' || c == U']' || c == U'`' || c == U'{' || c == U'}';
}

bool isInnerSplit(char32_t c) {
    return c == U'!' || c == U'\'' || c == U'(' || c == U')' || c == U'?' || c == U'[' || c == U']' || c == U'{' ||
           c == U'}' || c == U'\u00A7' || c == U'\u2013';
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

// The sentence chain from the highest priority down. SEAM: the built-in classes (whitelist, money,
// measure, date, time, cardinal, ...) join the custom rules here as they are built.
constexpr ClassParser kSentenceChain[] = {custom_rules::parse};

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
    } else if (!out.empty() && !text.empty() && spaceFollows(lastCharacter(out)) && isAsciiAlphanumeric(text.front())) {
        out += ' ';
    }
    out += text;
}

std::string normalize_inner(std::string_view input) {
    const std::string_view trimmed = text::trim(input);
    // SEAM: the other classes of the expression chain follow the custom rules as they are built.
    if (auto written = custom_rules::parse(trimmed)) return std::move(*written);
    return std::string(trimmed);
}

std::string normalize_sentence_inner(std::string_view input, uint32_t maxSpan, bool aviation, bool secondWordGuard) {
    // The options choose among classes that are not built yet.
    (void)aviation;
    (void)secondWordGuard;
    const std::vector<Pretoken> tokens = pretokenize(text::trim(input));
    const std::size_t n = tokens.size();
    const std::size_t span = maxSpan < 2 ? 1 : maxSpan;
    std::string out;
    for (std::size_t h = 0; h < n;) {
        std::optional<std::string> best;
        std::size_t bestEnd = h;
        for (std::size_t e = std::min(h + span, n); e > h && !best; --e) {
            std::string spanText = tokens[h].text;
            for (std::size_t k = h + 1; k < e; ++k) spanText += tokens[k].spaceBefore + tokens[k].text;
            for (const ClassParser parse : kSentenceChain) {
                auto written = parse(spanText);
                if (!written) continue;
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
