/*
 * On each generated token, this extends a running alignment between speech steps and text columns
 * and adjusts the next logits from it. Each call cuts the given attention rows to the text span,
 * follows the most attended column as the text position, and decides whether reading has started
 * and whether it is complete. It also keeps the last eight tokens, then blocks or forces the
 * end-of-speech score. All state lives in the analyzer's members, so step must be called once per
 * token, in order.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>

namespace vocalith {

namespace {

// Largest entry of [begin, end) clamped below at 0; NaN never wins a comparison.
float clampedMax(const std::vector<float>& row, size_t begin, size_t end) {
    float best = 0.0f;
    for (size_t i = begin; i < std::min(end, row.size()); ++i)
        if (row[i] > best) best = row[i];
    return best;
}

}  // namespace

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<int32_t> nextToken) {
    const int64_t columns = std::max<int64_t>(0, textEnd - textStart);
    const auto S = static_cast<size_t>(columns);

    int64_t cur = textPosition;
    for (const std::vector<float>& row : alignRows) {
        std::vector<float> cut(S, 0.0f);
        const int64_t stop = std::min<int64_t>(static_cast<int64_t>(row.size()), textEnd);
        for (int64_t i = textStart; i < stop; ++i) cut[static_cast<size_t>(i - textStart)] = row[static_cast<size_t>(i)];
        // One more text column becomes visible per generated token.
        for (int64_t c = currFramePos + 1; c < columns; ++c) cut[static_cast<size_t>(c)] = 0.0f;
        alignment.push_back(std::move(cut));
    }
    if (!alignRows.empty()) {
        const std::vector<float>& last = alignment.back();
        // cur is the argmax of the newest row, with the first index winning ties; with no rows,
        // the position stays where it was.
        cur = 0;
        for (size_t c = 1; c < last.size(); ++c)
            if (last[c] > last[static_cast<size_t>(cur)]) cur = static_cast<int64_t>(c);
    }
    const int64_t jump = cur - textPosition;
    // Only moves from 3 columns back to 6 forward are accepted; larger jumps leave textPosition
    // unchanged.
    if (jump > -4 && jump < 7) textPosition = cur;
    const auto T = static_cast<int64_t>(alignment.size());

    if (!started) {
        float a = 0.0f;
        for (int64_t r = std::max<int64_t>(0, T - 2); r < T; ++r) {
            const std::vector<float>& row = alignment[static_cast<size_t>(r)];
            a = std::max(a, clampedMax(row, row.size() - std::min<size_t>(2, row.size()), row.size()));
        }
        float b = 0.0f;
        for (const std::vector<float>& row : alignment) b = std::max(b, clampedMax(row, 0, 4));
        // Reading counts as started once the last two rows give at most 0.1 to the final two
        // columns while some row gives at least 0.5 to the first four.
        if (a <= 0.1f && b >= 0.5f) started = true;
    }

    if (textPosition >= columns - 3) complete = true;
    bool forceEnd = false;
    if (complete) {
        if (!completedAt) completedAt = T;
        float tail[3] = {0, 0, 0};
        float back = 0.0f;
        for (int64_t r = *completedAt; r < T; ++r) {
            const std::vector<float>& row = alignment[static_cast<size_t>(r)];
            for (size_t slot = 0; slot < 3; ++slot) {
                if (S + slot >= 3) tail[slot] += row[S + slot - 3];
            }
            if (S >= 6) back += clampedMax(row, 0, S - 5);
        }
        // After completion, the end is forced when any of the last three columns sums to 5 or
        // more, or when the row maxima over all but the last five columns sum past 5.
        forceEnd = std::max({tail[0], tail[1], tail[2]}) >= 5.0f || back > 5.0f;
    }

    if (nextToken) {
        generatedTokens.push_back(*nextToken);
        if (generatedTokens.size() > 8) generatedTokens.erase(generatedTokens.begin(), generatedTokens.end() - 8);
    }
    const size_t n = generatedTokens.size();
    const bool repeated = n >= 3 && generatedTokens[n - 1] == generatedTokens[n - 2];

    const bool eosInRange = eosIndex >= 0 && eosIndex < static_cast<int64_t>(logits.size());
    // While the argmax is still before the last three columns, end of speech is held down at
    // -32768.
    if (S >= 6 && cur < columns - 3 && eosInRange) logits[static_cast<size_t>(eosIndex)] = -32768.0f;
    if (forceEnd || repeated) {
        // Forcing the end masks every score and lifts the end-of-speech score to 32768, so the
        // next draw picks it.
        std::fill(logits.begin(), logits.end(), -32768.0f);
        if (eosInRange) logits[static_cast<size_t>(eosIndex)] = 32768.0f;
    }
    currFramePos += 1;
}

}  // namespace vocalith
