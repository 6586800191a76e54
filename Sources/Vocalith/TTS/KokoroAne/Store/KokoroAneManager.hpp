/*
 * Declares the engine for one variant that callers drive through text or phoneme entry points,
 * each returning either bytes or a detailed result. The private resolveFrontend turns input text
 * into phonemes and, when there is one, normalized text. runChain takes those phonemes with a
 * voice, speed and stop token and yields a detailed result. The store, variant and English
 * front-end callbacks are fixed at construction. The default voice, English phonemizer, custom
 * lexicon and readiness flag can change later and sit beside one mutex.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesisResult.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneModelStore.hpp"
#include "Vocalith/TTS/Shared/LexiconAssetCache.hpp"

namespace vocalith {

// The Kokoro engine for one language: text (or phonemes) to 24 kHz mono speech in a chosen voice. Text
// goes through the variant's front-end, is cut into chunks of at most 510 phonemes and each chunk runs
// through the store's chain. Callers may come from several threads; no lock is held while a front-end,
// a download or a chain runs.
class KokoroAneManager {
public:
    // The English front-end's word lookups: the lexicon folder, and the neural G2P for other words.
    struct EnglishFrontEnd {
        std::function<void()> ensureModels;  // fetches and loads the English G2P model
        std::function<std::optional<std::filesystem::path>()> lexiconFolder;
        std::function<std::optional<std::vector<std::string>>(const std::string& word)> phonemizeWord;

        // Builds the callbacks used in normal runs; the constructor uses this as its default
        // front-end.
        static EnglishFrontEnd live();
    };

    // Only the variant is required; every other argument has a default, and the version defaults
    // to legacy.
    explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaults(),
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr,
                              KokoroAneVersion version = KokoroAneVersion::legacy,
                              EnglishFrontEnd englishFrontEnd = EnglishFrontEnd::live());

    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    std::string englishPhonemes(const std::string& text);
    void prepareEnglishFrontend();
    std::string phonemes(const std::string& text);

    // Omitting voice passes an empty optional and speed defaults to 1.0. A default-constructed
    // stop_token can never report a stop, so a call made without one cannot be cancelled through
    // it.
    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float speed = 1.0f, std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                                float speed = 1.0f, std::stop_token stop = {});
    // Takes an already phonemized string, so the text front-end that resolveFrontend runs is not
    // involved in this call's signature.
    std::vector<uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                const std::optional<std::string>& voice = std::nullopt, float speed = 1.0f,
                                                std::stop_token stop = {});
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = 1.0f, std::stop_token stop = {});
    void cleanup();

    // Returns a reference to the manager's own pointer; copy the shared_ptr to keep the store
    // alive after the manager is gone.
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }
    std::string defaultVoice() const;

    // Static and taking a string_view, so it can be called without a manager and reads the text
    // without copying it.
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);

private:
    // Result of resolveFrontend: the phoneme string, plus normalized text only when the front-end
    // produced some.
    struct Frontend {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };
    Frontend resolveFrontend(const std::string& text);
    KokoroAneSynthesisResult runChain(const std::string& phonemes, std::optional<std::string> normalizedText,
                                      const std::optional<std::string>& voice, float speed, const std::stop_token& stop);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
    std::string englishPhonemization(const std::string& text);
    static std::string nonEmpty(const std::string& phonemes, const std::string& text);
    // Static conversion from a detailed result to the byte vector that the non-detailed synthesize
    // calls return.
    static std::vector<uint8_t> wav(const KokoroAneSynthesisResult& result);

    AppLogger logger_;
    // The pointer itself is const and cannot be reseated after construction, while the store it
    // points to can be shared with other holders of the same pointer.
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    // Const, so the front-end callbacks chosen at construction stay for the manager's lifetime.
    const EnglishFrontEnd englishFrontEnd_;
    LexiconAssetCache englishLexiconCache_;

    // Mutable so that const members such as defaultVoice() and isAvailable() can still lock it.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    // Held as shared_ptr to const, so a caller that copied it keeps using that phonemizer even
    // after the member is replaced.
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    bool englishFrontendReady_ = false;
};

}  // namespace vocalith
