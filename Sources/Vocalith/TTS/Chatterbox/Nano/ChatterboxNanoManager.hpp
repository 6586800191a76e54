#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

namespace vocalith {

// The public entry of the Chatterbox Nano engine for one output capacity: loads the model set on first use
// and turns text into mono 24 kHz samples. Requests may run at once; each owns its state.
class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;
        int64_t sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    // Where the models come from and their sizes; the defaults are the engine's own.
    struct Options {
        std::optional<std::filesystem::path> directory;
        ChatterboxNanoModels::Settings settings;
        ChatterboxNanoSynthesizer::Sizes sizes = ChatterboxNanoSynthesizer::Sizes::standard();
    };

    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard);
    ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Options options);

    ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }

    // Loads the model set unless it is loaded. A failure leaves the manager without models.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    Audio synthesize(std::string_view text, float temperature = ChatterboxNanoConstants::temperature,
                     int64_t topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, uint64_t seed = 0);

private:
    std::shared_ptr<const ChatterboxNanoModels> loadedModels() const;

    const ChatterboxNanoOutputCapacity outputCapacity_;
    Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<const ChatterboxNanoModels> models_;
};

}  // namespace vocalith
