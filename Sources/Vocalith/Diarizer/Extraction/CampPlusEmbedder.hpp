#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <vector>

#include "Vocalith/Diarizer/Extraction/CampPlusModels.hpp"

namespace vocalith {

// One unit-length speaker embedding per stretch of 16 kHz speech. It holds nothing but the loaded models,
// which several threads may use at once, so calls need no lock.
class CampPlusEmbedder {
public:
    static constexpr int64_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);
    static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Throws ASRError: notInitialized when the models record lacks a model; processingFailed when a model
    // output is missing or the embedding is not finite.
    std::vector<float> embed(std::span<const float> audio);
    std::vector<float> embed(const std::filesystem::path& audioURL);

    // The dot product over the shorter list: the cosine similarity of two embeddings from `embed`.
    static float cosine(std::span<const float> a, std::span<const float> b);

    const CampPlusModels& models() const { return models_; }

private:
    CampPlusModels models_;
};

}  // namespace vocalith
