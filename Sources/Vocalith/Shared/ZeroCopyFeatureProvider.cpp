/*
 * Wraps one named output of a source provider as the only input of a new provider, or gives none
 * when the source lacks that output.
 */
#include "Vocalith/Shared/ZeroCopyFeatureProvider.hpp"

namespace vocalith {

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::FeatureProvider& source,
                                                                      std::string_view outputName,
                                                                      const std::string& inputName) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    return ZeroCopyFeatureProvider(Dictionary{{inputName, std::move(*value)}});
}

}  // namespace vocalith
