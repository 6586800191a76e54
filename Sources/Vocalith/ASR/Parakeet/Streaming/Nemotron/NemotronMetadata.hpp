#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

// Reading and checking the "metadata.json" that every Nemotron model folder carries. The English and
// multilingual records share their thirteen geometry keys and these rules.
namespace NemotronMetadata {

// The file's top-level object. Read and parse errors pass unchanged; a file too large to be metadata or a
// top level that is not an object fails with ASRError::processingFailed(invalidFormatText).
nlohmann::json readObject(const std::filesystem::path& url, const std::string& invalidFormatText);

// The member as a 64-bit integer: a JSON number with an integral value in range. Anything else (absent,
// a string, a fraction, a non-finite or out-of-range number) is nothing.
std::optional<int64_t> integer(const nlohmann::json& object, const char* key);
// The member as a list of such integers; one element of another kind rejects the whole list.
std::optional<std::vector<int64_t>> integers(const nlohmann::json& object, const char* key);

// Checks the geometry before anything is allocated from it: every size positive and bounded, the blank id
// beside the vocabulary, the encoder input the cached frames plus one chunk, and cache shapes small
// enough to allocate. Throws ASRError::processingFailed naming the first bad key.
struct Geometry {
    int64_t sampleRate;
    int64_t melFeatures;
    int64_t chunkMelFrames;
    int64_t chunkMs;
    int64_t preEncodeCache;
    int64_t totalMelFrames;
    int64_t vocabSize;
    int64_t blankIdx;
    int64_t encoderDim;
    int64_t decoderHidden;
    int64_t decoderLayers;
    const std::vector<int64_t>& cacheChannelShape;
    const std::vector<int64_t>& cacheTimeShape;
};
void validate(const Geometry& geometry);

// The same for any record with the shared fields.
template <class Config>
void validateGeometry(const Config& c) {
    validate({c.sampleRate, c.melFeatures, c.chunkMelFrames, c.chunkMs, c.preEncodeCache, c.totalMelFrames,
              c.vocabSize, c.blankIdx, c.encoderDim, c.decoderHidden, c.decoderLayers, c.cacheChannelShape,
              c.cacheTimeShape});
}

}  // namespace NemotronMetadata

}  // namespace vocalith
