/*
 * Keeps one shared, immutable NeuTts model set behind a mutex and builds a fresh NeuTtsSynthesizer
 * over it for each request. synthesize loads the models on first use, runs the synthesizer, logs a
 * timing line and warns when speech codes were dropped. Requests copy the shared pointer under the
 * lock. A running request therefore keeps its model set alive even if a concurrent load replaces
 * `models_`.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsManager.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("NeuTtsManager");
    return instance;
}

std::string wholeMilliseconds(double seconds) {
    // Negative times become 0 before the cast, and the upper cap keeps the value inside int64. For
    // example, 1.2345 s gives "1234".
    return std::to_string(static_cast<int64_t>(std::clamp(seconds * 1000.0, 0.0, 9.0e15)));
}

}  // namespace

NeuTtsManager::NeuTtsManager() : NeuTtsManager(Options()) {}

NeuTtsManager::NeuTtsManager(Options options) : options_(std::move(options)) {}

std::shared_ptr<const NeuTtsModels> NeuTtsManager::loadedModels() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (loadedModels()) return;
    // Loaded without the lock: a second request meanwhile loads too, and the last load is kept.
    auto models =
        std::make_shared<const NeuTtsModels>(NeuTtsModels::load(options_.directory, progressHandler, options_.settings));
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    logger().info("NeuTTS-2E models ready");
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker,
                                               std::string_view emotion, float temperature, int64_t topK,
                                               uint64_t seed) {
    // A load failure propagates out of synthesize, and `models_` stays empty.
    if (!loadedModels()) initialize();
    const std::shared_ptr<const NeuTtsModels> models = loadedModels();
    if (!models) throw std::logic_error("NeuTTS-2E models unavailable after loading");
    const NeuTtsSynthesizer synthesizer(*models, options_.sizes);
    NeuTtsSynthesizer::Result result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
    logger().info(timingLine(result));
    // The stated end time comes from the configured code limit. For example, 2000 codes × 480 /
    // 24000 gives "40.0".
    if (result.droppedCodeCount > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f",
                      static_cast<double>(options_.sizes.maxCodecCodes * NeuTtsConstants::hopLength) /
                          static_cast<double>(NeuTtsConstants::sampleRate));
        logger().warning("Generated " + std::to_string(result.codeCount) + " speech codes but the codec takes " +
                         std::to_string(options_.sizes.maxCodecCodes) + "; the last " +
                         std::to_string(result.droppedCodeCount) + " were dropped and the audio ends at " + seconds +
                         " s. Use shorter text.");
    }
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate, result.droppedCodeCount};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    char duration[64];
    std::snprintf(duration, sizeof duration, "%.2f",
                  static_cast<double>(result.samples.size()) / static_cast<double>(NeuTtsConstants::sampleRate));
    char perToken[64];
    // The divisor is at least 1, so a request with no generated tokens reports its whole decode
    // time instead of dividing by zero. For example, 2.5 s over 100 tokens gives "25.0".
    std::snprintf(perToken, sizeof perToken, "%.1f",
                  result.decodeSeconds * 1000.0 / static_cast<double>(std::max<int64_t>(result.generatedTokenCount, 1)));
    return std::string("Synthesized ") + duration + "s (" + std::to_string(result.codeCount) + " codes): prefill " +
           wholeMilliseconds(result.prefillSeconds) + "ms, decode " + perToken + "ms/token, codec " +
           wholeMilliseconds(result.codecSeconds) + "ms";
}

}  // namespace vocalith
