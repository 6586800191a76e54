#pragma once

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"

namespace vocalith {

// Prepares a configuration for the models with a 1024-token vocabulary (blank id 1024).
struct TdtDecoderV2 {
    ASRConfig config;

    explicit TdtDecoderV2(const ASRConfig& given) : config(adapted(given)) {}

private:
    static ASRConfig adapted(const ASRConfig& given) {
        if (given.tdtConfig.blankId == 1024) return given;
        TdtConfig tdt = given.tdtConfig;
        tdt.blankId = 1024;
        return ASRConfig(ASRConfig::defaults().sampleRate, tdt, given.encoderHiddenSize);
    }
};

}  // namespace vocalith
