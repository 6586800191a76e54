/*
 * Declares the manager around a shared PocketTtsModelStore fixed at construction, with the default
 * voice name and an initialized flag as its only changeable state, next to a mutable mutex.
 * Synthesis comes in four shapes built from the same text, voice, temperature and chunk-size
 * inputs: raw bytes, a detailed SynthesisResult, a FrameStream and a file. Each shape except the
 * file also has a PocketTtsVoiceData variant. Cloned voices come from a recording file or from
 * float samples, and the static save and load pair handles their files without any manager
 * instance.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace vocalith {

// The public entry point of the PocketTts engine: one language pack, precision and placement. Refuses
// synthesis, sessions and cloning until initialize() has loaded the models; runs every synthesis with
// its store bound as the synthesizer's context. Safe to share between threads.
class PocketTtsManager {
public:
    // Every argument has a default, so a bare PocketTtsManager() picks the constant default voice,
    // English, no explicit directory, fp16 weights, the gpu placement, and default compute units
    // and loader.
    PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                     PocketTtsLanguage language = PocketTtsLanguage::english,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                     PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu,
                     PocketTtsComputeUnits computeUnits = {}, TtsModelFolder::Loader loader = {});

    // The reference stays valid for the manager's lifetime because language_ is const and never
    // reassigned.
    const PocketTtsLanguage& language() const { return language_; }
    bool isAvailable() const;

    // A default-constructed stop_token can never be stopped, so a call that passes none always
    // runs to completion.
    void initialize(std::stop_token stop = {});
    void cleanup();
    void setDefaultVoice(std::string voice);

    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});
    std::vector<uint8_t> synthesizeVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData,
                                             float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                             std::stop_token stop = {});
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                             const std::optional<std::string>& voice = std::nullopt,
                                                             float temperature = PocketTtsConstants::temperature,
                                                             bool deEss = true,
                                                             int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk,
                                                             std::stop_token stop = {});
    // Unlike the byte-returning calls, the streaming variants take neither a deEss switch nor a
    // stop token.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(const std::string& text,
                                                          const std::optional<std::string>& voice = std::nullopt,
                                                          float temperature = PocketTtsConstants::temperature,
                                                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreamingVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                                   float temperature = PocketTtsConstants::temperature,
                                                                   int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // The session is handed out as a shared_ptr, and a nullopt seed leaves the choice of seed to
    // the session.
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSessionVoiceData(const PocketTtsVoiceData& voiceData,
                                                           float temperature = PocketTtsConstants::temperature,
                                                           std::optional<uint64_t> seed = std::nullopt);
    // The old file stays until the new one is complete; a failed call leaves it as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk, std::stop_token stop = {});

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoiceFile(const std::filesystem::path& recording);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& recording, const std::filesystem::path& voiceFile);
    // These are static, so they read or write a cloned voice without any instance and are not held
    // back by any manager's initialize().
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& url);

private:
    // The voice to use, after the not-initialized gate.
    std::string gate(const std::optional<std::string>& voice) const;

    const AppLogger logger_{"PocketTtsManager"};
    // The pointer is const, so the same store serves the manager for its whole life, though the
    // store itself is not const.
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    const PocketTtsLanguage language_;
    // Mutable so that const members such as isAvailable and gate can lock it.
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    // Starts false; the synthesis, session and cloning calls depend on it through gate.
    bool isInitialized_ = false;
};

}  // namespace vocalith
