#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// Watches where the language model's attention falls on the text, token by token, and edits the next
// token's scores: holds the stop token back while the text is clearly unspoken, and forces it on a long
// tail over the last words, a jump back into earlier text after the end, or the same token fed twice.
struct ChatterboxAlignmentAnalyzer {
    int64_t textStart = 0;
    int64_t textEnd = 0;
    int64_t eosIndex = 0;
    // Every row seen, cut to the text columns.
    std::vector<std::vector<float>> alignment;
    int64_t currFramePos = 0;
    int64_t textPosition = 0;
    bool started = false;
    bool complete = false;
    std::optional<int64_t> completedAt;
    // The last (at most 8) tokens fed to the model.
    std::vector<int32_t> generatedTokens;

    ChatterboxAlignmentAnalyzer(int64_t textStart, int64_t textEnd, int64_t eosIndex)
        : textStart(textStart), textEnd(textEnd), eosIndex(eosIndex) {}

    // `alignRows`: attention rows over the whole context; a row shorter than the text is padded with
    // zeros. With no rows the tracked position does not move. An `eosIndex` outside `logits` is ignored.
    void step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
              std::optional<int32_t> nextToken);
};

}  // namespace vocalith
