#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3ChunkResult.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Segment.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"

namespace vocalith {

// 16 kHz mono samples to speaker probabilities, one row of numSpeakers values per 10 ms, carrying speaker
// identity from chunk to chunk in the FIFO and speaker cache. Not locked: one caller at a time.
class Nemotron3Diarizer final {
public:
    struct PipelineProfile {
        double melSeconds = 0;
        double chunkSliceSeconds = 0;
        double inferenceSeconds = 0;
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
        double stateUpdateSeconds = 0;
        double outputAppendSeconds = 0;
        double totalSeconds = 0;
        std::int64_t chunkCount = 0;
        std::int64_t skippedChunks = 0;
    };

    struct CompleteResult {
        std::vector<float> probabilities;
        std::int64_t frameCount = 0;
    };

    Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models);

    // Throws Nemotron3Error::invalidState once finishStream has been called, even if it failed (reset first).
    void appendAudio(std::span<const float> samples);
    // Every chunk complete now, with its whole right context.
    std::vector<Nemotron3ChunkResult> processBufferedAudio();
    // Runs the rest of the audio; later calls return nothing until reset. After a failure the next call
    // runs what is left, handing out first the rows of chunks that did run, so none is lost.
    std::vector<Nemotron3ChunkResult> finishStream();
    // A whole recording from a fresh stream; chunks whose core has no speech in the mask (one flag per
    // 10 ms frame) are skipped and give zeros.
    CompleteResult processComplete(std::span<const float> samples, const std::optional<std::vector<bool>>& speechMask);
    // One chunk cut by the caller (features padded to the chunk capacity).
    Nemotron3ChunkResult step(const std::vector<float>& chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);
    void reset();

    // Runs above the threshold, at least minDurationSeconds long, sorted by start (stable).
    static std::vector<Nemotron3Segment> segments(const std::vector<float>& probabilities, std::int64_t frameCount,
                                                  std::int64_t numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

    const Nemotron3Config& config() const { return config_; }
    std::int64_t streamedFrameCount() const { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const { return lastProfile_; }

private:
    std::vector<Nemotron3ChunkResult> runChunks(bool final);
    // Model run and state update of one chunk; the state changes only when both succeed.
    Nemotron3ChunkResult runChunk(const std::vector<float>& features, std::int64_t length, std::int64_t leftOffset,
                                  std::int64_t rightOffset, PipelineProfile* profile);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    Nemotron3StreamingFrontend frontend_;
    // Set when finishStream starts: the tail has been cut as final, so no audio may follow it.
    bool finishing_ = false;
    bool streamFinished_ = false;
    std::int64_t streamedFrameCount_ = 0;
    // Results of chunks that ran in a call that then failed, handed out first by the next call.
    std::vector<Nemotron3ChunkResult> pending_;
    PipelineProfile lastProfile_;
};

}  // namespace vocalith
