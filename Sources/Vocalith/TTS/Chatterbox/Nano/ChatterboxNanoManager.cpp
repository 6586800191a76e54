/*
 * A mutex guards only the shared pointer to the loaded model set, so loading and synthesis both
 * run outside the lock. initialize loads the set once and publishes it. synthesize loads on
 * demand, takes its own reference to the set, builds a fresh synthesizer over it, logs the stage
 * timings and returns the samples with the 24 kHz rate.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"

namespace vocalith {

namespace {

// A function-local static, built on the first call and shared by every later caller.
const AppLogger& chatterboxNanoManagerLogger() {
    static const AppLogger instance("ChatterboxNanoManager");
    return instance;
}

}  // namespace

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : ChatterboxNanoManager(outputCapacity, Options()) {}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Options options)
    : outputCapacity_(outputCapacity), options_(std::move(options)) {}

// Returns a copy of the pointer made under the lock, so the caller keeps the set alive even if
// another load replaces it.
std::shared_ptr<const ChatterboxNanoModels> ChatterboxNanoManager::loadedModels() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (loadedModels()) return;
    // Loaded without the lock: a second request meanwhile loads too, and the last load is kept.
    auto models = std::make_shared<const ChatterboxNanoModels>(
        ChatterboxNanoModels::load(options_.directory, outputCapacity_, progressHandler, options_.settings));
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
    }
    chatterboxNanoManagerLogger().info("Chatterbox Nano models ready (" + outputCapacity_.rawValue() + " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, float temperature, int64_t topK,
                                                               float topP, float repetitionPenalty, uint64_t seed) {
    if (!loadedModels()) initialize();
    // The set is read again after initialize, and the null check below turns a still-absent set
    // into a processing error.
    const std::shared_ptr<const ChatterboxNanoModels> models = loadedModels();
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    // Each call builds its own synthesizer from a copy of the model handles, so concurrent
    // requests share no sampling state.
    const ChatterboxNanoSynthesizer synthesizer(*models, options_.sizes);
    ChatterboxNanoSynthesizer::Result result =
        synthesizer.synthesize(text, temperature, topK, topP, repetitionPenalty, seed);
    chatterboxNanoManagerLogger().info(ChatterboxManager::timingLine(result));
    return Audio{std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace vocalith
