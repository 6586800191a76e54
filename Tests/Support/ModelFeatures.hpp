#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/ML/ModelDescription.hpp"

namespace quillet::test {

// A feature of the given rank that takes any shape, for scripted models.
inline platform::ml::FeatureDescription anyShape(const std::string& name, std::size_t rank,
                                                 platform::ml::DataType type = platform::ml::DataType::float32) {
    platform::ml::FeatureDescription feature{name, type, platform::ml::Shape(rank, 1), {}, {}};
    feature.shapeRange.assign(rank, {0, std::nullopt});
    return feature;
}

}  // namespace quillet::test
