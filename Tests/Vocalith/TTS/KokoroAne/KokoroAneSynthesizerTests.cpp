#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesizer.hpp"

using namespace vocalith;
namespace ml = platform::ml;
using Stage = KokoroAneStage::Kind;

namespace {

ml::FeatureDescription flexible(const std::string& name, ml::DataType type, std::size_t rank) {
    ml::FeatureDescription feature;
    feature.name = name;
    feature.dataType = type;
    feature.shape = ml::Shape(rank, 1);
    feature.shapeRange.assign(rank, {1, std::nullopt});
    return feature;
}

ml::MultiArray filled(const ml::Shape& shape, ml::DataType type, float value) {
    ml::MultiArray array(shape, type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
    return array;
}

int64_t last(const ml::FeatureProvider& in, const std::string& name) { return in.multiArray(name).shape().back(); }

// The seven stage models, scripted. Each declares the element types the chain must hand it, so a tensor
// of the wrong type fails the model's own input check.
struct FakeLegacyChain {
    std::vector<float> durations{1.4f, 2.5f, 0.2f};
    std::vector<std::string> ran;
    std::vector<std::string> lookedUp;
    std::unordered_map<KokoroAneStage, std::shared_ptr<const ml::Model>> models;
    std::function<void(Stage)> during;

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
        models[Stage::albert] = stage(Stage::albert, {flexible("input_ids", i32, 2), flexible("attention_mask", i32, 2)},
                                      [](const ml::FeatureProvider& in) {
                                          return ml::FeatureProvider{
                                              {"bert_dur", filled({1, last(in, "input_ids"), 8}, DataType::float32, 0.5f)}};
                                      });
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
        models[Stage::alignment] =
            stage(Stage::alignment, {flexible("pred_dur", i32, 2), flexible("d", f16, 3), flexible("t_en", f16, 3)},
                  [](const ml::FeatureProvider& in) {
                      int64_t frames = 0;
                      for (float v : in.multiArray("pred_dur").toFloats()) frames += static_cast<int64_t>(v);
                      return ml::FeatureProvider{{"en", filled({1, 4, frames}, DataType::float32, 1)},
                                                 {"asr", filled({1, 4, frames}, DataType::float32, 1)}};
                  });
        models[Stage::prosody] = stage(Stage::prosody, {flexible("en", f16, 3), flexible("style_s", f16, 2)},
                                       [](const ml::FeatureProvider& in) {
                                           const int64_t frames = last(in, "en");
                                           return ml::FeatureProvider{{"F0", filled({1, 2 * frames}, DataType::float16, 120)},
                                                                      {"N", filled({1, 2 * frames}, DataType::float16, 0.1f)}};
                                       });
        models[Stage::noise] = stage(Stage::noise, {flexible("F0_curve", f32, 2), flexible("style_timbre", f32, 2)},
                                     [](const ml::FeatureProvider& in) {
                                         const int64_t length = last(in, "F0_curve");
                                         return ml::FeatureProvider{{"x_source_0", filled({1, 1, length}, DataType::float32, 0)},
                                                                    {"x_source_1", filled({1, 1, length}, DataType::float32, 0)}};
                                     });
        models[Stage::vocoder] =
            stage(Stage::vocoder,
                  {flexible("asr", f16, 3), flexible("F0_curve", f16, 2), flexible("N_pred", f16, 2),
                   flexible("x_source_0", f16, 3), flexible("x_source_1", f16, 3), flexible("style_timbre", f16, 2)},
                  [](const ml::FeatureProvider& in) {
                      return ml::FeatureProvider{{"x_pre", filled({1, 2, last(in, "asr")}, DataType::float16, 0)}};
                  });
        models[Stage::tail] = stage(Stage::tail, {flexible("x_pre", f32, 3)}, [](const ml::FeatureProvider& in) {
            return ml::FeatureProvider{{"audio", filled({1, 600 * last(in, "x_pre")}, DataType::float32, 0.25f)}};
        });
    }

    KokoroAneSynthesizer::StageModels store() {
        return [this](KokoroAneStage stage) -> std::shared_ptr<const ml::Model> {
            lookedUp.push_back(stage.rawValue());
            const auto found = models.find(stage);
            return found == models.end() ? nullptr : found->second;
        };
    }
};

const std::vector<int32_t> ids{3, 14, 15};
const std::vector<float> half128(128, 0.25f);

template <class F>
std::string kokoroFailure(F&& body) {
    try {
        body();
    } catch (const KokoroAneError& error) {
        return error.errorDescription();
    }
    return "no error";
}

}  // namespace

