/*
 * Slices a whole recording's mel frames into chunks, one per call to next. Each chunk holds a core
 * of up to coreMel frames, with up to lcMel frames before it and rcMel after it. These are copied
 * into a zero-filled buffer of capacityMel frames, and startFeat then moves to the end of the
 * core.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"

#include <algorithm>

namespace vocalith {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq_,
                                               std::int64_t featLength_, std::int64_t featSeqLength_)
    : lcMel(config.chunkLeftContext * config.subsamplingFactor),
      rcMel(config.chunkRightContext * config.subsamplingFactor), coreMel(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures), capacityMel(config.chunkMelFrames()), featSeq(std::move(featSeq_)),
      featLength(featLength_), featSeqLength(featSeqLength_) {}

std::optional<Nemotron3StreamingFrontend::Chunk> Nemotron3FeatureLoader::next() {
    // A chunk without a core would never advance.
    if (startFeat >= featLength || coreMel <= 0 || melFeatures <= 0) return std::nullopt;
    Nemotron3StreamingFrontend::Chunk chunk;
    chunk.coreEnd = std::min(featLength, startFeat + coreMel);
    // The left context shrinks near the start: with lcMel 10, a core at frame 0 gets offset 0, one
    // at frame 4 gets 4, and one at frame 40 gets 10, so that slice starts at frame 30.
    chunk.leftOffset = std::max<std::int64_t>(0, std::min(startFeat, lcMel));
    chunk.rightOffset = std::max<std::int64_t>(0, std::min(featLength - chunk.coreEnd, rcMel));
    const std::int64_t first = startFeat - chunk.leftOffset;
    // Never past the frames that are there, whatever the lengths claim, nor past the chunk.
    const std::int64_t framesThere = static_cast<std::int64_t>(featSeq.size()) / melFeatures;
    const std::int64_t slice =
        std::clamp<std::int64_t>(std::min(chunk.coreEnd + chunk.rightOffset, framesThere) - first, 0, capacityMel);
    chunk.features.assign(static_cast<std::size_t>(capacityMel * melFeatures), 0.0f);
    if (slice > 0) {
        std::copy_n(featSeq.begin() + static_cast<std::ptrdiff_t>(first * melFeatures), slice * melFeatures,
                    chunk.features.begin());
    }
    // Only frames below featSeqLength count, measured from the slice's first frame, so padding
    // past the real audio is left out; the result is never negative.
    chunk.length = std::max<std::int64_t>(0, std::min(slice, featSeqLength - startFeat + chunk.leftOffset));
    startFeat = chunk.coreEnd;
    return chunk;
}

}  // namespace vocalith
