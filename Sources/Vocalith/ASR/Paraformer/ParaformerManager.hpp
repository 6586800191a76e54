#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Vocalith/ASR/Paraformer/TimestampedSegment.hpp"

namespace vocalith {

// Non-autoregressive recognition of up to 512 feature frames: preprocessor, encoder, CIF weights,
// integrate-and-fire, and one decoder pass over all fired tokens. The models never change after
// construction and predictions are safe from several threads, so calls need no serialising.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    static ParaformerManager load(const ParaformerPrecision& precision,
                                  const DownloadProgressHandler& progressHandler = {});

    std::string transcribe(const std::filesystem::path& audioURL) const;
    std::string transcribe(std::span<const float> audio) const;
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL) const;
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio) const;

    // Fire indices of a running sum that gives back one (not the threshold) at each fire.
    static std::vector<int64_t> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
    // Root mean square per whole hop; empty when the audio is not longer than one hop.
    static std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
    static std::vector<float> smooth(const std::vector<float>& values, int64_t window);
    // The element at q × (count − 1) of the sorted values, without interpolation; NaN values are left out.
    static float percentile(const std::vector<float>& values, float q);

    // The text of the first `tokenCount` decoder positions.
    std::string decode(const platform::ml::MultiArray& logits, int64_t tokenCount) const;
    std::vector<TimestampedSegment> decodeWithTimestamps(const platform::ml::MultiArray& logits, int64_t tokenCount,
                                                         const std::vector<float>& alphas,
                                                         std::span<const float> audio) const;

private:
    struct Encoded {
        std::vector<float> alphas;
        std::vector<std::vector<float>> rows;
        std::vector<std::vector<float>> embeds;
        int64_t validLen = 0;
    };
    Encoded encodeAndFire(std::span<const float> audio) const;
    platform::ml::MultiArray runPreprocessor(std::span<const float> audio) const;
    platform::ml::MultiArray runEncoder(const platform::ml::MultiArray& features, int64_t validLen, int64_t bucket) const;
    std::vector<float> runCifAlphas(const platform::ml::MultiArray& encOut, int64_t validLen) const;
    static std::vector<std::vector<float>> rows(const platform::ml::MultiArray& array, int64_t count, int64_t dim);
    platform::ml::MultiArray runDecoder(const std::vector<std::vector<float>>& encRows, int64_t validLen,
                                        const std::vector<std::vector<float>>& embeds, int64_t tokenCount) const;

    ParaformerModels models_;
};

}  // namespace vocalith
