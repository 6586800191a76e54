/*
 * Holds one shared, immutable model set behind a mutex and builds a fresh synthesizer over it for
 * each request. initialize loads the set, and synthesize loads on demand, then works from its own
 * copy of the shared pointer. A running request therefore keeps its models alive even if another
 * thread replaces them. Timing lines summarize each run in the log.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"

#include <algorithm>
#include <cstdio>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

namespace vocalith {

namespace {

const AppLogger& chatterboxManagerLogger() {
    static const AppLogger instance("ChatterboxManager");
    return instance;
}

// Clamping to 0 through 9e15 ms keeps the cast to int64_t in range for negative or huge seconds;
// 0.0123 s gives "12", truncated rather than rounded.
std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<int64_t>(std::clamp(seconds * 1000.0, 0.0, 9.0e15)));
}

}  // namespace

ChatterboxManager::ChatterboxManager() : ChatterboxManager(Options()) {}

ChatterboxManager::ChatterboxManager(Options options) : options_(std::move(options)) {}

std::shared_ptr<const ChatterboxModels> ChatterboxManager::loadedModels() const {
    // The lock guards only the pointer copy, and the returned copy keeps the models alive after
    // the lock is released.
    std::lock_guard lock(mutex_);
    return models_;
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (loadedModels()) return;
    // Loaded without the lock: a second request meanwhile loads too, and the last load is kept.
    auto models = std::make_shared<const ChatterboxModels>(
        ChatterboxModels::load(options_.directory, progressHandler, options_.settings));
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    chatterboxManagerLogger().info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, uint64_t seed) {
    // Loads on first use with no progress handler, and a load failure propagates from here. The
    // null check below still throws processingFailed if no models are held.
    if (!loadedModels()) initialize();
    const std::shared_ptr<const ChatterboxModels> models = loadedModels();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    const ChatterboxSynthesizer synthesizer(*models, options_.sizes);
    ChatterboxSynthesizer::Result result =
        synthesizer.synthesize(text, language, cfgWeight, temperature, repetitionPenalty, minP, topP, seed);
    chatterboxManagerLogger().info(timingLine(result));
    return Audio{std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    return timingLine(result.samples.size(), result.speechTokenCount, result.prefillSeconds, result.decodeSeconds,
                      result.generatedTokenCount, result.flowSeconds, result.vocoderSeconds);
}

std::string ChatterboxManager::timingLine(size_t sampleCount, int64_t speechTokenCount, double prefillSeconds,
                                          double decodeSeconds, int64_t generatedTokenCount, double flowSeconds,
                                          double vocoderSeconds) {
    char duration[64];
    // Duration is the sample count over 24000, printed to two decimals, so 48000 samples print
    // 2.00.
    std::snprintf(duration, sizeof duration, "%.2f",
                  static_cast<double>(sampleCount) / static_cast<double>(ChatterboxConstants::sampleRate));
    char perToken[64];
    // Decode time is spread over the generated tokens, with zero counted as one to avoid dividing
    // by zero; 1.25 s over 50 tokens prints 25.0 ms/token.
    std::snprintf(perToken, sizeof perToken, "%.1f",
                  decodeSeconds * 1000.0 / static_cast<double>(std::max<int64_t>(generatedTokenCount, 1)));
    return std::string("Synthesized ") + duration + "s (" + std::to_string(speechTokenCount) + " tokens): prefill " +
           wholeMilliseconds(prefillSeconds) + "ms, decode " + perToken + "ms/token, flow " +
           wholeMilliseconds(flowSeconds) + "ms, vocoder " + wholeMilliseconds(vocoderSeconds) + "ms";
}

}  // namespace vocalith
