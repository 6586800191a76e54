#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineUpdate.hpp"

namespace vocalith {

// The operations every streaming end-to-end diarizer offers, so that callers drive any of them the same
// way. Implementers are shared by reference and promise no thread safety: one caller at a time.
class Diarizer {
public:
    // (samples processed, total samples, chunks processed), counted at the model's sample rate.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // The timeline's finalized frame count.
    virtual std::int64_t numFramesProcessed() const = 0;
    // Absent while no model is installed.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // Always present; an installation may replace it, so read it again afterwards.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Buffers samples (converted when the rate differs from the model's); an empty span is always accepted.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) = 0;
    // Runs every complete buffered chunk; none when no chunk was complete.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate) = 0;
    // One whole recording from a fresh session; returns the diarizer's own timeline.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback) = 0;
    virtual std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& audioFileURL,
                                                                  std::optional<bool> keepingEnrolledSpeakers,
                                                                  bool finalizeOnCompletion,
                                                                  const ProgressCallback& progressCallback) = 0;
    // Never throw.
    virtual void reset() noexcept = 0;
    virtual void cleanup() noexcept = 0;
    // None, with everything as it was, when the sample activates no slot or the chosen slot belongs to a
    // named speaker that may not be overwritten. Enrolling without a name onto a named speaker's slot
    // returns that speaker with its name kept: a missing name is no reason to forget a known one.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> named,
                                                           bool overwritingAssignedSpeakerName) = 0;
    // Pads and processes the tail, then finalizes the timeline; none when already finalized.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace vocalith
