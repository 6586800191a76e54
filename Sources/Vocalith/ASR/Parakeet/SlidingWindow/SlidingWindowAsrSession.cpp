/*
 * Keeps, for each audio source, at most one sliding-window stream and one variant recogniser,
 * built on demand. modelLoading_ serialises model loading, and one mutex per source slot
 * serialises creation. mutex_ guards the maps and the model set and is taken only for short reads,
 * writes and swaps, so slow loading, starting, cancelling and resetting run without it.
 * createStream loads the shared batch set if needed and hands a copy to a new manager, which loads
 * and starts before it is stored. cleanup empties everything, so the next createStream loads the
 * set again.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"

namespace vocalith {

namespace {

// Downloads the v3 int8 batch set into the default folder and loads it from there. A failure in
// either step propagates to loadModels, which then leaves loadedModels_ empty.
AsrModels loadDefaultModelSet() {
    const auto folder =
        AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, {});
    return AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt,
                           {});
}

std::unique_ptr<StreamingAsrManager> makeDefaultEngine(const StreamingModelVariant& variant) {
    return variant.createManager(std::nullopt);
}

std::string name(AudioSource source) { return std::string(toString(source)); }

}  // namespace

// The mapped type is a shared pointer, so a source with no entry yields nullptr, which
// createStream and createEngine read as not yet created.
template <class Map>
typename Map::mapped_type SlidingWindowAsrSession::find(const Map& map, AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = map.find(source);
    return found == map.end() ? nullptr : found->second;
}

template <class Map>
void SlidingWindowAsrSession::store(Map& map, AudioSource source, typename Map::mapped_type recogniser) {
    std::lock_guard lock(mutex_);
    map[source] = std::move(recogniser);
}

// Logs only when an entry was actually erased, and only after the lock is released, so removing an
// unknown source is silent.
template <class Map>
void SlidingWindowAsrSession::forget(Map& map, AudioSource source, const char* what) {
    {
        std::lock_guard lock(mutex_);
        if (map.erase(source) == 0) return;
    }
    logger_.info("Removed " + std::string(what) + " for source: " + name(source));
}

SlidingWindowAsrSession::SlidingWindowAsrSession() : SlidingWindowAsrSession({}, {}) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(ModelSetLoader loadModelSet, EngineFactory makeEngine)
    : loadModelSet_(loadModelSet ? std::move(loadModelSet) : ModelSetLoader(loadDefaultModelSet)),
      makeEngine_(makeEngine ? std::move(makeEngine) : EngineFactory(makeDefaultEngine)) {
    logger_.info("Created new SlidingWindowAsrSession");
}

// modelsLoaded is checked again under modelLoading_, so a second caller that waited for the first
// finds the set present and returns. The loader runs without mutex_, so readers are not blocked
// meanwhile. If the loader throws, loadedModels_ is left as it was.
void SlidingWindowAsrSession::loadModels() {
    // Callers for different sources load the shared set once between them.
    std::lock_guard loading(modelLoading_);
    if (modelsLoaded()) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    AsrModels models = loadModelSet_();
    {
        std::lock_guard lock(mutex_);
        loadedModels_ = std::move(models);
    }
    logger_.info("ASR models loaded successfully");
}

bool SlidingWindowAsrSession::modelsLoaded() const {
    std::lock_guard lock(mutex_);
    return loadedModels_.has_value();
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    // slot gives the system source its own lock and every other source the shared one, so creation
    // for two non-system sources is serialised together.
    std::lock_guard creating(streamCreation_[slot(source)]);
    if (auto existing = getStream(source)) {
        logger_.warning("Stream already exists for source: " + name(source) + ". Returning existing stream.");
        return existing;
    }
    if (!modelsLoaded()) loadModels();
    std::optional<AsrModels> models;
    {
        std::lock_guard lock(mutex_);
        models = loadedModels_;
    }
    // A cleanup between the load and here dropped the set again.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

    logger_.info("Creating new stream for source: " + name(source));
    // loadModels or startStreaming may throw. The stream is stored only after both succeed, so a
    // failure leaves streams_ unchanged and the next call tries again.
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    stream->loadModels(*models);
    stream->startStreaming(source);
    store(streams_, source, stream);
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    return find(streams_, source);
}

void SlidingWindowAsrSession::removeStream(AudioSource source) { forget(streams_, source, "stream"); }

SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(const StreamingModelVariant& variant,
                                                                           AudioSource source) {
    std::lock_guard creating(engineCreation_[slot(source)]);
    if (auto existing = getEngine(source)) {
        logger_.warning("Engine already exists for source: " + name(source) + ". Returning existing engine.");
        return existing;
    }
    logger_.info("Creating " + variant.displayName() + " engine for source: " + name(source));
    std::shared_ptr<StreamingAsrManager> engine = makeEngine_(variant);
    // A factory that returns nothing is refused before anything is stored.
    if (!engine) throw std::logic_error("No recogniser was built for " + variant.rawValue());
    engine->loadModels();
    store(engines_, source, engine);
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    return find(engines_, source);
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) { forget(engines_, source, "engine"); }

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    // The maps are swapped out under the lock and worked through after it is released, so cancel
    // and reset never run under mutex_.
    Streams streams;
    Engines engines;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
        engines.swap(engines_);
        loadedModels_.reset();
    }
    for (const auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + name(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A recogniser that cannot reset is forgotten all the same.
        }
        logger_.info("Reset engine for source: " + name(source));
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace vocalith
