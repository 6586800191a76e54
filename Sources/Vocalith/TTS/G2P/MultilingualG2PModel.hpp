#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PError.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PLanguage.hpp"

namespace platform::ml { class Model; }

namespace vocalith {

// Predicts the pronunciation of one word in one of nine languages with a byte-level encoder-decoder
// pair: the tagged word goes in as UTF-8 bytes and the phonemes come back as UTF-8 bytes. The engines
// share one instance, `shared()`; an instance of its own loads and keeps its models apart from it.
// Loading is serialised, and decoding runs outside the lock.
class MultilingualG2PModel {
public:
    static constexpr int32_t padTokenId = 0;  // also the decoder's start token
    static constexpr int32_t eosTokenId = 1;
    static constexpr int32_t byteOffset = 3;  // byte b is id b + 3
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();

    MultilingualG2PModel();
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    void ensureModelsAvailable();
    // The predicted phoneme string split into characters, horizontal blanks dropped; nothing when no
    // valid text came out (or, with "CI" set, when the models could not be loaded).
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    // Caller holds mutex_.
    void loadIfNeeded();

    AppLogger logger_;
    std::mutex mutex_;
    std::shared_ptr<const platform::ml::Model> encoder_;
    std::shared_ptr<const platform::ml::Model> decoder_;
};

}  // namespace vocalith
