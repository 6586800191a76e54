/*
 * Advances the streaming diarizer's memory after each model run. update first checks the state,
 * the silence embedding and the output sizes against the configuration. It then copies the chunk's
 * high-resolution probabilities out of the rows that follow the cache, FIFO and left context. Next
 * it appends the chunk's valid frames to the FIFO and moves the oldest FIFO rows into the speaker
 * cache. When the cache would pass its capacity, compressSpkcache reduces the candidate rows to a
 * full cache through SpeakerCacheCompressor. All new buffers are built in locals and written to
 * the state only at the end.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/SpeakerCacheCompressor.hpp"

namespace vocalith {
namespace {

using Size = std::size_t;

Size sz(std::int64_t value) { return static_cast<Size>(value); }

// Appends rows [from, to) of a frame-major array with `width` values per row.
void appendRows(std::vector<float>& out, const std::vector<float>& in, std::int64_t from, std::int64_t to,
                std::int64_t width) {
    // The caller must have checked that `in` holds at least `to * width` values; every call in
    // update follows a size check on its source.
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from * width),
               in.begin() + static_cast<std::ptrdiff_t>(to * width));
}

// Rows [from, to) of `in` become the first rows of `out`; the rest of `out` is zero.
void fillFront(std::vector<float>& out, const std::vector<float>& in, std::int64_t from, std::int64_t to,
               std::int64_t width) {
    // Zeroing first keeps the rows past the valid length at zero, as the state's fixed-size
    // buffers expect. `out` must hold to − from rows, which update guarantees because K − M never
    // exceeds the FIFO capacity.
    std::fill(out.begin(), out.end(), 0.0f);
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(from * width),
              in.begin() + static_cast<std::ptrdiff_t>(to * width), out.begin());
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
    // Negative configured lengths count as zero, matching the buffer sizes Nemotron3StreamingState
    // allocates for them.
    const std::int64_t cacheCapacity = std::max<std::int64_t>(config.spkcacheLen, 0);
    const std::int64_t fifoCapacity = std::max<std::int64_t>(config.fifoLen, 0);

    // All checks run before any write, which is what lets a throw leave the state untouched.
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
    // V counts the core frames: the valid encoder frames past the left context, capped by the room
    // between the two contexts. With chunkEncFrames() = 14, lc = 1 and rc = 7, a full chunk
    // (chunkEncLength 14) gives V = min(13, 6) = 6, and a short last one (chunkEncLength 4) gives
    // V = 3. The output rows run cache (C), FIFO (F), left context (lc), then core (V).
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
    // Only the core rows are returned, U high-resolution rows per encoder frame, so frameCount is
    // U * V and the context rows are dropped.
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
    // The FIFO's probabilities come from this run's output rows C..C+F rather than from
    // state.fifoPreds.
    appendRows(combinedPreds, predictions, C, C + F, S);
    appendRows(combinedPreds, predictions, C + F + lc, C + F + lc + V, S);

    // 5-6. The oldest frames leave the FIFO when it overflows; a chunk without frames empties it.
    std::int64_t M = 0;
    // A chunk with no valid frames flushes the whole FIFO into the cache. Otherwise an overflow
    // moves at least spkcacheUpdatePeriod rows at once, but never more than K. With FIFO capacity
    // 188, F = 188, V = 6 and period 144, K is 194 and M is 144, leaving 50 rows. Without overflow
    // M stays 0.
    if (V == 0) {
        M = F;
    } else if (K > fifoCapacity) {
        M = std::min(std::max(config.spkcacheUpdatePeriod, K - fifoCapacity), K);
    }

    // 7. Build the new cache before touching the state, so nothing is half-updated.
    const std::int64_t X = C + M;
    std::optional<CompressedCache> compressed;
    // Compression runs only when the moved rows would not fit; otherwise they are appended below
    // the existing cache rows.
    if (M > 0 && X > cacheCapacity) {
        std::vector<float> candidateEmbs;
        candidateEmbs.reserve(sz(X * D));
        appendRows(candidateEmbs, state.spkcache, 0, C, D);
        appendRows(candidateEmbs, combinedEmbs, 0, M, D);
        std::vector<float> candidatePreds;
        candidatePreds.reserve(sz(X * S));
        // Until the first compression the cache rows take their probabilities from this run's
        // output rows 0..C; after it, the stored spkcachePreds are used.
        appendRows(candidatePreds, state.spkcacheCompressed ? state.spkcachePreds : predictions, 0, C, S);
        appendRows(candidatePreds, combinedPreds, 0, M, S);
        compressed = compressSpkcache(candidateEmbs, candidatePreds, X);
    }

    // The rows that stay in the FIFO shift to its front.
    fillFront(state.fifo, combinedEmbs, M, K, D);
    fillFront(state.fifoPreds, combinedPreds, M, K, S);
    state.fifoLength = K - M;
    if (compressed) {
        state.spkcache = std::move(compressed->embeddings);
        state.spkcachePreds = std::move(compressed->predictions);
        // A compressed cache always fills the capacity, and nothing in update clears
        // spkcacheCompressed once it is set.
        state.spkcacheLength = cacheCapacity;
        state.spkcacheCompressed = true;
    } else if (M > 0) {
        // Here X ≤ capacity, so the M rows fit right after the existing C rows.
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
    // Only a positive bonus favours the newest frames; this family never penalises them.
    const float latestBonus = config.scoresBoostLatest > 0 ? config.scoresBoostLatest : 0.0f;
    // The compressor gets the capacity clamped as update clamps it, so its output rows match the
    // state's buffer size.
    const SpeakerCacheCompressor compressor{config.numSpeakers,
                                            config.preEncoderDims,
                                            std::max<std::int64_t>(config.spkcacheLen, 0),
                                            config.spkcacheSilFramesPerSpk,
                                            config.predScoreThreshold,
                                            latestBonus,
                                            config.strongBoostRate,
                                            config.weakBoostRate,
                                            config.minPosScoresRate,
                                            SpeakerCacheCompressor::AbsenceScore::flooredLog};
    auto result = compressor.compress(embs, preds, frameCount, silenceEmbedding);
    return {std::move(result.embeddings), std::move(result.predictions)};
}

}  // namespace vocalith
