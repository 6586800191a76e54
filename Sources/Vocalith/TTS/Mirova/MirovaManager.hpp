#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Mirova/MirovaModelStore.hpp"
#include "Vocalith/TTS/Mirova/MirovaSynthesizer.hpp"
#include "Vocalith/TTS/Mirova/MirovaVariant.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

namespace vocalith {

// The Mirova engine: English text or a phoneme string to 24 kHz speech in the model's one voice, chunk by
// chunk, joined with pauses chosen by each chunk's last punctuation mark.
class MirovaManager {
public:
    // Stand-ins for tests: the store's model loader and the word-level G2P (which then replaces the shared
    // English G2P model, its loading included).
    struct Seams {
        MirovaModelStore::ModelLoader modelLoader;
        StyleTTS2Phonemizer::WordFallback g2p;
    };

    MirovaManager(MirovaVariant variant, std::optional<std::filesystem::path> directory,
                  platform::ml::ComputeUnits computeUnits, float noiseScale, float speed, Seams seams = {});

    static std::unique_ptr<MirovaManager> downloadAndCreate(MirovaVariant variant,
                                                            std::optional<std::filesystem::path> directory,
                                                            platform::ml::ComputeUnits computeUnits);

    int sampleRate() const;
    bool isAvailable() const;
    // Loads the models; a front end that fails to load leaves the G2P-only phonemizer.
    void initialize();
    std::vector<float> synthesizeText(std::string_view text, uint64_t noiseSeed);
    std::vector<float> synthesizeIpa(std::string_view ipa, uint64_t noiseSeed);
    void cleanup();

    // Silence after a chunk, by its last character once spaces and tabs are trimmed.
    static int pauseSamples(std::string_view chunk);

private:
    void loadFrontEnd();

    AppLogger logger_;
    MirovaVariant variant_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    float noiseScale_;
    float speed_;
    Seams seams_;
    mutable std::mutex mutex_;
    std::shared_ptr<MirovaModelStore> store_;
    std::optional<MirovaSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace vocalith
