#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The joint network's inputs, built once per decode: the two step arrays are refilled in place before
// every joint call, so the provider itself never changes.
struct ReusableJointInputProvider {
    platform::ml::MultiArray encoderStep;
    platform::ml::MultiArray decoderStep;
    platform::ml::FeatureProvider provider;

    ReusableJointInputProvider(platform::ml::MultiArray encoder, platform::ml::MultiArray decoder)
        : encoderStep(encoder), decoderStep(decoder), provider{{"encoder_step", encoder}, {"decoder_step", decoder}} {}
};

}  // namespace vocalith
