#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace vocalith {

// Greedy transducer decoding for the unified model. The prediction network's state and the last token carry
// over from call to call, so adjacent frame ranges decode as one sequence. One recogniser owns it.
class UnifiedRnntDecoder {
  public:
    struct Emission {
        int64_t token = 0;
        // Global encoder frame: the window's offset plus the frame within the window.
        int64_t frame = 0;
        float prob = 0;
        bool operator==(const Emission&) const = default;
    };

    // Throws when a state array cannot be made, or when `blankIdx` does not fit the models' 32-bit tokens.
    UnifiedRnntDecoder(std::shared_ptr<const platform::ml::Model> decoderModel,
                       std::shared_ptr<const platform::ml::Model> jointDecisionModel, UnifiedConfig config);

    void reset();
    // Frames [frameBegin, frameEnd) of `encoded` (float [1, hidden, frames]). On any failure nothing of the
    // call is kept: the state is as it was before, so the frames can be decoded again.
    std::vector<Emission> decode(const platform::ml::MultiArray& encoded, int64_t frameBegin,
                                 int64_t frameEnd, int64_t globalFrameOffset);

    int32_t lastToken() const { return lastToken_; }
    const platform::ml::MultiArray& hState() const { return hState_; }
    const platform::ml::MultiArray& cState() const { return cState_; }
    const UnifiedConfig& config() const { return config_; }

  private:
    struct DecoderStep {
        platform::ml::MultiArray output;
        platform::ml::MultiArray hOut;
        platform::ml::MultiArray cOut;
    };
    DecoderStep runDecoder(int32_t token, const platform::ml::MultiArray& h,
                           const platform::ml::MultiArray& c) const;
    platform::ml::MultiArray zeroState() const;
    static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded,
                                                       int64_t timeIndex);

    std::shared_ptr<const platform::ml::Model> decoderModel_;
    std::shared_ptr<const platform::ml::Model> jointDecisionModel_;
    UnifiedConfig config_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    int32_t blank_;
    int32_t lastToken_;
};

}  // namespace vocalith
