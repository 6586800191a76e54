/*
 * Ranks every (frame, speaker) pair of an overflowing cache by how clearly that frame speaks for
 * that speaker alone, and keeps the best `cacheLength` pairs. compress runs the steps in a fixed
 * order. logPredScores scores the pairs and disableLowScores removes weak ones. Frames past the
 * first `cacheLength` get a small bonus, and boostTopKScores lifts each speaker's best frames
 * twice. Appended +infinity rows then reserve each speaker's silence slots before topKIndices
 * picks the winners. Scores are frame-major (t * S + s), while topKIndices numbers pairs
 * speaker-major.
 */
#include "Vocalith/Diarizer/SpeakerCacheCompressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vocalith {
namespace {

constexpr float ln2 = 0.6931472f;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr float plusInfinity = std::numeric_limits<float>::infinity();

std::size_t sz(std::int64_t value) { return static_cast<std::size_t>(value); }

// Non-finite products give 0; other values are clamped to ±1e9 and cut toward zero, so the cast to
// an integer stays in range.
std::int64_t truncated(float value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::clamp(value, -1e9f, 1e9f));
}

}  // namespace

SpeakerCacheCompressor::Result SpeakerCacheCompressor::compress(const std::vector<float>& embs,
                                                                 const std::vector<float>& preds,
                                                                 std::int64_t frameCount,
                                                                 const std::vector<float>& silenceEmbedding) const {
    const std::int64_t S = numSpeakers;
    const std::int64_t D = embeddingDims;
    const std::int64_t capacity = std::max<std::int64_t>(cacheLength, 0);
    const std::int64_t silenceFrames = std::max<std::int64_t>(silenceFramesPerSpeaker, 0);
    const std::int64_t N = frameCount;
    // With no speakers nothing is ranked: the embeddings are all zero and the predictions are
    // empty.
    if (S <= 0) return {std::vector<float>(sz(capacity * D), 0.0f), {}};

    // These are the slots per speaker left after its silence slots. With 188 slots and 4 speakers,
    // 47 - 3 = 44, which gives 33 strong boosts, 66 weak boosts and a positive-frame threshold of
    // 22.
    const std::int64_t quota = capacity / S - silenceFramesPerSpeaker;
    const std::int64_t strongCount = truncated(static_cast<float>(quota) * strongBoostRate);
    const std::int64_t weakCount = truncated(static_cast<float>(quota) * weakBoostRate);
    const std::int64_t minPositive = truncated(static_cast<float>(quota) * minPosScoresRate);

    std::vector<float> scores = logPredScores(preds, N);
    disableLowScores(preds, scores, N, minPositive);
    // A NaN bonus would leave the ranking below without an order.
    if (capacity < N && !std::isnan(scoresBoostLatest)) {
        // Only frames from index `capacity` on get the bonus. Pairs already at -infinity stay
        // there, so they cannot come back.
        for (std::int64_t t = capacity; t < N; ++t) {
            for (std::int64_t s = 0; s < S; ++s) {
                float& score = scores[sz(t * S + s)];
                if (score != minusInfinity) score += scoresBoostLatest;
            }
        }
    }
    // The strong pass runs first, so its winners still lead the weak pass. With the counts above
    // and enough enabled frames, a speaker's top 33 frames gain 3 ln 2 and its next 33 gain ln 2.
    boostTopKScores(scores, N, strongCount, 2.0f);
    boostTopKScores(scores, N, weakCount, 1.0f);
    // The padding rows outrank every real pair, so each speaker's silence pairs are always chosen
    // first. topKIndices marks them disabled, and those slots get the silence embedding.
    scores.resize(sz((N + silenceFrames) * S), plusInfinity);

    const TopK top = topKIndices(scores, N + silenceFrames, capacity);
    Result cache{std::vector<float>(sz(capacity * D), 0.0f), std::vector<float>(sz(capacity * S), 0.0f)};
    for (std::int64_t slot = 0; slot < capacity; ++slot) {
        auto embOut = cache.embeddings.begin() + static_cast<std::ptrdiff_t>(slot * D);
        if (top.isDisabled[sz(slot)]) {
            std::copy(silenceEmbedding.begin(), silenceEmbedding.begin() + static_cast<std::ptrdiff_t>(D), embOut);
            continue;
        }
        const std::int64_t frame = top.indices[sz(slot)];
        std::copy(embs.begin() + static_cast<std::ptrdiff_t>(frame * D),
                  embs.begin() + static_cast<std::ptrdiff_t>((frame + 1) * D), embOut);
        std::copy(preds.begin() + static_cast<std::ptrdiff_t>(frame * S),
                  preds.begin() + static_cast<std::ptrdiff_t>((frame + 1) * S),
                  cache.predictions.begin() + static_cast<std::ptrdiff_t>(slot * S));
    }
    return cache;
}

