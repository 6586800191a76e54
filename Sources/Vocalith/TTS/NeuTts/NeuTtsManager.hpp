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
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsSynthesizer.hpp"

namespace vocalith {

// The public entry of the NeuTts engine: loads the model set on first use and speaks text in one of the
// known speakers' voices as mono 24 kHz samples. Requests may run at once; each owns its state.
class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        int64_t sampleRate = NeuTtsConstants::sampleRate;
        // Speech codes the codec could not take: non-zero means the audio stops short of the text.
        int64_t droppedCodeCount = 0;
    };

    // Where the models come from and their sizes; the defaults are the engine's own.
    struct Options {
        std::optional<std::filesystem::path> directory;
        NeuTtsModels::Settings settings;
        NeuTtsSynthesizer::Sizes sizes = NeuTtsSynthesizer::Sizes::standard();
    };

    NeuTtsManager();
    explicit NeuTtsManager(Options options);

    // Loads the model set unless it is loaded. A failure leaves the manager without models.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    Audio synthesize(std::string_view text, std::string_view speaker = NeuTtsConstants::defaultSpeaker,
                     std::string_view emotion = NeuTtsConstants::defaultEmotion,
                     float temperature = NeuTtsConstants::temperature, int64_t topK = NeuTtsConstants::topK,
                     uint64_t seed = 0);

    // The per-request log line.
    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    std::shared_ptr<const NeuTtsModels> loadedModels() const;

    Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<const NeuTtsModels> models_;
};

}  // namespace vocalith
