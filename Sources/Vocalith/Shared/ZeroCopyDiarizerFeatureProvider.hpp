#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace vocalith {

// The diarizers' model inputs from a dictionary, shared rather than copied.
class ZeroCopyDiarizerFeatureProvider : public platform::ml::FeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(Dictionary features) : FeatureProvider(std::move(features)) {}

    // `additionalFeatures` plus the source's `outputName` under `inputName` (which wins over an entry of
    // that name); none when the source lacks the output.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                                std::string_view outputName,
                                                                const std::string& inputName,
                                                                Dictionary additionalFeatures = {});
    // One provider per (waveform, mask) pair, named "waveform" and "mask", up to the shorter list's end.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
        const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks);
};

}  // namespace vocalith
