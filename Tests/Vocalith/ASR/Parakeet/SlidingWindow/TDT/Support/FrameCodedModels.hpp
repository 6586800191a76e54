#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

namespace vocalith::framecoded {

// Synthetic recordings whose every 1,280-sample encoder frame carries one token id as its constant level
// (id / 1000), with models that read it back: the preprocessor keeps one sample per mel hop, the encoder
// one mel value per encoder frame (as the id), and the joint emits a frame's id once and blank on silence.
// A transcript of such audio must be exactly the ids of its frames, which checks chunk geometry, frame
// offsets, merging and seams together.
inline constexpr int64_t samplesPerFrame = 1280;

// Neither of the two frames before a frame carries its id: the joint, asked again about the last frames
// of a recording, could otherwise take a repeated pair for new speech and emit it once more.
std::vector<int64_t> idSequence(int64_t frames, uint32_t seed = 1, int64_t lowest = 100, int64_t highest = 397);
std::vector<float> audioFor(const std::vector<int64_t>& ids, int64_t extraSamples = 0);

struct Models {
    // Called with each id the joint is asked about, before it answers; may throw.
    using Observer = std::function<void(int64_t id)>;

    AsrModels models;
    std::shared_ptr<std::atomic<int64_t>> jointCalls = std::make_shared<std::atomic<int64_t>>(0);

    explicit Models(Observer observer = {}, AsrModelVersion version = AsrModelVersion::v3);
};

}  // namespace vocalith::framecoded
