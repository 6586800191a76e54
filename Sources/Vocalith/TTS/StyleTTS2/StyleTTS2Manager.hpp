#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

namespace vocalith {

class StyleTTS2MelExtractor;
class StyleTTS2Synthesizer;

// The StyleTTS2 engine: English text, an IPA string or symbol ids, spoken at 24 kHz in the voice of a short
// reference recording. Calls may come from several threads; none holds the manager's lock while it runs
// models or fetches files.
class StyleTTS2Manager {
public:
    // Stand-ins for tests: the store's model loader and the word-level G2P (which then replaces the shared
    // English G2P model entirely, its loading included).
    struct Seams {
        StyleTTS2ModelStore::ModelLoader modelLoader;
        StyleTTS2Phonemizer::WordFallback g2p;
    };

    StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ml::ComputeUnits computeUnits,
                     Seams seams = {});
    ~StyleTTS2Manager();

    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               platform::ml::ComputeUnits computeUnits);

    bool isAvailable() const;
    void initialize();

    // Text is phonemized and cut into chunks that fit the largest token bucket; their samples are joined.
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudioURL, float alpha,
                                      float beta, uint64_t noiseSeed);
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL, float alpha,
                                     float beta, uint64_t noiseSeed);
    // The ids as given (the caller supplies the leading pad).
    std::vector<float> synthesizeTokenIds(const std::vector<int32_t>& tokenIds,
                                          const std::filesystem::path& referenceAudioURL, float alpha, float beta,
                                          uint64_t noiseSeed);
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed);
    // (mel, frames) of a recording, for the call above.
    std::pair<std::vector<float>, int> referenceMel(const std::filesystem::path& url);

    void cleanup();

private:
    struct Ready {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    Ready parts() const;
    // The ids of a phoneme string with the leading pad; StyleTTS2Error (phonemizationFailed) when the pad
    // would be alone.
    static std::vector<int32_t> speakableIds(std::string_view phonemes);
    std::pair<std::vector<float>, int> melOf(StyleTTS2MelExtractor& extractor, const std::filesystem::path& url) const;
    std::vector<float> loadReferenceAudio(const std::filesystem::path& url) const;

    AppLogger logger_;
    std::optional<std::filesystem::path> directory_;
    platform::ml::ComputeUnits computeUnits_;
    Seams seams_;
    mutable std::mutex mutex_;
    // The extractor reuses its buffers, so one mel is computed at a time.
    mutable std::mutex melMutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    uint64_t cleanups_ = 0;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
    std::shared_ptr<StyleTTS2MelExtractor> melExtractor_;
    std::shared_ptr<const StyleTTS2Synthesizer> synthesizer_;
};

}  // namespace vocalith
