#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"

namespace vocalith::test {

namespace ml = platform::ml;

// What the fake Cohere models answer and what they were given.
struct CohereScript {
    // Per step of a window: the decoder's choice (the end token once the list runs out).
    std::vector<int64_t> choices;
    ml::DataType cacheType = ml::DataType::float16;
    bool staticMask = true;
    int64_t encoderSeqLen = 438;
    int64_t hiddenWidth = 4;  // of the encoder's answer
    std::string missing;  // an output the decoder leaves out

    std::vector<int64_t> inputIds, positionIds, featureLengths;
    std::vector<ml::MultiArray> selfMasks, crossMasks;
    std::vector<bool> cacheFedBack;  // per step: the caches fed are the ones the step before returned
    ml::MultiArray lastCacheOut;
    int64_t windows = 0;
};

inline ml::ModelDescription cohereDecoderDescription(const CohereScript& s) {
    ml::ModelDescription d;
    d.inputs = {{"input_id", ml::DataType::int32, {1, 1}},
                {"position_id", ml::DataType::int32, {1, 1}},
                {"encoder_hidden_states", ml::DataType::float32, {1, s.encoderSeqLen, 4}},
                {"cross_attention_mask", s.cacheType, {1, 1, 1, s.encoderSeqLen}}};
    if (s.staticMask) {
        d.inputs.push_back({"attention_mask", s.cacheType, {1, 1, 1, 108}});
    } else {
        d.inputs.push_back({"attention_mask", s.cacheType, {1, 1, 1, 1}, {}, {{1, 1}, {1, 1}, {1, 1}, {1, 108}}});
    }
    for (int layer = 0; layer < 8; ++layer) {
        d.inputs.push_back({"k_cache_" + std::to_string(layer), s.cacheType, {1, 8, 108, 128}});
        d.inputs.push_back({"v_cache_" + std::to_string(layer), s.cacheType, {1, 8, 108, 128}});
    }
    return d;
}

// A decoder that follows the script: step 9 on chooses script.choices[step − 9], every earlier step chooses the end
// token (which must change nothing). The caches come back as new arrays, one per layer and step.
inline std::shared_ptr<ml::Model> cohereDecoder(const std::shared_ptr<CohereScript>& s) {
    return ml::FunctionModel::make(cohereDecoderDescription(*s), [s](const ml::FeatureProvider& in, ml::ModelState*) {
        const int64_t step = in.multiArray("position_id").data<int32_t>()[0];
        if (step == 0) s->lastCacheOut = {};
        s->inputIds.push_back(in.multiArray("input_id").data<int32_t>()[0]);
        s->positionIds.push_back(step);
        s->selfMasks.push_back(in.multiArray("attention_mask"));
        s->crossMasks.push_back(in.multiArray("cross_attention_mask"));
        s->cacheFedBack.push_back(!s->lastCacheOut || in.multiArray("v_cache_7").isSameArray(s->lastCacheOut));
        const std::size_t index = static_cast<std::size_t>(step - 9);
        const int64_t choice = step < 9 ? 3 : index < s->choices.size() ? s->choices[index] : 3;
        ml::MultiArray logits({1, 1, 64}, ml::DataType::float16);
        logits.setValue(choice, 2.0);
        logits.setValue(40, 1.0);  // a runner-up the penalties can promote
        ml::FeatureProvider::Dictionary out;
        if (s->missing != "logits") out.emplace("logits", logits);
        for (int layer = 0; layer < 8; ++layer) {
            for (const char* kind : {"k", "v"}) {
                const std::string name = std::string(kind) + "_cache_" + std::to_string(layer) + "_out";
                if (name == s->missing) continue;
                ml::MultiArray cache({1, 8, 108, 128}, s->cacheType);
                out.emplace(name, cache);
                if (name == "v_cache_7_out") s->lastCacheOut = cache;
            }
        }
        return ml::FeatureProvider(out);
    });
}

// An encoder that answers [1, S, 4] hidden states and notes the feature length.
inline std::shared_ptr<ml::Model> cohereEncoder(const std::shared_ptr<CohereScript>& s) {
    ml::ModelDescription d;
    d.inputs = {{"input_features", ml::DataType::float32, {1, 128, 3500}}, {"feature_length", ml::DataType::int32, {1}}};
    return ml::FunctionModel::make(d, [s](const ml::FeatureProvider& in, ml::ModelState*) {
        s->featureLengths.push_back(in.multiArray("feature_length").data<int32_t>()[0]);
        ++s->windows;
        ml::FeatureProvider::Dictionary out;
        if (s->missing != "hidden_states") {
            out.emplace("hidden_states", ml::MultiArray({1, s->encoderSeqLen, s->hiddenWidth}, ml::DataType::float32));
        }
        return ml::FeatureProvider(out);
    });
}

}  // namespace vocalith::test
