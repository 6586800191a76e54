/*
 * Decides whether token text fits a script and picks the best vocabulary candidate that does.
 * matches() decodes UTF-8 one scalar at a time and tests each against fixed code point ranges;
 * filterTopK() looks up each top-K id's piece, strips word-boundary marks with pieceText(), keeps
 * the highest logit among pieces that match or are empty, and gives it a softmax share over all n
 * logits.
 */
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith::TokenLanguageFilter {

namespace {

// Decodes one scalar; false on malformed input.
bool nextScalar(std::string_view text, std::size_t& at, char32_t& scalar) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    int extra = 0;
    if (lead < 0x80) { scalar = lead; extra = 0; }
    else if ((lead & 0xE0) == 0xC0) { scalar = lead & 0x1F; extra = 1; }
    else if ((lead & 0xF0) == 0xE0) { scalar = lead & 0x0F; extra = 2; }
    else if ((lead & 0xF8) == 0xF0) { scalar = lead & 0x07; extra = 3; }
    else return false;
    // The last continuation byte, at index at + extra, must lie inside the text. Example: C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    if (at + extra >= text.size()) return false;
    for (int i = 1; i <= extra; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return false;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    at += extra + 1;
    return true;
}

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool allowed(char32_t c, Script script) {
    // Code points below 0x20 are never allowed; Cyrillic and Greek take ASCII digits, punctuation
    // and space but no ASCII letter, so mixed-script text fails.
    const bool ascii = c >= 0x20 && c <= 0x7F;
    switch (script) {
        case Script::latin:
            return ascii || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
        case Script::cyrillic:
            return (ascii && !isAsciiLetter(c)) || (c >= 0x400 && c <= 0x4FF);
        case Script::greek:
            return (ascii && !isAsciiLetter(c)) || (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

}  // namespace

bool matches(std::string_view text, Script script) {
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t scalar = 0;
        if (!nextScalar(text, at, scalar) || !allowed(scalar, script)) return false;
    }
    return true;
}

std::string pieceText(std::string_view piece) {
    static constexpr std::string_view mark = "\u2581";
    std::string text;
    text.reserve(piece.size());
    for (std::size_t at = 0; at < piece.size();) {
        // The mark is three bytes in UTF-8 and is removed wherever it stands: "▁hello" gives
        // "hello".
        if (piece.substr(at, mark.size()) == mark) { at += mark.size(); continue; }
        text += piece[at++];
    }
    return text;
}

std::optional<Candidate> filterTopK(std::span<const int64_t> topKIds, std::span<const float> topKLogits,
                                    const std::unordered_map<int64_t, std::string>& vocabulary,
                                    Script preferredScript) {
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const auto entry = vocabulary.find(topKIds[i]);
        if (entry == vocabulary.end()) continue;
        const std::string text = pieceText(entry->second);
        // A piece made only of marks becomes empty and is kept.
        if (!text.empty() && !matches(text, preferredScript)) continue;
        // `>` keeps the first of equal logits and never prefers a NaN.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return std::nullopt;
    const float top = *std::max_element(topKLogits.begin(), topKLogits.begin() + static_cast<std::ptrdiff_t>(n),
                                        [](float a, float b) { return std::isnan(a) || (!std::isnan(b) && a < b); });
    if (!std::isfinite(top)) return Candidate{topKIds[*best], 0};
    float sum = 0;
    // Subtracting the top keeps each exponent at most 1. Logits 2, 1, 0 with the best at 1 give
    // sum ≈ 1.503 and probability ≈ 0.368 / 1.503 ≈ 0.245; a NaN logit makes the sum NaN, which
    // fails sum > 0 and leaves 0.
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(topKLogits[i] - top);
    float probability = 0;
    if (sum > 0) {
        probability = std::min(std::exp(topKLogits[*best] - top) / sum, 1.0f);
        if (std::isnan(probability)) probability = 0;
    }
    return Candidate{topKIds[*best], probability};
}

}  // namespace vocalith::TokenLanguageFilter
