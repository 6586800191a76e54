#pragma once

#include <optional>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"

namespace platform::ml {

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    // The function of a multi-function bundle to run; none runs the bundle's first (or only) function.
    std::optional<std::string> functionName;

    bool operator==(const ModelConfiguration&) const = default;
};

}  // namespace platform::ml
