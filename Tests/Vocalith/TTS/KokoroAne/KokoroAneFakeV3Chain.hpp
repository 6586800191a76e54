#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KokoroAneV3Fixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Pipeline.hpp"

namespace kokoro_test::v3_chain {

namespace ml = platform::ml;
using vocalith::KokoroAneV3NativeSource;
using vocalith::KokoroAneV3Pipeline;

// Keeps the nominal shape given but lets every dimension range from 1 to unbounded, so only names,
// types and rank constrain inputs.
inline ml::FeatureDescription flexible(const std::string& name, ml::DataType type, ml::Shape nominal) {
    ml::FeatureDescription feature;
    feature.name = name;
    feature.dataType = type;
    feature.shapeRange.assign(nominal.size(), {1, std::nullopt});
    feature.shape = std::move(nominal);
    return feature;
}

inline ml::MultiArray filled(const ml::Shape& shape, ml::DataType type, float value) {
    ml::MultiArray array(shape, type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

// Final dimension of the named input. Models size their outputs from it, so lengths flow through
// the chain.
inline int64_t lastDimension(const ml::FeatureProvider& inputs, const std::string& name) {
    return inputs.multiArray(name).shape().back();
}

// A v3 chain of scripted models with buckets 32/64 and 120/200. Each model checks its inputs against the
// contract (through its description) and the chain records what every model received.
struct FakeV3Chain {
    // The output form SourceGenerator returns: `audio`, the same samples under the name
    // `waveform`, only an `x_pre` tensor, or an empty provider.
    enum class Generator { audio, waveform, xPreOnly, nothing };
    struct Script {
        // By default each token lasts one frame, so the frame count equals the token count.
        std::function<std::vector<float>(int64_t tokens)> durations = [](int64_t n) {
            return std::vector<float>(static_cast<std::size_t>(n), 1.0f);
        };
        // When nonzero, Albert returns a flat {1, n*768 - bertShortBy} tensor instead of {1, n,
        // 768}.
        int64_t bertShortBy = 0;
        // F0 columns per frame. The default of 2 matches the width of N.
        int64_t f0PerFrame = 2;
        Generator generator = Generator::audio;
        // Switches SourceGenerator's declared inputs from the features/style form to the
        // x_pre/ref_s/mask form.
        bool refS = false;
        // Unset means no weights inputs are declared. True declares them as {1, 1, 20} and false
        // as {1, 20, 1}.
        std::optional<bool> weightsChannelsFirst;
        // Samples removed from the audio length computed in `audioOf`.
        int64_t audioShortBy = 0;
        // When set, the audio sample at index 3 is replaced by NaN.
        bool audioNaN = false;
        bool alignmentWithoutAsr = false;
        // Called at the start of each PostAlbert run, before durations are computed.
        std::function<void()> duringPostAlbert;
    };

    Script script;
    // Guards `seen` and `order`, because `record` can be reached from any thread that runs a
    // model.
    std::mutex mutex;
    // Holds only the most recent inputs for each key. `order` keeps every call, including repeats.
    std::map<std::string, ml::FeatureProvider> seen;
    std::vector<std::string> order;

    void record(const std::string& key, const ml::FeatureProvider& inputs) {
        std::lock_guard lock(mutex);
        seen[key] = inputs;
        order.push_back(key);
    }

    std::shared_ptr<const ml::Model> model(const std::string& key, std::vector<ml::FeatureDescription> inputs,
                                           std::function<ml::FeatureProvider(const ml::FeatureProvider&)> body) {
        ml::ModelDescription description;
        description.inputs = std::move(inputs);
        return ml::FunctionModel::make(description, [this, key, body](const ml::FeatureProvider& in, ml::ModelState*) {
            record(key, in);
            return body(in);
        });
    }

    // Audio length is 600 samples per frame minus `audioShortBy`. For example, 3 frames with a
    // shortfall of 5 give 1795 samples of 0.25.
    ml::FeatureProvider audioOf(int64_t frames) const {
        ml::MultiArray audio = filled({1, 600 * frames - script.audioShortBy}, ml::DataType::float32, 0.25f);
        if (script.audioNaN) audio.setValue(3, NAN);
        return {{"audio", audio}};
    }

    KokoroAneV3Pipeline::Models models() {
        using ml::DataType;
        const auto f16 = DataType::float16, f32 = DataType::float32, i32 = DataType::int32;
        KokoroAneV3Pipeline::Models m;
        // One body serves all three Albert keys, so a test tells them apart only through `seen`
        // and `order`.
        const auto albert = [&](const std::string& key) {
            return model(key, {flexible("input_ids", i32, {1, 2}), flexible("attention_mask", i32, {1, 2})},
                         [this](const ml::FeatureProvider& in) {
                             const int64_t n = lastDimension(in, "input_ids");
                             // With bertShortBy = 10 and 4 tokens the output is {1, 3062}, which
                             // no longer has the {1, n, 768} layout.
                             const ml::Shape shape = script.bertShortBy ? ml::Shape{1, n * 768 - script.bertShortBy}
                                                                        : ml::Shape{1, n, 768};
                             return ml::FeatureProvider{{"bert_dur", filled(shape, DataType::float32, 0.5f)}};
                         });
        };
        m["Albert"] = albert("Albert");
        m["Albert_32"] = albert("Albert_32");
        m["Albert_64"] = albert("Albert_64");
        // Durations come from the script, sized by the number of input ids. `d` and `t_en` have
        // fixed shapes regardless of the input.
        m["PostAlbert"] = model("PostAlbert",
                                {flexible("bert_dur", f16, {1, 2, 768}), flexible("input_ids", i32, {1, 2}),
                                 flexible("attention_mask", i32, {1, 2}), flexible("style_s", f16, {1, 128}),
                                 flexible("speed", f16, {1})},
                                [this](const ml::FeatureProvider& in) {
                                    if (script.duringPostAlbert) script.duringPostAlbert();
                                    const auto durations = script.durations(lastDimension(in, "input_ids"));
                                    ml::MultiArray duration({1, static_cast<int64_t>(durations.size())}, DataType::float32);
                                    for (std::size_t i = 0; i < durations.size(); ++i) duration.setValue(i, durations[i]);
                                    return ml::FeatureProvider{{"duration", duration},
                                                               {"d", filled({1, 4, 3}, DataType::float32, 1)},
                                                               {"t_en", filled({1, 4, 3}, DataType::float32, 1)}};
                                });
        // The frame count is the sum of the received `pred_dur` values, each truncated. `asr` is
        // omitted when `alignmentWithoutAsr` is set.
        m["Alignment"] = model("Alignment",
                               {flexible("pred_dur", i32, {1, 2}), flexible("d", f16, {1, 4, 3}),
                                flexible("t_en", f16, {1, 4, 3})},
                               [this](const ml::FeatureProvider& in) {
                                   int64_t frames = 0;
                                   for (float v : in.multiArray("pred_dur").toFloats()) frames += static_cast<int64_t>(v);
                                   ml::FeatureProvider::Dictionary out{{"en", filled({1, 4, frames}, DataType::float16, 1)}};
                                   if (!script.alignmentWithoutAsr) out["asr"] = filled({1, 4, frames}, DataType::float16, 1);
                                   return ml::FeatureProvider(out);
                               });
        // Prosody declares "en" as float32 so the pipeline must convert its half-precision copy.
        m["Prosody"] = model("Prosody", {flexible("en", f32, {1, 4, 2}), flexible("style_s", f16, {1, 128})},
                             [this](const ml::FeatureProvider& in) {
                                 // F0 rises 100, 101, 102, and so on, so tests can tell which
                                 // columns were kept or cropped.
                                 const int64_t frames = lastDimension(in, "en");
                                 ml::MultiArray f0({1, script.f0PerFrame * frames}, DataType::float32);
                                 for (int64_t i = 0; i < f0.count(); ++i) f0.setValue(i, 100.0 + i);
                                 return ml::FeatureProvider{{"F0", f0}, {"N", filled({1, 2 * frames}, DataType::float32, 0.1f)}};
                             });
        // Noise takes float32 F0 and style, and its sources have the same length as F0_curve.
        m["Noise"] = model("Noise", {flexible("F0_curve", f32, {1, 2}), flexible("style_timbre", f32, {1, 128})},
                           [](const ml::FeatureProvider& in) {
                               const int64_t length = lastDimension(in, "F0_curve");
                               return ml::FeatureProvider{{"x_source_0", filled({1, 1, length}, DataType::float32, 0)},
                                                          {"x_source_1", filled({1, 1, length}, DataType::float32, 0)}};
                           });
        // The Vocoder outputs float16 x_pre with 4 channels and as many columns as `asr`.
        m["Vocoder"] = model("Vocoder",
                             {flexible("asr", f16, {1, 4, 2}), flexible("F0_curve", f16, {1, 2}),
                              flexible("N_pred", f16, {1, 2}), flexible("style_timbre", f16, {1, 128}),
                              flexible("x_source_0", f16, {1, 1, 2}), flexible("x_source_1", f16, {1, 1, 2})},
                             [](const ml::FeatureProvider& in) {
                                 return ml::FeatureProvider{
                                     {"x_pre", filled({1, 4, lastDimension(in, "asr")}, DataType::float16, 0)}};
                             });
        // In xPreOnly mode SourceGenerator emits x_pre 2*frames wide, so dividing by 2 maps it
        // back to the frame count before the audio is sized.
        m["Tail"] = model("Tail", {flexible("x_pre", f32, {1, 4, 2})}, [this](const ml::FeatureProvider& in) {
            return audioOf(lastDimension(in, "x_pre") / (script.generator == Generator::xPreOnly ? 2 : 1));
        });
        // One decoder per bucket. Their outputs are identical, so only the key recorded in `order`
        // shows which bucket was chosen. `features` is twice the mask length wide.
        for (const int c : {120, 200}) {
            const std::string key = "Decoder_" + std::to_string(c);
            m[key] = model(key,
                           {flexible("asr", f16, {1, 4, 2}), flexible("F0_curve", f16, {1, 2}), flexible("N_pred", f16, {1, 2}),
                            flexible("style_timbre", f16, {1, 128}), flexible("mask", f16, {1, 1, 2})},
                           [](const ml::FeatureProvider& in) {
                               return ml::FeatureProvider{
                                   {"features", filled({1, 8, 2 * lastDimension(in, "mask")}, DataType::float16, 0.5f)}};
                           });
        }
        // The declared input set depends on `refS` and `weightsChannelsFirst`, which are read when
        // the models are built, so a Script change after `models()` has run does not alter these
        // declarations.
        std::vector<ml::FeatureDescription> generatorInputs;
        if (script.refS) {
            generatorInputs = {flexible("x_pre", f16, {1, 8, 2}), flexible("har", f32, {1, 22, 2}),
                               flexible("ref_s", f32, {1, 256}), flexible("mask", f32, {1, 1, 2}),
                               flexible("mask_x10", f32, {1, 1, 2}), flexible("mask_x60", f32, {1, 1, 2})};
        } else {
            generatorInputs = {flexible("features", f16, {1, 8, 2}), flexible("har", f32, {1, 22, 2}),
                               flexible("style_timbre", f16, {1, 128})};
        }
        if (script.weightsChannelsFirst) {
            const ml::Shape nominal = *script.weightsChannelsFirst ? ml::Shape{1, 1, 20} : ml::Shape{1, 20, 1};
            generatorInputs.push_back(flexible("weights_x10", f16, nominal));
            generatorInputs.push_back(flexible("weights_x60", f16, nominal));
        }
        // Frames are recovered from `har` as (width - 1) / 120. For example, a width of 241 gives
        // 2 frames and 1200 audio samples.
        m["SourceGenerator"] = model("SourceGenerator", generatorInputs, [this](const ml::FeatureProvider& in) {
            const int64_t frames = (lastDimension(in, "har") - 1) / 120;
            switch (script.generator) {
                case Generator::audio: return audioOf(frames);
                case Generator::waveform: return ml::FeatureProvider{{"waveform", audioOf(frames).multiArray("audio")}};
                case Generator::xPreOnly:
                    return ml::FeatureProvider{{"x_pre", filled({1, 4, 2 * frames}, ml::DataType::float16, 0)}};
                // `nothing` falls through to an empty provider, leaving the pipeline with no
                // recognised output.
                case Generator::nothing: break;
            }
            return ml::FeatureProvider{};
        });
        return m;
    }

    // The buckets are passed in descending order, 64/32 for Albert and 200/120 for the decoders.
    // Each call builds a fresh set of models from the current script.
    KokoroAneV3Pipeline pipeline() {
        return KokoroAneV3Pipeline(models(), {64, 32}, {200, 120}, KokoroAneV3NativeSource(kokoro_test::dftParameters()));
    }
};

}  // namespace kokoro_test::v3_chain
