#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// Incremental log-mel frames and chunk cutting for the streaming diarizer. The frames equal those of the
// whole recording computed at once (centred framing, pre-emphasis 0.97), however the samples arrive.
class Nemotron3StreamingFrontend {
public:
    struct Chunk {
        std::vector<float> features;  // chunk capacity x melFeatures, zero after `length` frames
        std::int64_t length = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
        std::int64_t coreEnd = 0;  // absolute mel frame after the core
    };

    explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);

    void append(std::span<const float> samples);
    void reset();
    // The next chunk without consuming it: `commit` does, once its results are safe, so a chunk whose run
    // fails is offered again.
    std::optional<Chunk> peekChunk(bool final);
    void commit(const Chunk& chunk);

    std::int64_t samplesReceived() const { return samplesReceived_; }
    std::int64_t melFramesComputed() const { return melFramesComputed_; }
    // The extractor settings the diarizer uses, with pre-emphasis inside or not.
    static std::unique_ptr<AudioMelSpectrogram> makeExtractor(float preemph);

private:
    void computeMel(bool final);

    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    float preemph_ = 0.97f;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
};

}  // namespace vocalith
