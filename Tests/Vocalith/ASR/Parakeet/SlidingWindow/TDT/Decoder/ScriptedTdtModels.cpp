#include "ScriptedTdtModels.hpp"

#include "Platform/ML/ModelDescription.hpp"

namespace vocalith::scripted {

using namespace platform::ml;

// With lastAxisFree, every axis but the last is pinned to its given size and the last may range
// from 1 without an upper bound; a shape of {1} gives the single range [1, unbounded). Otherwise
// no shape range is set.
FeatureDescription feature(const char* name, DataType type, Shape shape, bool lastAxisFree) {
    FeatureDescription description;
    description.name = name;
    description.dataType = type;
    description.shape = shape;
    if (lastAxisFree) {
        for (std::size_t i = 0; i + 1 < shape.size(); ++i) description.shapeRange.push_back({shape[i], shape[i]});
        description.shapeRange.push_back({1, std::nullopt});
    }
    return description;
}

ScriptedTdtModels::ScriptedTdtModels(int64_t encoderHiddenSize, Script script, TopK topK, int64_t layers) {
    ModelDescription decoderDescription;
    decoderDescription.inputs = {feature("targets", DataType::int32, {1, 1}),
                                 feature("target_length", DataType::int32, {1}),
                                 feature("h_in", DataType::float32, {layers, 1, 640}),
                                 feature("c_in", DataType::float32, {layers, 1, 640})};
    decoderDescription.outputs = {feature("decoder", DataType::float32, {1, 640, 1}),
                                  feature("h_out", DataType::float32, {layers, 1, 640}),
                                  feature("c_out", DataType::float32, {layers, 1, 640})};
    // The lambdas capture copies of these handles rather than this, so they never refer back to
    // the object that built them.
    auto tokens = decoderTokens;
    auto recordingLock = recording;
    decoder = FunctionModel::make(decoderDescription, [tokens, layers, recordingLock](const FeatureProvider& inputs,
                                                                                      ModelState*) {
        const int64_t token = static_cast<int64_t>(inputs.multiArray("targets").value(0));
        {
            const std::lock_guard lock(*recordingLock);
            tokens->push_back(token);
        }
        MultiArray projection({1, 640, 1}, DataType::float32);
        projection.setValue(0, static_cast<double>(token));
        // The LSTM state counts the runs since it was last zeroed.
        MultiArray h({layers, 1, 640}, DataType::float32);
        MultiArray c({layers, 1, 640}, DataType::float32);
        MultiArray::copy(inputs.multiArray("h_in"), h);
        MultiArray::copy(inputs.multiArray("c_in"), c);
        // h[0] grows by 1 and c[0] by 2 on each run, so three runs from zeroed state leave h[0]=3
        // and c[0]=6, which shows how often the decoder ran since the state was last zeroed.
        h.setValue(0, h.value(0) + 1);
        c.setValue(0, c.value(0) + 2);
        return FeatureProvider{{"decoder", projection}, {"h_out", h}, {"c_out", c}};
    });

    ModelDescription jointDescription;
    jointDescription.inputs = {feature("encoder_step", DataType::float32, {1, encoderHiddenSize, 1}),
                               feature("decoder_step", DataType::float32, {1, 640, 1})};
    jointDescription.outputs = {feature("token_id", DataType::int32, {1, 1, 1}),
                                feature("token_prob", DataType::float32, {1, 1, 1}),
                                feature("duration", DataType::int32, {1, 1, 1})};
    if (topK != TopK::none) {
        jointDescription.outputs.push_back(feature("top_k_ids", DataType::int32, {1}, true));
    }
    if (topK == TopK::pair) {
        jointDescription.outputs.push_back(feature("top_k_logits", DataType::float32, {1}, true));
    }
    auto frames = jointFrames;
    joint = FunctionModel::make(jointDescription, [frames, script, topK, recordingLock](const FeatureProvider& inputs,
                                                                                        ModelState*) {
        // encoderOutput puts the frame index t in element 0 of each frame, and the decoder puts
        // the token in element 0 of its projection, so both values come back exactly as stored.
        const auto frame = static_cast<int64_t>(inputs.multiArray("encoder_step").value(0));
        const auto previous = static_cast<int64_t>(inputs.multiArray("decoder_step").value(0));
        {
            const std::lock_guard lock(*recordingLock);
            frames->push_back(frame);
        }
        const JointStep step = script(frame, previous);
        const auto scalar = [](double value, DataType type) {
            MultiArray array({1, 1, 1}, type);
            array.setValue(0, value);
            return array;
        };
        FeatureProvider::Dictionary outputs{{"token_id", scalar(step.token, DataType::int32)},
                                            {"token_prob", scalar(step.probability, DataType::float32)},
                                            {"duration", scalar(step.durationBin, DataType::int32)}};
        // An empty list still gives a one-element array, with its single element left unset.
        const auto list = [](const auto& values, DataType type) {
            MultiArray array({static_cast<int64_t>(std::max<std::size_t>(values.size(), 1))}, type);
            for (std::size_t i = 0; i < values.size(); ++i) array.setValue(static_cast<int64_t>(i), values[i]);
            return array;
        };
        if (topK != TopK::none) outputs.emplace("top_k_ids", list(step.topKIds, DataType::int32));
        if (topK == TopK::pair) outputs.emplace("top_k_logits", list(step.topKLogits, DataType::float32));
        return FeatureProvider(std::move(outputs));
    });
}

// Element 0 of frame t holds t, and every other hidden index h holds 0.5*h, so h=2 holds 1.0.
// framesOnAxis1 selects the layout {1, frames, hidden} indexed at t*hidden+h instead of {1,
// hidden, frames} indexed at h*frames+t.
MultiArray ScriptedTdtModels::encoderOutput(int64_t hiddenSize, int64_t frames, bool framesOnAxis1) {
    if (framesOnAxis1) {
        MultiArray output({1, frames, hiddenSize}, DataType::float32);
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t h = 0; h < hiddenSize; ++h) output.setValue(t * hiddenSize + h, h == 0 ? double(t) : 0.5 * h);
        }
        return output;
    }
    MultiArray output({1, hiddenSize, frames}, DataType::float32);
    for (int64_t h = 0; h < hiddenSize; ++h) {
        for (int64_t t = 0; t < frames; ++t) output.setValue(h * frames + t, h == 0 ? double(t) : 0.5 * h);
    }
    return output;
}

}  // namespace vocalith::scripted