TEST(KokoroAneSynthesizerTest, RunsTheSevenStagesIntoAResult) {
    FakeLegacyChain chain;
    const auto result = KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store());
    EXPECT_EQ(chain.ran, (std::vector<std::string>{"albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail"}));
    EXPECT_EQ(result.predictedDurations, (std::vector<int32_t>{1, 3, 1}));
    EXPECT_EQ(result.acousticFrames, 5);
    EXPECT_EQ(result.samples.size(), 3000u);
    EXPECT_EQ(result.samples.front(), 0.25f);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 3);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.phonemes, "");
    EXPECT_EQ(result.timings.nativeSource + result.timings.decoder + result.timings.generator, 0.0);
    EXPECT_GE(result.timings.tail, 0.0);
}

TEST(KokoroAneSynthesizerTest, RefusesBadStylesAndEmptyChunksBeforeAnyModel) {
    FakeLegacyChain chain;
    const std::vector<float> short127(127, 0.0f);
    EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, short127, short127, 1.0f, chain.store()); }),
              "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    EXPECT_EQ(kokoroFailure([&] {
                  KokoroAneSynthesizer::synthesize(ids, half128, std::vector<float>(129), 1.0f, chain.store());
              }),
              "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    // A chunk none of whose phonemes the vocabulary knows must not reach the models as empty tensors.
    EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize({}, half128, half128, 1.0f, chain.store()); }),
              "KokoroAne input processing failed: no phoneme of the chunk is in the vocabulary");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store(), stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(chain.lookedUp.empty());
}

TEST(KokoroAneSynthesizerTest, DurationRule) {
    EXPECT_EQ(kokoroFailure([] { KokoroAneSynthesizer::predictedDurations(std::vector<float>{0.4f, 2.5f, 2600.0f, -3.0f}); }),
              "KokoroAne PostAlbert produced T_a=2005 frames > MAX_FRAMES=2000. Chunk the input.");
    // Huge finite values are clamped before they become integers.
    EXPECT_EQ(kokoroFailure([] { KokoroAneSynthesizer::predictedDurations(std::vector<float>{1e30f, -1e30f}); }),
              "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
    EXPECT_EQ(KokoroAneSynthesizer::predictedDurations(std::vector<float>{1998.0f, 0.2f, 1.0f}),
              (std::vector<int32_t>{1998, 1, 1}));

    FakeLegacyChain chain;
    chain.durations = {1.0f, NAN, 2600.0f};
    EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
              "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime mis-executed the "
              "model on this OS (seen on iOS 27 betas, see Vocalith issue #738).");
    // A duration model that predicts nothing would send empty tensors on.
    chain.durations = {};
    EXPECT_NE(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
              "no error");
    EXPECT_EQ(chain.ran.back(), "postAlbert");
}

TEST(KokoroAneSynthesizerTest, StageFailuresNameTheStage) {
    {
        FakeLegacyChain chain;
        chain.models.erase(Stage::tail);
        EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne model 'KokoroTail_v2.mlmodelc' not loaded. Call initialize() first.");
        EXPECT_EQ(chain.ran.size(), 6u);
    }
    {
        FakeLegacyChain chain;
        chain.during = [](Stage stage) {
            if (stage == Stage::prosody) throw std::runtime_error("engine fault");
        };
        EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne stage 'prosody' failed: engine fault");
    }
    {
        FakeLegacyChain chain;
        chain.models[Stage::alignment] = chain.stage(Stage::alignment, {}, [](const ml::FeatureProvider&) {
            return ml::FeatureProvider{{"en", filled({1, 4, 5}, ml::DataType::float32, 1)}};
        });
        EXPECT_EQ(kokoroFailure([&] { KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store()); }),
                  "KokoroAne stage 'alignment' returned unexpected shape (expected MLMultiArray for 'asr', got nil).");
    }
    {
        // Cancellation during a stage stops the chain at the next check, unwrapped.
        FakeLegacyChain chain;
        std::stop_source stop;
        chain.during = [&](Stage stage) {
            if (stage == Stage::alignment) stop.request_stop();
        };
        EXPECT_THROW(KokoroAneSynthesizer::synthesize(ids, half128, half128, 1.0f, chain.store(), stop.get_token()),
                     CancellationError);
        EXPECT_EQ(chain.ran.back(), "alignment");
    }
}
