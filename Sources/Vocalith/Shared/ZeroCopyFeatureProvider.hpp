#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/ML/FeatureProvider.hpp"

namespace vocalith {

// Model inputs straight from a dictionary; values (and their arrays) are shared, never copied.
class ZeroCopyFeatureProvider : public platform::ml::FeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(Dictionary features) : FeatureProvider(std::move(features)) {}

    // One model's output `outputName` as the next model's input `inputName`; none when the source lacks it.
    static std::optional<ZeroCopyFeatureProvider> chain(const platform::ml::FeatureProvider& source,
                                                        std::string_view outputName, const std::string& inputName);
};

}  // namespace vocalith
