/*
 * Gives a read-only view of one shared, immutable feature dictionary; lookups use the transparent
 * comparator, so a string_view key needs no temporary string.
 */
#include "Platform/ML/FeatureProvider.hpp"

namespace platform::ml {

namespace {
const std::shared_ptr<const FeatureProvider::Dictionary>& emptyDictionary() {
    // Allocated once and never freed, so it outlives static destruction; every default-constructed
    // provider shares it without allocating.
    static const auto* empty = new std::shared_ptr<const FeatureProvider::Dictionary>(
        std::make_shared<const FeatureProvider::Dictionary>());
    return *empty;
}
}  // namespace

FeatureProvider::FeatureProvider() : features_(emptyDictionary()) {}

FeatureProvider::FeatureProvider(Dictionary features)
    : features_(std::make_shared<const Dictionary>(std::move(features))) {}

std::set<std::string> FeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : *features_) names.insert(name);
    return names;
}

std::optional<FeatureValue> FeatureProvider::featureValue(std::string_view name) const {
    const auto found = features_->find(name);
    if (found == features_->end()) return std::nullopt;
    return found->second;
}

MultiArray FeatureProvider::multiArray(std::string_view name) const {
    const auto found = features_->find(name);
    // A missing name and a non-array value both yield an empty MultiArray.
    return found == features_->end() ? MultiArray() : found->second.multiArrayValue();
}

}  // namespace platform::ml
