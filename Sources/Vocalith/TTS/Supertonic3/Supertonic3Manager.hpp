#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VectorEstimator.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyle.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace vocalith {

class Supertonic3ModelStore;
class Supertonic3Synthesizer;

// Multilingual speech synthesis with a chosen voice style, 44.1 kHz mono. Text is cut into chunks that
// are synthesised one after the other and joined with short silences. Voice styles come from
// Supertonic3ResourceDownloader::loadVoiceStyle.
class Supertonic3Manager {
public:
    struct Result {
        std::vector<float> samples;
        float duration = 0;  // seconds: predicted chunk durations plus the silences between them
    };

    // `directory` is the models root (absent: the synthesis cache's "Models" folder). `loader` and `rng`
    // replace model loading and the start noise (tests).
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults(),
                                TtsModelFolder::Loader loader = {}, Supertonic3LatentSampler::Uniform rng = {});
    ~Supertonic3Manager();

    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults());

    bool isAvailable() const;
    // Loads the engine; does nothing when it is ready. A failure leaves it unloaded.
    void initialize();
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                      float speed = Supertonic3Constants::defaultSpeed,
                      float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;
    void cleanup();

private:
    const AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ml::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const TtsModelFolder::Loader loader_;
    const Supertonic3LatentSampler::Uniform rng_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace vocalith
