#pragma once

#include <set>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The single-step joint's inputs: one encoder frame [1, hidden, 1] and the prediction output.
struct UnifiedJointDecisionFeatureProvider {
    platform::ml::MultiArray encoderStep;
    platform::ml::MultiArray decoderStep;

    static std::set<std::string> featureNames() { return {"encoder_step", "decoder_step"}; }
    platform::ml::FeatureProvider provider() const {
        return {{"encoder_step", encoderStep}, {"decoder_step", decoderStep}};
    }
};

}  // namespace vocalith
