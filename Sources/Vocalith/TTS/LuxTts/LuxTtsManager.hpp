#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesisResult.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

namespace vocalith {

class LuxTtsG2p;

// The LuxTts engine: speaks text, phonemes or token ids in the voice of a reference recording, span by
// span for long texts, re-drawing passes that pause where the text does not. Thread-safe; a request works
// on its own copies of the loaded pieces, so cleanup() during a request makes its next pass fail.
class LuxTtsManager {
  public:
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<platform::ml::ComputeUnits> computeUnitsOverride,
                  LuxTtsModelStore::ModelLoader loader = {});
    ~LuxTtsManager();

    static std::unique_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<platform::ml::ComputeUnits> computeUnitsOverride);

    bool isAvailable() const;
    void initialize(const DownloadProgressHandler& progressHandler = {});
    void cleanup();

    // English text and the recording's transcript.
    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                     const std::string& promptText, float speed, uint64_t seed,
                                     int maxRedraws, std::stop_token stop = {});
    // Phoneme strings; extraPauseAllowance pauses are allowed beyond the punctuation's, spread evenly.
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes,
                                             const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes, float speed, uint64_t seed,
                                             int maxRedraws, int extraPauseAllowance,
                                             std::stop_token stop = {});
    LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<int>& tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             const std::vector<int>& promptTokenIds, float speed,
                                             uint64_t seed, int maxRedraws, int extraPauseAllowance,
                                             std::stop_token stop = {});

    // (i + 0.5) / n for i < n; none for n <= 0.
    static std::vector<double> evenPausePositions(int count);

  private:
    LuxTtsSynthesisResult synthesizeContinuation(const std::vector<int>& tokenIds,
                                                 const std::filesystem::path& promptAudio,
                                                 const std::vector<int>& promptTokenIds, float speed,
                                                 uint64_t seed, int maxRedraws,
                                                 const std::vector<double>& extraPausePositions,
                                                 const std::stop_token& stop);
    std::shared_ptr<LuxTtsModelStore> currentStore() const;

    AppLogger logger_{"LuxTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::ml::ComputeUnits> computeUnitsOverride_;
    const LuxTtsModelStore::ModelLoader loader_;

    mutable std::mutex lock_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::optional<LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace vocalith
