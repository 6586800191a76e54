#pragma once

#include <map>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace platform::ml {

// Per-call options. Output backings are caller-owned arrays the model writes its outputs into (converted
// to the array's data type); a prediction whose outputs are all backed returns those same arrays.
class PredictionOptions {
public:
    PredictionOptions() = default;

    void setOutputBackings(std::map<std::string, MultiArray, std::less<>> backings) {
        FeatureProvider::Dictionary features;
        for (const auto& [name, array] : backings) features.emplace(name, array);
        backingsProvider_ = FeatureProvider(std::move(features));
        outputBackings_ = std::move(backings);
    }
    const std::map<std::string, MultiArray, std::less<>>& outputBackings() const { return outputBackings_; }
    // The backings as a provider, built once so that fully backed predictions return it without allocating.
    const FeatureProvider& outputBackingsProvider() const { return backingsProvider_; }

private:
    std::map<std::string, MultiArray, std::less<>> outputBackings_;
    FeatureProvider backingsProvider_;
};

}  // namespace platform::ml