// A pair scores ln p for its speaker, plus ln(1 - p) for each other speaker, plus ln 2. This is
// the frame's absent sum with the speaker's own absent term swapped out. Example with the floored
// log, threshold 0.25 and p = (0.9, 0.1): speaker 0 scores ln 0.9 + ln 0.9 + ln 2 ≈ 0.48. Speaker
// 1 scores ln 0.25 + ln 0.25 + ln 2 ≈ -2.08, because both its logs are floored at 0.25.
std::vector<float> SpeakerCacheCompressor::logPredScores(const std::vector<float>& preds,
                                                        std::int64_t frameCount) const {
    const std::int64_t S = numSpeakers;
    const float floor = predScoreThreshold;
    const auto clipLog = [floor](float value) {
        // Not std::clamp: a threshold above the largest float would make its bounds cross.
        return std::log(std::min(std::max(value, floor), std::numeric_limits<float>::max()));
    };
    const auto absent = [&](float p) {
        if (absenceScore == AbsenceScore::clampedLog1p) return std::log1p(-std::min(std::max(p, 0.0f), 1.0f - floor));
        return clipLog(1.0f - p);
    };
    std::vector<float> scores(sz(frameCount * S));
    for (std::int64_t t = 0; t < frameCount; ++t) {
        float absentSum = 0;
        for (std::int64_t s = 0; s < S; ++s) absentSum += absent(preds[sz(t * S + s)]);
        for (std::int64_t s = 0; s < S; ++s) {
            const float p = preds[sz(t * S + s)];
            const float score = clipLog(p) - absent(p) + absentSum + ln2;
            // A NaN probability would make the ranking undefined; such a frame cannot be chosen.
            scores[sz(t * S + s)] = std::isnan(score) ? minusInfinity : score;
        }
    }
    return scores;
}

// Every pair whose probability is not above 0.5 is disabled, NaN included. A speaker with at least
// minPosScores frames that are both above 0.5 and positively scored also loses its non-positive
// pairs; one with fewer keeps them as candidates. With a threshold of 22, a speaker with 30 such
// frames drops its others, and one with 10 keeps them.
void SpeakerCacheCompressor::disableLowScores(const std::vector<float>& preds, std::vector<float>& scores,
                                             std::int64_t frameCount, std::int64_t minPosScores) const {
    const std::int64_t S = numSpeakers;
    std::vector<std::int64_t> positive(sz(S), 0);
    for (std::int64_t t = 0; t < frameCount; ++t) {
        for (std::int64_t s = 0; s < S; ++s) {
            if (preds[sz(t * S + s)] > 0.5f && scores[sz(t * S + s)] > 0) ++positive[sz(s)];
        }
    }
    for (std::int64_t t = 0; t < frameCount; ++t) {
        for (std::int64_t s = 0; s < S; ++s) {
            float& score = scores[sz(t * S + s)];
            if (!(preds[sz(t * S + s)] > 0.5f)) {
                score = minusInfinity;
            } else if (score <= 0 && positive[sz(s)] >= minPosScores) {
                score = minusInfinity;
            }
        }
    }
}

// For each speaker, adds scaleFactor * ln 2 to its k best enabled frames, with ties going to the
// earlier frame. A speaker with fewer than k enabled frames has all of them boosted.
void SpeakerCacheCompressor::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                            float scaleFactor) const {
    if (k <= 0 || frameCount <= 0) return;
    const std::int64_t S = numSpeakers;
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < S; ++s) {
        frames.clear();
        for (std::int64_t t = 0; t < frameCount; ++t) {
            if (scores[sz(t * S + s)] != minusInfinity) frames.push_back(t);
        }
        const auto picked = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size())));
        std::partial_sort(frames.begin(), frames.begin() + picked, frames.end(), [&](std::int64_t a, std::int64_t b) {
            const float sa = scores[sz(a * S + s)];
            const float sb = scores[sz(b * S + s)];
            return sa != sb ? sa > sb : a < b;
        });
        for (std::ptrdiff_t i = 0; i < picked; ++i) scores[sz(frames[sz(i)] * S + s)] += scaleFactor * ln2;
    }
}

// Pair number flat = speaker * frameCount + frame, and ties go to the lower number. Sorting the
// chosen numbers groups the slots by speaker, each group in frame order with its silence frames
// last, and puts empty markers at the end.
SpeakerCacheCompressor::TopK SpeakerCacheCompressor::topKIndices(const std::vector<float>& scores,
                                                               std::int64_t frameCount, std::int64_t k) const {
    const std::int64_t S = numSpeakers;
    const std::int64_t silenceFrames = std::max<std::int64_t>(silenceFramesPerSpeaker, 0);
    // Pairs are numbered speaker-major; the empty marker sorts after every real pair.
    constexpr std::int64_t empty = std::numeric_limits<std::int64_t>::max();
    const auto scoreOf = [&](std::int64_t flat) { return scores[sz((flat % frameCount) * S + flat / frameCount)]; };
    std::vector<std::int64_t> pairs(sz(S * frameCount));
    std::iota(pairs.begin(), pairs.end(), 0);
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(pairs.size())));
    std::partial_sort(pairs.begin(), pairs.begin() + kept, pairs.end(), [&](std::int64_t a, std::int64_t b) {
        const float sa = scoreOf(a);
        const float sb = scoreOf(b);
        return sa != sb ? sa > sb : a < b;
    });
    // When fewer than k pairs exist, the remaining entries stay empty.
    std::vector<std::int64_t> list(sz(std::max<std::int64_t>(k, 0)), empty);
    for (std::ptrdiff_t i = 0; i < kept; ++i) {
        if (scoreOf(pairs[sz(i)]) != minusInfinity) list[sz(i)] = pairs[sz(i)];
    }
    std::sort(list.begin(), list.end());
    TopK top;
    for (const std::int64_t flat : list) {
        const std::int64_t frame = flat == empty ? 0 : flat % frameCount;
        // Frames in the appended silence tail are disabled even though they won their slots.
        const bool disabled = flat == empty || frame >= frameCount - silenceFrames;
        top.indices.push_back(disabled ? 0 : frame);
        top.isDisabled.push_back(disabled);
    }
    return top;
}

}  // namespace vocalith
