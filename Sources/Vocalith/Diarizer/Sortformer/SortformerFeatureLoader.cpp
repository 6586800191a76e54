/*
 * Computes the log-mel spectrogram of a whole recording once, at construction, and then hands it
 * out chunk by chunk through `next()`. The constructor scales the configured chunk and context
 * sizes by the subsampling factor, so every length here counts mel frames. Each call to `next()`
 * moves `startFeat` forward by one core, so chunks come out strictly in order.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include <algorithm>
#include <cmath>

namespace vocalith {

std::unique_ptr<AudioMelSpectrogram> SortformerFeatureLoader::makeExtractor() {
    return std::make_unique<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor), rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor), melFeatures(config.melFeatures) {
    auto mel = makeExtractor()->computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                      std::nullopt);
    featSeq = std::move(mel.mel);
    featLength = mel.melLength;
    featSeqLength = mel.numFrames;
    // This counts only cores whose right context fits. For example, with featLength 200, rc 16 and
    // chunkLen 48, (200 − 16) / 48 = 3 chunks. A chunkLen of 0 yields none.
    numChunks = chunkLen > 0 ? std::max<std::int64_t>(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(startFeat + chunkLen, featLength);
    // The loop ends when no frames remain or when the look-ahead would run past featLength. A
    // non-positive melFeatures also ends it, since the division below needs that value.
    if (startFeat >= endFeat || endFeat + rc > featLength || melFeatures <= 0) return std::nullopt;
    Chunk chunk;
    // Left context is capped by the frames that exist before the core. With lc 8, the chunk at
    // startFeat 0 gets leftOffset 0 and the chunk at startFeat 48 gets 8.
    chunk.leftOffset = std::min(startFeat, lc);
    const std::int64_t first = startFeat - chunk.leftOffset;
    const std::int64_t last = endFeat + rc;
    // Never past the frames that are stored, whatever the counts claim.
    const std::int64_t stored = static_cast<std::int64_t>(featSeq.size()) / melFeatures;
    const std::int64_t end = std::clamp<std::int64_t>(last, first, stored);
    chunk.chunkFeatures.assign(featSeq.begin() + static_cast<std::ptrdiff_t>(first * melFeatures),
                               featSeq.begin() + static_cast<std::ptrdiff_t>(end * melFeatures));
    // The valid length is bounded by featSeqLength rather than featLength, counted from the
    // chunk's first frame (startFeat − leftOffset). It is never negative.
    chunk.chunkLength = std::max<std::int64_t>(0, std::min(last - first, featSeqLength - startFeat + chunk.leftOffset));
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace vocalith
