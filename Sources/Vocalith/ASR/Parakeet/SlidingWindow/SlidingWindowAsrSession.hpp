#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingModelVariant.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// Hands out at most one sliding-window stream and at most one variant recogniser per audio source. The
// streams share one batch model set, loaded once; each variant recogniser loads its own models.
//
// Creation is serialised per source (streams and engines apart), so that two callers asking for the same
// source's recogniser at once both get the one that was created, and the second never builds one that
// would be dropped. The maps stay readable while a recogniser loads.
class SlidingWindowAsrSession {
  public:
    using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;
    using Engines = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;
    // Fetches and loads the shared batch model set.
    using ModelSetLoader = std::function<AsrModels()>;
    // Builds an unloaded recogniser for a variant.
    using EngineFactory = std::function<std::unique_ptr<StreamingAsrManager>(const StreamingModelVariant&)>;

    SlidingWindowAsrSession();
    // Empty functions take the defaults: the v3 int8 batch models from the default folder, and the
    // variant's own recogniser with a default configuration.
    SlidingWindowAsrSession(ModelSetLoader loadModelSet, EngineFactory makeEngine);
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    void loadModels();
    bool modelsLoaded() const;

    // A source's existing stream is returned as it is, whatever `config` asks. The maps change only when
    // the new stream loaded and started.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the stream without stopping it: a caller that still holds it keeps it working.
    void removeStream(AudioSource source);
    Streams activeStreams() const;

    // A source's existing engine is returned as it is, whatever variant is asked for.
    std::shared_ptr<StreamingAsrManager> createEngine(const StreamingModelVariant& variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every stream, resets every engine (ignoring their errors), and forgets them and the model
    // set. The session can be used again afterwards.
    void cleanup();

  private:
    static std::size_t slot(AudioSource source) { return source == AudioSource::system ? 1 : 0; }
    // One map's entry for a source, under the state lock.
    template <class Map>
    typename Map::mapped_type find(const Map& map, AudioSource source) const;
    template <class Map>
    void store(Map& map, AudioSource source, typename Map::mapped_type recogniser);
    template <class Map>
    void forget(Map& map, AudioSource source, const char* what);

    AppLogger logger_{"SlidingWindowSession"};
    const ModelSetLoader loadModelSet_;
    const EngineFactory makeEngine_;

    // Held across a load or a creation, never while the state below is locked.
    std::mutex modelLoading_;
    std::array<std::mutex, 2> streamCreation_;
    std::array<std::mutex, 2> engineCreation_;

    // Guards the fields below; never held across loading, starting, cancelling or resetting.
    mutable std::mutex mutex_;
    std::optional<AsrModels> loadedModels_;
    Streams streams_;
    Engines engines_;
};

}  // namespace vocalith
