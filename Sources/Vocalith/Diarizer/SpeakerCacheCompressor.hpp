#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Shrinks an overflowing speaker cache back to its length: per speaker, the frames that speak most
// clearly for it (the newest ones favoured), then its silence slots; a frame chosen for two speakers
// takes two slots, and slots no frame earns hold the silence embedding with zero probabilities. Shared
// by the streaming diarizers that keep a FIFO and a speaker cache.
struct SpeakerCacheCompressor {
    std::int64_t numSpeakers = 4;
    std::int64_t embeddingDims = 512;
    std::int64_t cacheLength = 188;
    std::int64_t silenceFramesPerSpeaker = 3;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    // How a speaker's silence at a frame is scored: ln(1 - p) with p clamped to [0, 1 - threshold]
    // (log1p), or ln(1 - p) floored at the threshold. The two differ for probabilities below 0 and in
    // rounding, and each diarizer family keeps its own.
    enum class AbsenceScore { clampedLog1p, flooredLog };
    AbsenceScore absenceScore = AbsenceScore::flooredLog;

    struct Result {
        std::vector<float> embeddings;   // cacheLength x embeddingDims
        std::vector<float> predictions;  // cacheLength x numSpeakers
    };

    // `embeddings` and `predictions` hold at least frameCount frames; `silenceEmbedding` at least
    // embeddingDims values. Callers check the sizes.
    Result compress(const std::vector<float>& embeddings, const std::vector<float>& predictions,
                    std::int64_t frameCount, const std::vector<float>& silenceEmbedding) const;

    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };
    std::vector<float> logPredScores(const std::vector<float>& preds, std::int64_t frameCount) const;
    void disableLowScores(const std::vector<float>& preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
    // The k best (speaker, frame) pairs in speaker-major order; the last silenceFramesPerSpeaker frames
    // and pairs without a finite score are disabled.
    TopK topKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const;
};

}  // namespace vocalith
