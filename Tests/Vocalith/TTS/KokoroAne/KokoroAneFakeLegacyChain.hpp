#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesizer.hpp"

namespace kokoro_test::legacy_chain {

namespace ml = platform::ml;
using vocalith::KokoroAneStage;
using vocalith::KokoroAneSynthesizer;
using Stage = KokoroAneStage::Kind;

// Declares a feature of the given rank with every nominal dimension set to 1 and each dimension
// ranging from 1 to unbounded. The model then accepts any size but still checks name, type and
// rank.
inline ml::FeatureDescription flexible(const std::string& name, ml::DataType type, std::size_t rank) {
    ml::FeatureDescription feature;
    feature.name = name;
    feature.dataType = type;
    feature.shape = ml::Shape(rank, 1);
    feature.shapeRange.assign(rank, {1, std::nullopt});
    return feature;
}

// Builds an array of the given shape and type with every element set to `value`.
inline ml::MultiArray filled(const ml::Shape& shape, ml::DataType type, float value) {
    ml::MultiArray array(shape, type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

// Length of the named input's final dimension. Fake stages use it to size their outputs from what
// they received.
inline int64_t last(const ml::FeatureProvider& in, const std::string& name) { return in.multiArray(name).shape().back(); }

// The seven stage models, scripted. Each declares the element types the chain must hand it, so a tensor
// of the wrong type fails the model's own input check.
struct FakeLegacyChain {
    // Per-token durations returned by postAlbert. Their count, 3, is independent of the token
    // count.
    std::vector<float> durations{1.4f, 2.5f, 0.2f};
    // Stage raw values in the order the stages actually ran.
    std::vector<std::string> ran;
    // Stage raw values in the order the synthesizer requested them through `store()`.
    std::vector<std::string> lookedUp;
    std::unordered_map<KokoroAneStage, std::shared_ptr<const ml::Model>> models;
    // An optional hook called with the stage kind just before each stage body runs.
    std::function<void(Stage)> during;

    // Wraps `body` so that every invocation is logged to `ran` and passed to `during` first. The
    // capture of `this` ties the returned model's lifetime to this object.
    std::shared_ptr<const ml::Model> stage(Stage kind, std::vector<ml::FeatureDescription> inputs,
                                           std::function<ml::FeatureProvider(const ml::FeatureProvider&)> body) {
        ml::ModelDescription description;
        description.inputs = std::move(inputs);
        return ml::FunctionModel::make(description, [this, kind, body](const ml::FeatureProvider& in, ml::ModelState*) {
            ran.push_back(KokoroAneStage(kind).rawValue());
            if (during) during(kind);
            return body(in);
        });
    }

    FakeLegacyChain() {
        using ml::DataType;
        const auto f16 = DataType::float16, f32 = DataType::float32, i32 = DataType::int32;
        // albert takes int32 ids and mask and returns float32 `bert_dur` shaped {1, tokens, 8}.
        models[Stage::albert] = stage(Stage::albert, {flexible("input_ids", i32, 2), flexible("attention_mask", i32, 2)},
                                      [](const ml::FeatureProvider& in) {
                                          return ml::FeatureProvider{
                                              {"bert_dur", filled({1, last(in, "input_ids"), 8}, DataType::float32, 0.5f)}};
                                      });
        // postAlbert declares `bert_dur` as float16 although albert emits float32, so the chain
        // must convert it before this stage accepts it.
        models[Stage::postAlbert] =
            stage(Stage::postAlbert,
                  {flexible("bert_dur", f16, 3), flexible("input_ids", i32, 2), flexible("style_s", f16, 2),
                   flexible("speed", f16, 1), flexible("attention_mask", i32, 2)},
                  [this](const ml::FeatureProvider&) {
                      ml::MultiArray duration({1, static_cast<int64_t>(durations.size())}, DataType::float32);
                      for (std::size_t i = 0; i < durations.size(); ++i) duration.setValue(i, durations[i]);
                      return ml::FeatureProvider{{"duration", duration},
                                                 {"d", filled({1, 3, 4}, DataType::float32, 1)},
                                                 {"t_en", filled({1, 4, 3}, DataType::float32, 1)}};
                  });
        // The frame count is the sum of the received `pred_dur` values, each truncated to an
        // integer. `en` and `asr` are both `frames` wide.
        models[Stage::alignment] =
            stage(Stage::alignment, {flexible("pred_dur", i32, 2), flexible("d", f16, 3), flexible("t_en", f16, 3)},
                  [](const ml::FeatureProvider& in) {
                      int64_t frames = 0;
                      for (float v : in.multiArray("pred_dur").toFloats()) frames += static_cast<int64_t>(v);
                      return ml::FeatureProvider{{"en", filled({1, 4, frames}, DataType::float32, 1)},
                                                 {"asr", filled({1, 4, frames}, DataType::float32, 1)}};
                  });
        // F0 and N are twice the frame count wide and come out as float16.
        models[Stage::prosody] = stage(Stage::prosody, {flexible("en", f16, 3), flexible("style_s", f16, 2)},
                                       [](const ml::FeatureProvider& in) {
                                           const int64_t frames = last(in, "en");
                                           return ml::FeatureProvider{{"F0", filled({1, 2 * frames}, DataType::float16, 120)},
                                                                      {"N", filled({1, 2 * frames}, DataType::float16, 0.1f)}};
                                       });
        // noise declares its inputs as float32, so the float16 F0 from prosody must be converted
        // before this stage accepts it.
        models[Stage::noise] = stage(Stage::noise, {flexible("F0_curve", f32, 2), flexible("style_timbre", f32, 2)},
                                     [](const ml::FeatureProvider& in) {
                                         const int64_t length = last(in, "F0_curve");
                                         return ml::FeatureProvider{{"x_source_0", filled({1, 1, length}, DataType::float32, 0)},
                                                                    {"x_source_1", filled({1, 1, length}, DataType::float32, 0)}};
                                     });
        // x_pre has the same width as `asr`, so the audio length traces back to the frame count.
        models[Stage::vocoder] =
            stage(Stage::vocoder,
                  {flexible("asr", f16, 3), flexible("F0_curve", f16, 2), flexible("N_pred", f16, 2),
                   flexible("x_source_0", f16, 3), flexible("x_source_1", f16, 3), flexible("style_timbre", f16, 2)},
                  [](const ml::FeatureProvider& in) {
                      return ml::FeatureProvider{{"x_pre", filled({1, 2, last(in, "asr")}, DataType::float16, 0)}};
                  });
        // tail emits 600 samples per x_pre column. For example, 4 frames give 2400 samples of
        // 0.25.
        models[Stage::tail] = stage(Stage::tail, {flexible("x_pre", f32, 3)}, [](const ml::FeatureProvider& in) {
            return ml::FeatureProvider{{"audio", filled({1, 600 * last(in, "x_pre")}, DataType::float32, 0.25f)}};
        });
    }

    // Each lookup is logged before it is resolved, so even a request for a missing stage shows up
    // in `lookedUp`.
    KokoroAneSynthesizer::StageModels store() {
        return [this](KokoroAneStage stage) -> std::shared_ptr<const ml::Model> {
            lookedUp.push_back(stage.rawValue());
            const auto found = models.find(stage);
            return found == models.end() ? nullptr : found->second;
        };
    }
};

}  // namespace kokoro_test::legacy_chain
