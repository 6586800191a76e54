#pragma once

#include <memory>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

namespace vocalith {

// One variant folder's graphs, metadata and tokenizer, loaded once for any number of multilingual
// recognisers. Immutable: the recognisers only run predictions on the graphs.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> joint;
    std::shared_ptr<platform::ml::Model> decoderJoint;
    std::shared_ptr<platform::ml::Model> decoderJointArgmax;
    std::shared_ptr<platform::ml::Model> decoderJointNoEncProj;
    std::shared_ptr<platform::ml::Model> jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    platform::ml::ModelConfiguration mlConfiguration;
};

}  // namespace vocalith
