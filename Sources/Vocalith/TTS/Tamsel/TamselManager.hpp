#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"
#include "Vocalith/TTS/Tamsel/Assets/TamselModelStore.hpp"
#include "Vocalith/TTS/Tamsel/TamselConstants.hpp"

namespace vocalith {

// The Tamsel engine: English text or a phoneme string to mono 24 kHz speech. Text goes sentence by
// sentence through the shared English front end (normaliser, lexicon, G2P model); the phonemes are cut
// into chunks of at most 510 symbols, and the chunks' samples are joined as they come, with no gap.
// Thread-safe; a request works on its own references to the loaded models, so cleanup() during a request
// does not pull them from under it.
class TamselManager {
public:
    // Stand-ins for tests: the store's model loader, and the word-level G2P (which then replaces the shared
    // English G2P model, its loading included).
    struct Seams {
        TtsModelFolder::Loader modelLoader;
        KokoroAneEnglishPhonemizer::Fallback g2p;
    };

    TamselManager(TamselVariant variant, std::optional<std::filesystem::path> directory,
                  platform::ml::ComputeUnits computeUnits, Seams seams = {});

    int sampleRate() const { return TamselConstants::sampleRate; }
    // Loads the models, then fetches and loads the front end's assets once.
    void initialize();
    // Whether both models are loaded.
    bool isAvailable() const;
    // speed 1 (TamselConstants::defaultSpeed) is neutral; chunk k is drawn with noiseSeed + k. A stop is
    // observed before each chunk.
    std::vector<float> synthesize(std::string_view text, float speed, uint64_t noiseSeed, std::stop_token stop = {});
    std::vector<float> synthesizePhonemes(std::string_view phonemes, float speed, uint64_t noiseSeed,
                                          std::stop_token stop = {});
    // The phoneme string the text would be spoken from, before chunking.
    std::string phonemes(std::string_view text);
    // Drops the models, the vocabulary and the phonemizer; the front end's assets and lexicon stay.
    void cleanup();

    // Sentences end at a line break, or at whitespace after ".", "!", "?" or "…"; trimmed, empty ones dropped.
    static std::vector<std::string> sentences(std::string_view text);

private:
    std::vector<float> synthesizeChunks(const std::vector<std::string>& chunks, float speed, uint64_t noiseSeed,
                                        const std::stop_token& stop) const;
    void requireFrontend() const;
    std::string phonemizeText(std::string_view text);
    KokoroAneEnglishPhonemizer ensureEnglishPhonemizer();

    AppLogger logger_{"TamselManager"};
    const Seams seams_;
    const std::shared_ptr<TamselModelStore> store_;
    LexiconAssetCache englishLexiconCache_;

    mutable std::mutex mutex_;
    std::optional<KokoroAneEnglishPhonemizer> englishPhonemizer_;
    bool englishFrontendReady_ = false;
};

}  // namespace vocalith
