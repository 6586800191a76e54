#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesisResult.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Pipeline.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVersion.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVocab.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVoicePack.hpp"
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneComputeUnits.hpp"

namespace vocalith {

// What one Kokoro variant loads: the legacy stage models or the v3 pipeline, the vocabulary, voice packs
// and the non-English front-ends (built on first request). Callers may come from several threads: one
// load runs at a time and every caller that arrives meanwhile waits for it. No lock is held across a
// download or a model load.
class KokoroAneModelStore {
public:
    using Clock = std::chrono::steady_clock;
    // What the store reaches outside itself; tests replace them with fakes.
    struct Environment {
        // Loads one compiled model.
        std::function<std::shared_ptr<const platform::ml::Model>(const std::filesystem::path& bundle,
                                                                 const platform::ml::ModelConfiguration&)>
            loadModel;
        // Builds the v3 pipeline from the base, fast and decoder folders.
        std::function<std::shared_ptr<KokoroAneV3Pipeline>(const std::filesystem::path& base,
                                                           const std::filesystem::path& fast,
                                                           const std::filesystem::path& decoder)>
            makeV3Pipeline;
        // One French word through the multilingual G2P model (after its files are fetched).
        std::function<std::optional<std::string>(const std::string& word)> multilingualFrenchFallback;
        std::function<Clock::time_point()> now;

        static Environment live();
    };

    static constexpr std::chrono::seconds spanishLexiconRetryInterval{300};

    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, KokoroAneVersion version, Environment environment = Environment::live());
    ~KokoroAneModelStore();
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    KokoroAneVersion version() const { return version_; }
    KokoroAneVariant variant() const { return variant_; }
    bool isLoaded() const;

    void loadIfNeeded();
    std::shared_ptr<const platform::ml::Model> model(KokoroAneStage stage) const;
    KokoroAneVocab vocabulary() const;
    std::optional<KokoroAneVocab> vocab() const;
    KokoroAneVoicePack voicePack(const std::string& voice);
    KokoroAneSynthesisResult synthesizeV3(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                          std::span<const float> styleTimbre, float speed, std::stop_token stop = {});
    void cleanup();

    // Front-ends, built on first request and kept until cleanup().
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;
    std::shared_ptr<JapaneseG2P> japaneseG2PPipeline();
    std::shared_ptr<FrenchG2P> frenchG2PPipeline();
    // The Spanish lexicon, or the empty one (tried again after the retry interval) when it cannot be had.
    // Shared, not copied: the manager asks for it on every Spanish call.
    std::shared_ptr<const KokoroAneLexicon> spanishLexicon();

    std::optional<std::filesystem::path> repoDirectory() const;

private:
    struct Loaded {
        std::unordered_map<KokoroAneStage, std::shared_ptr<const platform::ml::Model>> models;
        std::shared_ptr<KokoroAneV3Pipeline> pipeline;
        KokoroAneVocab vocab;
        std::filesystem::path repoDirectory;
        std::optional<std::pair<std::string, KokoroAneVoicePack>> defaultVoice;
    };
    Loaded loadModels(const std::stop_token& stop);
    Loaded loadLegacy(const std::stop_token& stop);
    Loaded loadV3(const std::stop_token& stop);
    bool isLoadedLocked() const;
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory);

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    const KokoroAneVersion version_;
    const Environment environment_;

    mutable std::mutex mutex_;
    std::optional<std::shared_future<void>> loadingTask_;
    std::stop_source loadingStop_;
    std::unordered_map<KokoroAneStage, std::shared_ptr<const platform::ml::Model>> models_;
    std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;
    std::optional<KokoroAneVocab> vocab_;
    std::unordered_map<std::string, KokoroAneVoicePack> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    std::shared_ptr<FrenchG2P> frenchG2P_;
    std::shared_ptr<const KokoroAneLexicon> spanishLexiconCache_;
    std::optional<Clock::time_point> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    // One v3 chunk at a time, as the pipeline runs them.
    std::mutex synthesisMutex_;
};

}  // namespace vocalith
