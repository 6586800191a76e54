#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

namespace vocalith {

// The public entry of the multilingual Chatterbox engine: loads the model set on first use and turns text
// in one of 18 languages into mono 24 kHz samples. Requests may run at once; each owns its state.
class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;
        int64_t sampleRate = ChatterboxConstants::sampleRate;
    };

    // Where the models come from and their sizes; the defaults are the engine's own.
    struct Options {
        std::optional<std::filesystem::path> directory;
        ChatterboxModels::Settings settings;
        ChatterboxSynthesizer::Sizes sizes = ChatterboxSynthesizer::Sizes::standard();
    };

    ChatterboxManager();
    explicit ChatterboxManager(Options options);

    // Loads the model set unless it is loaded. A failure leaves the manager without models.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     float cfgWeight = ChatterboxConstants::cfgWeight,
                     float temperature = ChatterboxConstants::temperature,
                     float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                     float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP,
                     uint64_t seed = 0);

    // "Synthesized 2.00s (50 tokens): prefill …ms, decode 25.0ms/token, flow …ms, vocoder …ms"; the Nano
    // manager logs the same line.
    static std::string timingLine(const ChatterboxSynthesizer::Result& result);
    static std::string timingLine(size_t sampleCount, int64_t speechTokenCount, double prefillSeconds,
                                  double decodeSeconds, int64_t generatedTokenCount, double flowSeconds,
                                  double vocoderSeconds);

private:
    std::shared_ptr<const ChatterboxModels> loadedModels() const;

    Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ChatterboxModels> models_;
};

}  // namespace vocalith
