#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace platform::ml {
class Model;
}

namespace vocalith {

// Predicts the phonemes of one English word no lexicon knows, with a small encoder-decoder pair and greedy
// decoding over a character vocabulary. The engines share one instance, `shared()`; an instance of its own
// loads and keeps its models apart from it.
class G2PModel {
  public:
    class G2PModelError : public Error {
      public:
        enum class Kind {
            vocabLoadFailed,
            modelLoadFailed,
            encoderPredictionFailed,
            decoderPredictionFailed
        };
        static G2PModelError vocabLoadFailed(const std::string& text) {
            return {Kind::vocabLoadFailed, "Failed to load G2P g2p_vocab.json: " + text};
        }
        static G2PModelError modelLoadFailed(const std::string& text) {
            return {Kind::modelLoadFailed, "Failed to load G2P model: " + text};
        }
        static G2PModelError encoderPredictionFailed() {
            return {Kind::encoderPredictionFailed, "G2P encoder prediction failed."};
        }
        static G2PModelError decoderPredictionFailed() {
            return {Kind::decoderPredictionFailed, "G2P decoder prediction failed."};
        }
        Kind kind() const { return kind_; }
        const std::string& errorDescription() const { return description(); }

      private:
        G2PModelError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    static constexpr int maxDecodedTokens = 64;

    static G2PModel& shared();

    G2PModel();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // Loads the vocabulary and both models when they are not all in place.
    void ensureModelsAvailable();
    // The same from `folder`, for an engine whose models folder is not the default one. Once loaded, the
    // model stays whichever folder later callers name.
    void ensureModelsAvailable(const std::filesystem::path& folder);
    // The word's phonemes, or nothing when nothing decodable came out (or, with "CI" set, when loading
    // failed).
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

  private:
    using GraphemeIds = std::unordered_map<std::string, int64_t>;
    using PhonemeNames = std::unordered_map<int64_t, std::string>;

    // What one decoding reads; the tables are shared, never copied per word.
    struct Loaded {
        std::shared_ptr<const GraphemeIds> graphemeToId;
        std::shared_ptr<const PhonemeNames> idToPhoneme;
        int64_t bosTokenId = 1;
        int64_t eosTokenId = 2;
        int64_t unkTokenId = 3;
        std::shared_ptr<const platform::ml::Model> encoder;
        std::shared_ptr<const platform::ml::Model> decoder;
    };

    // Caller holds mutex_. Without a folder, the default cache folder's "kokoro".
    void loadIfNeeded(const std::filesystem::path* folder = nullptr);

    AppLogger logger_;
    std::mutex mutex_;
    std::shared_ptr<const GraphemeIds> graphemeToId_;
    std::shared_ptr<const PhonemeNames> idToPhoneme_;
    int64_t bosTokenId_ = 1;
    int64_t eosTokenId_ = 2;
    int64_t unkTokenId_ = 3;
    std::shared_ptr<const platform::ml::Model> encoder_;
    std::shared_ptr<const platform::ml::Model> decoder_;
};

}  // namespace vocalith
