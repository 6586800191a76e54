/*
 * Advances the streaming diarizer state after one model run. It first validates every size, then
 * splits the model predictions, laid out as cache frames, then FIFO frames, then chunk frames with
 * N values each. The chunk's core embeddings join the FIFO. When the FIFO overflows, its oldest
 * frames move to the speaker cache, and silent frames among them refresh a running mean silence
 * embedding. When the cache exceeds spkcacheLen, it is compressed down to that length.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"

namespace vocalith {
namespace {

std::size_t sortformerStateUpdaterSz(std::int64_t value) { return static_cast<std::size_t>(value); }

std::string counts(std::int64_t needed, std::size_t available) {
    return std::to_string(needed) + " > " + std::to_string(available);
}

void appendRange(std::vector<float>& out, const std::vector<float>& in, std::int64_t from, std::int64_t to) {
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from), in.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunk,
                                                              const std::vector<float>& preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    const std::int64_t N = config.numSpeakers;
    const std::int64_t D = config.preEncoderDims;
    const std::int64_t S0 = state.spkcacheLength;
    const std::int64_t F0 = state.fifoLength;
    const std::int64_t L = leftContext;
    const std::int64_t R = rightContext;
    if (L < 0 || R < 0) throw SortformerError::invalidState("negative chunk context");
    // Each stored buffer must hold exactly its length times D (embeddings) or N (predictions).
    // Predictions may be absent, and the silence mean must hold D values.
    if (S0 < 0 || F0 < 0 || state.spkcache.size() != sortformerStateUpdaterSz(S0 * D) || state.fifo.size() != sortformerStateUpdaterSz(F0 * D) ||
        (state.spkcachePreds && state.spkcachePreds->size() != sortformerStateUpdaterSz(S0 * N)) ||
        (state.fifoPreds && state.fifoPreds->size() != sortformerStateUpdaterSz(F0 * N)) || state.meanSilenceEmbedding.size() != sortformerStateUpdaterSz(D)) {
        throw SortformerError::invalidState("the streaming state does not fit the configuration");
    }

    // Every check comes before the first change, so a failed update leaves the state as it was.
    if (F0 > 0 && preds.size() < sortformerStateUpdaterSz((S0 + F0) * N)) {
        throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                       counts((S0 + F0) * N, preds.size()));
    }
    // C is the number of chunk frames and K the number of core frames. For example, a chunk of 56
    // × D values with L 8 and R 8 gives C 56 and K 40.
    const std::int64_t C = static_cast<std::int64_t>(chunk.size()) / D;
    const std::int64_t K = C - L - R;
    // A chunk shorter than its two contexts has no core; taking it would read before the chunk.
    if (K < 0 || chunk.size() < sortformerStateUpdaterSz((L + K) * D)) {
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       counts((L + std::max<std::int64_t>(K, 0) + R) * D, chunk.size()));
    }
    // These are the prediction offsets of the core and the right context. With S0 100, F0 50, L 8,
    // K 40, R 8 and N 4: P0 = 632, P1 = 792, P2 = 824.
    const std::int64_t P0 = (S0 + F0 + L) * N;
    const std::int64_t P1 = (S0 + F0 + L + K) * N;
    const std::int64_t P2 = (S0 + F0 + L + K + R) * N;
    if (preds.size() < sortformerStateUpdaterSz(P2)) {
        // The message says which part is short: the right context alone, or the core itself.
        if (preds.size() >= sortformerStateUpdaterSz(P1)) {
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " + counts(P2, preds.size()));
        }
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       counts(P1, preds.size()));
    }

    // 1. The FIFO's predictions follow the model's latest view of them.
    if (F0 > 0) state.fifoPreds = std::vector<float>(preds.begin() + static_cast<std::ptrdiff_t>(S0 * N),
                                                     preds.begin() + static_cast<std::ptrdiff_t>((S0 + F0) * N));
    // Confirmed holds the core frames' predictions and tentative holds the right context's; both
    // are returned to the caller.
    std::vector<float> confirmed(preds.begin() + static_cast<std::ptrdiff_t>(P0), preds.begin() + static_cast<std::ptrdiff_t>(P1));
    std::vector<float> tentative(preds.begin() + static_cast<std::ptrdiff_t>(P1), preds.begin() + static_cast<std::ptrdiff_t>(P2));

    // 4. The core joins the FIFO.
    appendRange(state.fifo, chunk, L * D, (L + K) * D);
    // An empty FIFO may carry no prediction vector yet, so one is created before appending.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());
    const std::int64_t F1 = F0 + K;
    state.fifoLength = F1;

    // 5. An overflowing FIFO spills its oldest frames into the speaker cache.
    if (F1 > config.fifoLen) {
        // At least spkcacheUpdatePeriod frames are popped, but never more than the FIFO holds. For
        // example, with fifoLen 188, period 144 and F1 200, max(144, 12) = 144 frames are popped.
        const std::int64_t P = std::min(F1, std::max(config.spkcacheUpdatePeriod, F1 - config.fifoLen));
        std::vector<float> poppedEmbs(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(P * D));
        std::vector<float> poppedPreds(state.fifoPreds->begin(),
                                       state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(P * N));
        // The popped frames are copied before the erase, so the silence profile and the cache read
        // intact data.
        updateSilenceProfile(state, poppedEmbs.data(), poppedPreds.data(), P);
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(P * D));
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(P * N));
        state.fifoLength = F1 - P;

        state.spkcache.insert(state.spkcache.end(), poppedEmbs.begin(), poppedEmbs.end());
        const std::int64_t S1 = S0 + P;
        state.spkcacheLength = S1;
        // Cache predictions are extended only if they already exist; otherwise they are built just
        // below, when the cache first overflows.
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
        if (S1 > config.spkcacheLen) {
            if (!state.spkcachePreds) {
                // A cache that never overflowed carries no predictions: take the model's view of it now.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(S0 * N));
                cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    // N is passed along so the result can split the flat predictions into frames.
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), N);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, const float* embs,
                                                  const float* preds, std::int64_t frameCount) const {
    const std::int64_t N = config.numSpeakers;
    const std::int64_t D = config.preEncoderDims;
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0;
        for (std::int64_t s = 0; s < N; ++s) sum += preds[i * N + s];
        // A frame counts as silent when its summed speaker predictions fall below the threshold. A
        // NaN sum never counts.
        if (!(sum < config.silenceThreshold)) continue;
        const float n = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t j = 0; j < D; ++j) {
            float& mean = state.meanSilenceEmbedding[sortformerStateUpdaterSz(j)];
            // A running mean: with mean 0.2 over n = 3 frames and a new value 0.6, the mean
            // becomes (0.6 + 0.6) / 4 = 0.3.
            mean = (mean * n + embs[i * D + j]) / (n + 1.0f);
        }
        ++state.silenceFrameCount;
    }
}

SpeakerCacheCompressor SortformerStateUpdater::compressor() const {
    return {config.numSpeakers,
            config.preEncoderDims,
            std::max<std::int64_t>(config.spkcacheLen, 0),
            config.spkcacheSilFramesPerSpk,
            config.predScoreThreshold,
            config.scoresBoostLatest,
            config.strongBoostRate,
            config.weakBoostRate,
            config.minPosScoresRate,
            SpeakerCacheCompressor::AbsenceScore::clampedLog1p};
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    // A cache without predictions cannot be scored, so it is left unchanged.
    if (!state.spkcachePreds) return;
    auto compressed = compressor().compress(state.spkcache, *state.spkcachePreds, state.spkcacheLength,
                                            state.meanSilenceEmbedding);
    state.spkcache = std::move(compressed.embeddings);
    state.spkcachePreds = std::move(compressed.predictions);
    // After compression, the cache counts spkcacheLen frames.
    state.spkcacheLength = std::max<std::int64_t>(config.spkcacheLen, 0);
}

std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
    std::vector<float> out(values.size());
    // The logistic function: large negative inputs make exp overflow to infinity, which still
    // yields 0.
    std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

}  // namespace vocalith
