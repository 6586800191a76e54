#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vocalith {

// The geometry of one English Nemotron model set, carried by its folder as "metadata.json". The plain
// record is the 2240 ms model set.
struct NemotronStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    // Mel frames of new audio in one chunk.
    int64_t chunkMelFrames = 224;
    int64_t chunkMs = 2240;
    // Mel frames of the previous chunk placed in front of each encoder input.
    int64_t preEncodeCache = 9;
    // Mel frames of one encoder input: preEncodeCache + chunkMelFrames.
    int64_t totalMelFrames = 233;
    int64_t vocabSize = 1024;
    int64_t blankIdx = 1024;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

    NemotronStreamingConfig() = default;

    // Reads a "metadata.json". Missing or wrongly typed keys take the 2240 ms values, except the chunk
    // geometry: of "chunk_mel_frames", "chunk_ms" and "total_mel_frames" the missing ones follow from
    // those given, and when none is given from `encoderMelFrames` (the mel frame count the folder's
    // encoder declares), else the read fails: guessing would run a model with the wrong chunk length.
    // Read and parse errors pass unchanged; a top level that is not an object, or values that fail
    // validate(), throw ASRError::processingFailed.
    explicit NemotronStreamingConfig(const std::filesystem::path& url,
                                     std::optional<int64_t> encoderMelFrames = std::nullopt);

    // 16 kHz samples in one chunk, at a fixed 160-sample hop.
    int64_t chunkSamples() const { return chunkMelFrames * 160; }

    // Throws ASRError::processingFailed for values nothing should be allocated from.
    void validate() const;

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace vocalith
