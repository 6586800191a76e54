/*
 * Fronts the PocketTts engine. The manager owns a shared model store, tracks under a mutex whether
 * initialize has completed, and forwards synthesis, streaming, session and cloning calls to
 * PocketTtsSynthesizer or to the store. Every synthesis, session and cloning call first passes
 * gate, which throws modelNotFound before initialize and after cleanup, and which turns an absent
 * voice name into the default. Synthesizer calls run through withModelStore with the shared store.
 * Saving and loading cloned voices go straight to PocketTtsVoiceCloner without gate.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using Synth = PocketTtsSynthesizer;

// The store is created here but nothing is loaded until initialize. The language is kept both in
// the store and in language_, which each synthesizer call passes on.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<fs::path> directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   PocketTtsComputeUnits computeUnits, TtsModelFolder::Loader loader)
    : modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement, computeUnits,
                                                        std::move(loader))),
      language_(language), defaultVoice_(std::move(defaultVoice)) {}

// Reads the flag under the same mutex that initialize and cleanup use. It is true only once
// loadIfNeeded has returned, and false again after cleanup.
bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

// loadIfNeeded runs outside the lock, so a slow load does not block isAvailable, setDefaultVoice
// or gate. The flag is set only if loadIfNeeded returns, so an exception from it leaves the
// manager unavailable.
void PocketTtsManager::initialize(std::stop_token stop) {
    modelStore_->loadIfNeeded(stop);
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// Only clears the flag; the model store and whatever it has loaded are kept. Later gated calls
// throw until initialize runs again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

// Affects only later calls. gate copies the default under this same lock, so a call already past
// gate keeps the name it read.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Returns a copy rather than a reference, because defaultVoice_ can change once the lock is
// released. An explicit name is returned without any check against known voices.
std::string PocketTtsManager::gate(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float temperature, bool deEss, int maxTokensPerChunk, std::stop_token stop) {
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk, stop).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesizeVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                           float temperature, bool deEss, int maxTokensPerChunk,
                                                           std::stop_token stop) {
    // Called only for its initialization check. The resolved name is discarded because the caller
    // supplies the voice data itself.
    gate(std::nullopt);
    // Only the audio of the synthesizer's result is kept, whereas synthesizeDetailed returns the
    // whole SynthesisResult.
    return Synth::withModelStore(modelStore_, [&] {
               return Synth::synthesizeVoiceData(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk,
                                                 language_, stop);
           })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss,
                                                                           int maxTokensPerChunk, std::stop_token stop) {
    const std::string chosen = gate(voice);
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesize(text, chosen, temperature, std::nullopt, deEss, maxTokensPerChunk, language_, stop);
    });
}

// Unlike synthesize, this takes no stop token and no deEss flag, and it returns the frame stream
// itself rather than finished audio.
PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                        const std::optional<std::string>& voice,
                                                                        float temperature, int maxTokensPerChunk) {
    const std::string chosen = gate(voice);
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreaming(text, chosen, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsSynthesizer::FrameStream PocketTtsManager::synthesizeStreamingVoiceData(const std::string& text,
                                                                                 const PocketTtsVoiceData& voiceData,
                                                                                 float temperature, int maxTokensPerChunk) {
    gate(std::nullopt);
    return Synth::withModelStore(modelStore_, [&] {
        return Synth::synthesizeStreamingVoiceData(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

// The voice name is resolved to its data through the store before withModelStore runs. The session
// is then built from that data, just as makeSessionVoiceData builds one from data the caller
// gives.
std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice, float temperature,
                                                                std::optional<uint64_t> seed) {
    const std::string chosen = gate(voice);
    const auto voiceData = modelStore_->voiceData(chosen);
    return Synth::withModelStore(modelStore_, [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSessionVoiceData(const PocketTtsVoiceData& voiceData,
                                                                         float temperature, std::optional<uint64_t> seed) {
    gate(std::nullopt);
    return Synth::withModelStore(modelStore_, [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

// Synthesizes the whole text in memory first, then writes the bytes through AtomicFile. The log
// line names only the file, not its full path.
void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk, std::stop_token stop) {
    const auto audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk, stop);
    AtomicFile::write(outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

// Asks the store only. It does not pass gate, so it does not depend on initialize having run.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Cloning needs the pack located: without it the store cannot tell which projection a voice needs.
PocketTtsVoiceData PocketTtsManager::cloneVoiceFile(const fs::path& recording) {
    gate(std::nullopt);
    // The Mimi encoder is loaded on demand here, after the gate check and before the store clones.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoiceFile(recording);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    gate(std::nullopt);
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

// Clones through cloneVoiceFile, so it throws in the same cases before anything is written. The
// file is written only for a successful clone, and the voice is also returned.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& recording, const fs::path& voiceFile) {
    auto voice = cloneVoiceFile(recording);
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
    return voice;
}

// Passes no gate, so it works before initialize or after cleanup. It only writes the voice in the
// cloner's headerless float format.
void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    PocketTtsVoiceCloner::saveVoice(voice, url);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& url) { return PocketTtsVoiceCloner::loadVoice(url); }

}  // namespace vocalith
