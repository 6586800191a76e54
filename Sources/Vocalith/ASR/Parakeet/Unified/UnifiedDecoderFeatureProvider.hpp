#pragma once

#include <set>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The unified prediction network's inputs: the previous token, its length 1 and the LSTM state.
struct UnifiedDecoderFeatureProvider {
    platform::ml::MultiArray hIn;
    platform::ml::MultiArray cIn;
    platform::ml::MultiArray targets;
    platform::ml::MultiArray targetLength;

    static std::set<std::string> featureNames() { return {"targets", "target_length", "h_in", "c_in"}; }
    platform::ml::FeatureProvider provider() const {
        return {{"targets", targets}, {"target_length", targetLength}, {"h_in", hIn}, {"c_in", cIn}};
    }
};

}  // namespace vocalith
