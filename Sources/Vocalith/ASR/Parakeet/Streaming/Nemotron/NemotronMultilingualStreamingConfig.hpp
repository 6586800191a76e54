#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace vocalith {

// Geometry of one variant of the multilingual streaming model and its language prompts, read from the
// variant's "metadata.json". The defaults are the 1120 ms variant.
struct NemotronMultilingualStreamingConfig {
    int64_t sampleRate = 16000;
    int64_t melFeatures = 128;
    int64_t chunkMelFrames = 112;
    int64_t chunkMs = 1120;
    int64_t preEncodeCache = 9;
    int64_t totalMelFrames = 121;
    int64_t vocabSize = 13087;
    int64_t blankIdx = 13087;
    int64_t encoderDim = 1024;
    int64_t decoderHidden = 640;
    int64_t decoderLayers = 2;
    std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
    int64_t numPrompts = 128;
    int64_t defaultPromptId = 101;
    std::map<std::string, int64_t> promptDictionary{{"auto", 101}};
    std::unordered_set<int64_t> langTagTokenIds;

    NemotronMultilingualStreamingConfig() = default;
    // Throws the read or parse error, and ASRError::processingFailed when the document is not an object
    // (or a chunk length so large that the derived defaults overflow). Ill-typed members take their
    // fallbacks.
    explicit NemotronMultilingualStreamingConfig(const std::filesystem::path& metadataFile);

    // One mel frame is a 160-sample hop at 16 kHz.
    int64_t chunkSamples() const { return chunkMelFrames * 160; }
    int64_t promptId(const std::optional<std::string>& language) const;

    // The shared geometry checks of every Nemotron record, and prompt ids that fit the encoder's 32-bit
    // input. Throws ASRError::processingFailed naming the first bad key; loaders call it before allocating
    // anything from the metadata.
    void validate() const;

    bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace vocalith
