#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/VAD/FsmnVadModels.hpp"
#include "Vocalith/VAD/FsmnVadSegment.hpp"

namespace vocalith {

// The frame-based voice activity detector: silence probabilities per 10 ms frame from the two FSMN models,
// run over the signal in bounded windows, and a fixed decision rule over a sliding window of 20 frames.
// It keeps no state between calls, and its models may serve several threads at once.
class FsmnVadManager {
public:
    static constexpr int64_t windowSamples = 488320;  // 30.52 s per preprocessor call
    static constexpr int64_t frameSamples = 160;
    static constexpr int64_t featureSize = 400;
    static constexpr int64_t largestPaddedFrames = 3072;

    // Throws std::invalid_argument when a model is missing.
    explicit FsmnVadManager(FsmnVadModels models);
    static FsmnVadManager load(const DownloadProgressHandler& progressHandler = {});

    const FsmnVadModels& models() const { return models_; }

    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL) const;
    std::vector<FsmnVadSegment> detect(std::span<const float> audio) const;

    // The decision rule over per-frame silence probabilities; public so that it can be driven without models.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silence);
    // The scorer's frame length for `frames` frames: the smallest bucket that holds them.
    static int64_t paddedFrameCount(int64_t frames);

private:
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    std::vector<float> chunkSilence(std::span<const float> window) const;

    FsmnVadModels models_;
};

}  // namespace vocalith
