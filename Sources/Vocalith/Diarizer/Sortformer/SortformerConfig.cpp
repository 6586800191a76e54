/*
 * Builds streaming Sortformer configurations. The full constructor normalises the chunk length,
 * the speaker cache length and the cache update period, and stores every other value as given. The
 * named presets return the default configuration of the matching model variant. Two configurations
 * count as compatible when their chunk window, FIFO and cache sizes match.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <algorithm>

namespace vocalith {

using ModelNames::Sortformer::Variant;

SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant_,
                                   ModelNames::Sortformer::ModelPrecision precision_, std::int64_t chunkLen_,
                                   std::int64_t chunkLeftContext_, std::int64_t chunkRightContext_,
                                   std::int64_t fifoLen_, std::int64_t spkcacheLen_,
                                   std::int64_t spkcacheUpdatePeriod_, float silenceThreshold_,
                                   std::int64_t spkcacheSilFramesPerSpk_, float predScoreThreshold_,
                                   float scoresBoostLatest_, float strongBoostRate_, float weakBoostRate_,
                                   float minPosScoresRate_, bool debugMode_)
    : modelVariant(modelVariant_), precision(precision_), chunkLeftContext(chunkLeftContext_),
      chunkRightContext(chunkRightContext_), fifoLen(fifoLen_), spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk_),
      debugMode(debugMode_), silenceThreshold(silenceThreshold_), predScoreThreshold(predScoreThreshold_),
      scoresBoostLatest(scoresBoostLatest_), strongBoostRate(strongBoostRate_), weakBoostRate(weakBoostRate_),
      minPosScoresRate(minPosScoresRate_) {
    // A chunk of at least one frame keeps coreFrames and the lower bound of the update period
    // positive.
    chunkLen = std::max<std::int64_t>(chunkLen_, 1);
    // The factor is the models' fixed speaker count.
    spkcacheLen = std::max(spkcacheLen_, (spkcacheSilFramesPerSpk_ + 1) * 4);
    // The clamp uses the normalised chunkLen. At the defaults, min(40 + 6, 31) = 31, then max(31,
    // 6) = 31. If fifoLen is negative, the chunk length wins.
    spkcacheUpdatePeriod = std::max(std::min(fifoLen_ + chunkLen, spkcacheUpdatePeriod_), chunkLen);
}

// Each preset delegates to its variant, so the preset values come from the variant.
SortformerConfig SortformerConfig::fastV2() { return Variant::fastV2.defaultConfiguration(); }
SortformerConfig SortformerConfig::fastV2_1() { return Variant::fastV2_1.defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2() { return Variant::balancedV2.defaultConfiguration(); }
SortformerConfig SortformerConfig::balancedV2_1() { return Variant::balancedV2_1.defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2() { return Variant::highContextV2.defaultConfiguration(); }
SortformerConfig SortformerConfig::highContextV2_1() { return Variant::highContextV2_1.defaultConfiguration(); }
SortformerConfig SortformerConfig::efficientV2_1() { return Variant::efficientV2_1.defaultConfiguration(); }

// Only the sum of the chunk parts matters here. For example, chunk, left and right of (6, 1, 7)
// and (5, 2, 7) both give 112 mel frames, so the two are compatible.
bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
}

}  // namespace vocalith
