/*
 * Holds the fixed dimensions and the per-preset settings of the Nemotron 3 diarizer, and derives
 * from them the chunk sizes, the packed input length, the chunk duration and the latency. Each
 * encoder frame covers `subsamplingFactor` (8) mel frames of 10 ms, and output rows are upsampled
 * back to 10 ms.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Geometry, chunking, buffer sizes and cache-compression tuning of the Nemotron 3 diarizer, and the model
// file it runs. Frame counts are 80 ms encoder frames.
struct Nemotron3Config {
    // Fixed by the model family.
    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t upsampleFactor = 8;

    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    std::int64_t spkcacheUpdatePeriod = 0;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    static constexpr std::int64_t maxIndex = 99999;
    bool debugMode = false;
    std::string modelFileName;
    bool splitGraph = false;

    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph);

    // These are the encoder frames the model sees per chunk; fast32 gives 32 + 0 + 4 = 36.
    std::int64_t chunkEncFrames() const noexcept { return chunkLen + chunkLeftContext + chunkRightContext; }
    // For fast32 this is 36 * 8 = 288 mel frames.
    std::int64_t chunkMelFrames() const noexcept { return chunkEncFrames() * subsamplingFactor; }
    // This is the length of the FIFO, speaker cache and chunk taken together; fast32 gives 40 +
    // 264 + 36 = 340.
    std::int64_t packedFrames() const noexcept { return fifoLen + spkcacheLen + chunkEncFrames(); }
    static constexpr float outputFrameSeconds = 0.01f;
    // Only the chunk core counts, not its context; fast32 gives 32 * 8 * 0.01 = 2.56 s.
    double chunkSeconds() const noexcept { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
    // Right context must arrive before a chunk can run, so it adds to latency; fast32 gives (32 +
    // 4) * 8 * 0.01 = 2.88 s.
    double latencySeconds() const noexcept {
        return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
    }
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }

    static Nemotron3Config offline();
    static Nemotron3Config low();
    static Nemotron3Config veryLow();
    static Nemotron3Config ultraLow();
    static Nemotron3Config fast();
    static Nemotron3Config efficient();
    static Nemotron3Config fast24();
    static Nemotron3Config fast32();
    static Nemotron3Config fast128();

    // The preset of a lookup name; "-int8" at the end selects the int8 build of the named preset.
    static std::optional<Nemotron3Config> preset(std::string_view name);

    // Every field takes part, including the tuning values, debugMode and the model file name.
    bool operator==(const Nemotron3Config&) const = default;
};

}  // namespace vocalith
