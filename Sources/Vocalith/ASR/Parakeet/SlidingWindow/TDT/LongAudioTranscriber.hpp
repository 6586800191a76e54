#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

class AsrManager;

// Where the batch recogniser sends audio longer than one model window: the chunked transcriber decodes
// overlapping windows of the source on the recogniser (and on its worker clones) and merges them.
class LongAudioTranscriber {
public:
    using ProgressHandler = std::function<void(double)>;

    virtual ~LongAudioTranscriber() = default;
    virtual ASRResult process(AsrManager& manager, std::shared_ptr<const AudioSampleSource> source,
                              int64_t totalSamples, std::chrono::steady_clock::time_point startTime,
                              const ProgressHandler& progressHandler, std::optional<Language> language,
                              std::stop_token stop) = 0;
};

}  // namespace vocalith
