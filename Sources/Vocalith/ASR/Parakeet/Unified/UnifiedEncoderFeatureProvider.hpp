#pragma once

#include <set>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The unified encoder's inputs: "mel" [1, melFeatures, frames] and "mel_length" [1].
struct UnifiedEncoderFeatureProvider {
    platform::ml::MultiArray mel;
    platform::ml::MultiArray melLength;

    static std::set<std::string> featureNames() { return {"mel", "mel_length"}; }
    platform::ml::FeatureProvider provider() const { return {{"mel", mel}, {"mel_length", melLength}}; }
};

}  // namespace vocalith
