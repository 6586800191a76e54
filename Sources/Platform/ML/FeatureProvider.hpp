#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/FeatureValue.hpp"

namespace platform::ml {

// Named feature values for a model call, fixed at creation. Copies share one dictionary, so passing a
// provider around costs no allocation.
class FeatureProvider {
public:
    using Dictionary = std::map<std::string, FeatureValue, std::less<>>;

    FeatureProvider();
    explicit FeatureProvider(Dictionary features);
    FeatureProvider(std::initializer_list<Dictionary::value_type> features) : FeatureProvider(Dictionary(features)) {}

    std::set<std::string> featureNames() const;
    std::optional<FeatureValue> featureValue(std::string_view name) const;
    // The array under `name`, or an empty MultiArray when there is none.
    MultiArray multiArray(std::string_view name) const;
    const Dictionary& features() const { return *features_; }

private:
    std::shared_ptr<const Dictionary> features_;
};

}  // namespace platform::ml
