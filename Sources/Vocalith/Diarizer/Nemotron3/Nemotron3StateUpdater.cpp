#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"

namespace vocalith {
namespace {

constexpr float ln2 = 0.6931472f;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr float plusInfinity = std::numeric_limits<float>::infinity();

using Size = std::size_t;

Size sz(std::int64_t value) { return static_cast<Size>(value); }

// Appends rows [from, to) of a frame-major array with `width` values per row.
void appendRows(std::vector<float>& out, const std::vector<float>& in, std::int64_t from, std::int64_t to,
                std::int64_t width) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from * width),
               in.begin() + static_cast<std::ptrdiff_t>(to * width));
}

// Rows [from, to) of `in` become the first rows of `out`; the rest of `out` is zero.
void fillFront(std::vector<float>& out, const std::vector<float>& in, std::int64_t from, std::int64_t to,
               std::int64_t width) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(from * width),
              in.begin() + static_cast<std::ptrdiff_t>(to * width), out.begin());
}

std::int64_t truncated(float value) {
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int64_t>(std::clamp(value, -1e9f, 1e9f));
}

}  // namespace

Nemotron3ChunkResult Nemotron3StateUpdater::update(Nemotron3StreamingState& state,
                                                   const std::vector<float>& chunkEmbeddings,
                                                   std::int64_t chunkEncLength, const std::vector<float>& predictions,
                                                   const std::vector<float>& highResPredictions, std::int64_t lc,
                                                   std::int64_t rc) const {
    const std::int64_t S = config.numSpeakers;
    const std::int64_t D = config.preEncoderDims;
    const std::int64_t U = config.upsampleFactor;
    const std::int64_t C = state.spkcacheLength;
    const std::int64_t F = state.fifoLength;
    const std::int64_t cacheCapacity = std::max<std::int64_t>(config.spkcacheLen, 0);
    const std::int64_t fifoCapacity = std::max<std::int64_t>(config.fifoLen, 0);

    if (state.spkcache.size() != sz(cacheCapacity * D) || state.spkcachePreds.size() != sz(cacheCapacity * S) ||
        state.fifo.size() != sz(fifoCapacity * D) || state.fifoPreds.size() != sz(fifoCapacity * S) || C < 0 ||
        C > cacheCapacity || F < 0 || F > fifoCapacity) {
        throw Nemotron3Error::invalidState("the streaming state does not fit the configuration");
    }
    if (silenceEmbedding.size() < sz(D)) {
        throw Nemotron3Error::invalidState("the silence embedding holds " + std::to_string(silenceEmbedding.size()) +
                                           " values, fewer than " + std::to_string(D));
    }
    if (lc < 0 || rc < 0) throw Nemotron3Error::invalidState("negative chunk context");

    // 1-2. The chunk's valid frames and where they sit in the outputs.
    const std::int64_t V =
        std::max<std::int64_t>(std::min(std::max<std::int64_t>(chunkEncLength - lc, 0), config.chunkEncFrames() - lc - rc), 0);
    const std::int64_t rows = C + F + lc + V;
    if (predictions.size() < sz(rows * S)) {
        throw Nemotron3Error::inferenceFailed("speaker_preds holds " + std::to_string(predictions.size()) +
                                              " values, fewer than " + std::to_string(rows * S));
    }
    if (highResPredictions.size() < sz(rows * U * S)) {
        throw Nemotron3Error::inferenceFailed("speaker_preds_10ms holds " + std::to_string(highResPredictions.size()) +
                                              " values, fewer than " + std::to_string(rows * U * S));
    }
    if (chunkEmbeddings.size() < sz((lc + V) * D)) {
        throw Nemotron3Error::inferenceFailed("chunk_pre_encode_embs holds " + std::to_string(chunkEmbeddings.size()) +
                                              " values, fewer than " + std::to_string((lc + V) * D));
    }

    // 3. The result.
    Nemotron3ChunkResult result;
    appendRows(result.probabilities, highResPredictions, U * (C + F + lc), U * (C + F + lc + V), S);
    result.frameCount = U * V;
    result.numSpeakers = S;

    // 4. The FIFO with the chunk appended, probabilities from this run's output.
    const std::int64_t K = F + V;
    std::vector<float> combinedEmbs;
    combinedEmbs.reserve(sz(K * D));
    appendRows(combinedEmbs, state.fifo, 0, F, D);
    appendRows(combinedEmbs, chunkEmbeddings, lc, lc + V, D);
    std::vector<float> combinedPreds;
    combinedPreds.reserve(sz(K * S));
    appendRows(combinedPreds, predictions, C, C + F, S);
    appendRows(combinedPreds, predictions, C + F + lc, C + F + lc + V, S);

    // 5-6. The oldest frames leave the FIFO when it overflows; a chunk without frames empties it.
    std::int64_t M = 0;
    if (V == 0) {
        M = F;
    } else if (K > fifoCapacity) {
        M = std::min(std::max(config.spkcacheUpdatePeriod, K - fifoCapacity), K);
    }

    // 7. Build the new cache before touching the state, so nothing is half-updated.
    const std::int64_t X = C + M;
    std::optional<CompressedCache> compressed;
    if (M > 0 && X > cacheCapacity) {
        std::vector<float> candidateEmbs;
        candidateEmbs.reserve(sz(X * D));
        appendRows(candidateEmbs, state.spkcache, 0, C, D);
        appendRows(candidateEmbs, combinedEmbs, 0, M, D);
        std::vector<float> candidatePreds;
        candidatePreds.reserve(sz(X * S));
        appendRows(candidatePreds, state.spkcacheCompressed ? state.spkcachePreds : predictions, 0, C, S);
        appendRows(candidatePreds, combinedPreds, 0, M, S);
        compressed = compressSpkcache(candidateEmbs, candidatePreds, X);
    }

    fillFront(state.fifo, combinedEmbs, M, K, D);
    fillFront(state.fifoPreds, combinedPreds, M, K, S);
    state.fifoLength = K - M;
    if (compressed) {
        state.spkcache = std::move(compressed->embeddings);
        state.spkcachePreds = std::move(compressed->predictions);
        state.spkcacheLength = cacheCapacity;
        state.spkcacheCompressed = true;
    } else if (M > 0) {
        std::copy(combinedEmbs.begin(), combinedEmbs.begin() + static_cast<std::ptrdiff_t>(M * D),
                  state.spkcache.begin() + static_cast<std::ptrdiff_t>(C * D));
        std::copy(combinedPreds.begin(), combinedPreds.begin() + static_cast<std::ptrdiff_t>(M * S),
                  state.spkcachePreds.begin() + static_cast<std::ptrdiff_t>(C * S));
        state.spkcacheLength = X;
    }
    return result;
}

