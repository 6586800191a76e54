/*
 * Builds diarizer inputs as feature providers over dictionaries: chain() puts one output of a
 * source into a caller-supplied dictionary, and batchProvider() pairs waveforms with masks index
 * by index.
 */
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace vocalith {

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::FeatureProvider& source, std::string_view outputName, const std::string& inputName,
    Dictionary additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    additionalFeatures.insert_or_assign(inputName, std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<platform::ml::MultiArray>& waveforms, const std::vector<platform::ml::MultiArray>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Two waveforms and three masks give two providers; the third mask is unused, and an empty
    // list gives none.
    const std::size_t count = std::min(waveforms.size(), masks.size());
    providers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        providers.emplace_back(Dictionary{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

}  // namespace vocalith
