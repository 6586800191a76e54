#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Greedy transducer decoding for the end-of-utterance streaming recogniser. The prediction network's
// state and last token carry over from chunk to chunk; decoding stops early at the end-of-utterance token.
// With a fused model one prediction per step does the work of the decoder and joint models.
class RnntDecoder {
  public:
    struct DecodeResult {
        std::vector<int64_t> tokenIds;     // never blank, never end-of-utterance
        std::vector<int64_t> tokenFrames;  // encoder frame of each token
        bool eouDetected = false;
    };

    static constexpr int32_t blankId = 1026;
    static constexpr int32_t eouId = 1024;
    static constexpr int64_t maxSymbolsPerStep = 2;
    static constexpr int64_t hiddenSize = 640;
    static constexpr int64_t layers = 1;

    RnntDecoder(std::shared_ptr<const platform::ml::Model> decoderModel,
                std::shared_ptr<const platform::ml::Model> jointModel,
                std::shared_ptr<const platform::ml::Model> fusedModel = nullptr);

    void resetState();
    // `encoderOutput` is float [1, H, T]; frames from `skipFrames` up to `validOutLen` (or T) are decoded.
    // On any error nothing of this call is kept: the state returns to where the call began, so the chunk
    // can be decoded again without losing or doubling tokens.
    DecodeResult decodeWithEOU(const platform::ml::MultiArray& encoderOutput, int64_t timeOffset,
                               int64_t skipFrames, std::optional<int64_t> validOutLen);

    bool usesFusedModel() const { return fusedModel_ != nullptr; }
    int32_t lastToken() const { return lastToken_; }
    const platform::ml::MultiArray& hState() const { return hState_; }
    const platform::ml::MultiArray& cState() const { return cState_; }

  private:
    struct Step {
        int32_t token = 0;
        platform::ml::MultiArray h;
        platform::ml::MultiArray c;
    };
    DecodeResult decodeFrames(const platform::ml::MultiArray& encoderOutput, int64_t skipFrames,
                              std::optional<int64_t> validOutLen);
    Step referenceStep(const platform::ml::MultiArray& encoderStep) const;
    Step fusedStep(const platform::ml::MultiArray& encoderStep) const;
    platform::ml::MultiArray targets() const;
    static int32_t readToken(const platform::ml::FeatureProvider& output);
    platform::ml::MultiArray readState(const platform::ml::FeatureProvider& output, const char* name) const;

    std::shared_ptr<const platform::ml::Model> decoderModel_;
    std::shared_ptr<const platform::ml::Model> jointModel_;
    std::shared_ptr<const platform::ml::Model> fusedModel_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    int32_t lastToken_ = blankId;
};

}  // namespace vocalith