Nemotron3StateUpdater::CompressedCache Nemotron3StateUpdater::compressSpkcache(const std::vector<float>& embs,
                                                                             const std::vector<float>& preds,
                                                                             std::int64_t frameCount) const {
    const std::int64_t S = config.numSpeakers;
    const std::int64_t D = config.preEncoderDims;
    const std::int64_t capacity = std::max<std::int64_t>(config.spkcacheLen, 0);
    const std::int64_t silenceFrames = std::max<std::int64_t>(config.spkcacheSilFramesPerSpk, 0);
    const std::int64_t N = frameCount;

    const std::int64_t quota = capacity / S - config.spkcacheSilFramesPerSpk;
    const std::int64_t strongCount = truncated(static_cast<float>(quota) * config.strongBoostRate);
    const std::int64_t weakCount = truncated(static_cast<float>(quota) * config.weakBoostRate);
    const std::int64_t minPositive = truncated(static_cast<float>(quota) * config.minPosScoresRate);

    std::vector<float> scores = logPredScores(preds, N);
    disableLowScores(preds, scores, N, minPositive);
    if (config.scoresBoostLatest > 0 && capacity < N) {
        for (std::int64_t t = capacity; t < N; ++t) {
            for (std::int64_t s = 0; s < S; ++s) {
                float& score = scores[sz(t * S + s)];
                if (score != minusInfinity) score += config.scoresBoostLatest;
            }
        }
    }
    boostTopKScores(scores, N, strongCount, 2.0f);
    boostTopKScores(scores, N, weakCount, 1.0f);
    scores.resize(sz((N + silenceFrames) * S), plusInfinity);

    const TopK top = topKIndices(scores, N + silenceFrames, capacity);
    CompressedCache cache{std::vector<float>(sz(capacity * D), 0.0f), std::vector<float>(sz(capacity * S), 0.0f)};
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

std::vector<float> Nemotron3StateUpdater::logPredScores(const std::vector<float>& preds,
                                                        std::int64_t frameCount) const {
    const std::int64_t S = config.numSpeakers;
    const float floor = config.predScoreThreshold;
    const auto clipLog = [floor](float value) {
        return std::log(std::clamp(value, floor, std::numeric_limits<float>::max()));
    };
    std::vector<float> scores(sz(frameCount * S));
    for (std::int64_t t = 0; t < frameCount; ++t) {
        float absentSum = 0;
        for (std::int64_t s = 0; s < S; ++s) absentSum += clipLog(1.0f - preds[sz(t * S + s)]);
        for (std::int64_t s = 0; s < S; ++s) {
            const float p = preds[sz(t * S + s)];
            const float score = clipLog(p) - clipLog(1.0f - p) + absentSum + ln2;
            // A NaN probability would make the ranking undefined; such a frame cannot be chosen.
            scores[sz(t * S + s)] = std::isnan(score) ? minusInfinity : score;
        }
    }
    return scores;
}

void Nemotron3StateUpdater::disableLowScores(const std::vector<float>& preds, std::vector<float>& scores,
                                             std::int64_t frameCount, std::int64_t minPosScores) const {
    const std::int64_t S = config.numSpeakers;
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

void Nemotron3StateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                            float scaleFactor) const {
    if (k <= 0 || frameCount <= 0) return;
    const std::int64_t S = config.numSpeakers;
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

Nemotron3StateUpdater::TopK Nemotron3StateUpdater::topKIndices(const std::vector<float>& scores,
                                                               std::int64_t frameCount, std::int64_t k) const {
    const std::int64_t S = config.numSpeakers;
    const std::int64_t silenceFrames = std::max<std::int64_t>(config.spkcacheSilFramesPerSpk, 0);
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
    std::vector<std::int64_t> list(sz(std::max<std::int64_t>(k, 0)), empty);
    for (std::ptrdiff_t i = 0; i < kept; ++i) {
        if (scoreOf(pairs[sz(i)]) != minusInfinity) list[sz(i)] = pairs[sz(i)];
    }
    std::sort(list.begin(), list.end());
    TopK top;
    for (const std::int64_t flat : list) {
        const std::int64_t frame = flat == empty ? 0 : flat % frameCount;
        const bool disabled = flat == empty || frame >= frameCount - silenceFrames;
        top.indices.push_back(disabled ? 0 : frame);
        top.isDisabled.push_back(disabled);
    }
    return top;
}

}  // namespace vocalith
