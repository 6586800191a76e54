/*
 * Drives Supertonic3Synthesizer over fake models and records the inputs each stage receives:
 * duration predictor, text encoder, vector estimator passes and vocoder. The fixture writes a
 * repository for the chosen estimator variant, loads a store over it, and builds a synthesizer
 * with an identity Unicode table and fixed noise, so every tensor value can be predicted. The
 * tests check tensor shapes and padding, the step loop, bucket padding and cropping, and the speed
 * and duration limits. They also check that wrong inputs or wrong model outputs fail with the
 * error kind and message of their stage, or pass through when they can be read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Supertonic3Fakes.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

using namespace supertonic3test;
using Q = Supertonic3Quantization::Kind;
using VE = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;

class Supertonic3SynthesizerTest : public FakeModelFixture {
protected:
    // The store is loaded here, so each test starts with the fixed models in place; fixedNoise
    // makes every sampled latent value fixedNoiseValue.
    Supertonic3Synthesizer synthesizer(VE variant) {
        writeRepository(temp.path(), variant.downloadVariant());
        auto store = std::make_shared<Supertonic3ModelStore>(temp.path(), ml::ComputeUnits::all, variant, fakes.loader());
        store->loadIfNeeded();
        return Supertonic3Synthesizer(AppLogger("Supertonic3Synthesizer"), store, Supertonic3UnicodeProcessor(identityTable()),
                                      fixedNoise());
    }
};

TEST_F(Supertonic3SynthesizerTest, RunsTheChainAndCutsToThePredictedDuration) {
    const auto synth = synthesizer(VE::fp16Dynamic());
    // Arguments are text, language, style, step count and speed; with nothing set in
    // durationSeconds, the result below shows a predicted duration of 1 s.
    const auto result = synth.infer("Hi", "en", style(), 3, 1.0f);

    ASSERT_EQ(fakes.durationInputs.size(), 1u);
    const auto& duration = fakes.durationInputs[0];
    // The text is wrapped as <en>Hi.</en>, twelve characters, and padded to 128 ids; the mask is 1
    // up to index 11 and 0 after it.
    EXPECT_EQ(duration.multiArray("text_ids").shape(), (ml::Shape{1, 128}));
    EXPECT_EQ(duration.multiArray("text_ids").value(0), double(U'<'));
    EXPECT_EQ(duration.multiArray("text_mask").shape(), (ml::Shape{1, 1, 128}));
    EXPECT_EQ(duration.multiArray("text_mask").value(11), 1.0);  // <en>Hi.</en>
    EXPECT_EQ(duration.multiArray("text_mask").value(12), 0.0);
    // Style tensors keep their own shapes: [1, 8, 16] for the duration predictor and [1, 50, 256]
    // for the encoder.
    EXPECT_EQ(duration.multiArray("style_dp").shape(), (ml::Shape{1, 8, 16}));
    EXPECT_EQ(fakes.encoderInputs[0].multiArray("style_ttl").shape(), (ml::Shape{1, 50, 256}));

    // Three passes: the step counts up, the total stays, each pass feeds the previous output.
    ASSERT_EQ(fakes.estimatorInputs.size(), 3u);
    for (int step = 0; step < 3; ++step) {
        const auto& in = fakes.estimatorInputs[size_t(step)];
        EXPECT_EQ(in.multiArray("current_step").value(0), step);
        EXPECT_EQ(in.multiArray("total_step").value(0), 3);
        // 144 channels by 15 frames: 1 s of 44100 samples over 3072-sample frames is 14.4, rounded
        // up to 15.
        EXPECT_EQ(in.multiArray("noisy_latent").shape(), (ml::Shape{1, 144, 15}));
        // The fake estimator adds 1 to its input, so pass k sees the noise plus k, and the vocoder
        // then sees the noise plus 3.
        EXPECT_FLOAT_EQ(float(in.multiArray("noisy_latent").value(0)), fixedNoiseValue + float(step));
        EXPECT_EQ(in.multiArray("latent_mask").shape(), (ml::Shape{1, 1, 15}));
    }
    ASSERT_EQ(fakes.vocoderInputs.size(), 1u);
    EXPECT_FLOAT_EQ(float(fakes.vocoderInputs[0].multiArray("latent").value(0)), fixedNoiseValue + 3);

    // 15 frames of 3072 samples, cut to 1 s.
    EXPECT_EQ(result.samples.size(), 44100u);
    EXPECT_FLOAT_EQ(result.duration, 1.0f);
    EXPECT_FLOAT_EQ(result.samples.back(), fixedNoiseValue + 3);
}

TEST_F(Supertonic3SynthesizerTest, PadsToTheBucketAndCropsBeforeTheVocoder) {
    const auto synth = synthesizer(VE::aneBucketed(Q::int4));
    // 612,990 / 3072 = 199.5, so 200 frames, padded up to the 256 bucket.
    fakes.durationSeconds = {13.9f};  // 612,990 samples: 200 frames
    synth.infer("Hi", "en", style(), 1, 1.0f);

    const ml::MultiArray latent = fakes.estimatorInputs.at(0).multiArray("noisy_latent");
    ASSERT_EQ(latent.shape(), (ml::Shape{1, 144, 256}));
    const ml::MultiArray mask = fakes.estimatorInputs[0].multiArray("latent_mask");
    ASSERT_EQ(mask.shape(), (ml::Shape{1, 1, 256}));
    for (int64_t c : {int64_t(0), int64_t(77), int64_t(143)}) {
        for (int64_t k = 0; k < 256; ++k) {
            // In every channel checked, the 200 real frames hold noise and the 56 pad frames hold
            // zeros, and the mask matches.
            ASSERT_EQ(latent.value(c * 256 + k), k < 200 ? double(fixedNoiseValue) : 0.0) << c << " " << k;
            ASSERT_EQ(mask.value(k), k < 200 ? 1.0 : 0.0);
        }
    }
    const ml::MultiArray vocoded = fakes.vocoderInputs.at(0).multiArray("latent");
    // Before the vocoder the latent is cut back to 200 frames, so padding never reaches the audio.
    ASSERT_EQ(vocoded.shape(), (ml::Shape{1, 144, 200}));
    // The estimator added 1 everywhere, padding included; the crop keeps only the real frames.
    EXPECT_FLOAT_EQ(float(vocoded.value(143 * 200 + 199)), fixedNoiseValue + 1);

    fakes.estimatorInputs.clear();
    // With zero steps the estimator is skipped and the vocoder receives the raw noise;
    // durationSeconds still holds 13.9 from above.
    synth.infer("Hi", "en", style(), 0, 1.0f);
    EXPECT_TRUE(fakes.estimatorInputs.empty());
    EXPECT_FLOAT_EQ(float(fakes.vocoderInputs.back().multiArray("latent").value(0)), fixedNoiseValue);
}

// Duration is the prediction divided by speed, with speed held at no less than 0.05 and duration
// at no less than 0.05 s. So 1 / 0.05 gives 20 s, and speeds of 0 or below give the same 20 s.
// Both 0.01 s and NaN become 0.05 s, which is 2205 samples at 44100 Hz.
TEST_F(Supertonic3SynthesizerTest, SpeedAndDurationFloor) {
    const auto synth = synthesizer(VE::fp16Dynamic());
    struct Case {
        float predicted, speed, duration;
        size_t samples;
    };
    const Case cases[] = {
        {1.05f, 1.05f, 1.0f, 44100},    {1.0f, 0.0f, 20.0f, 882000},   {1.0f, -3.0f, 20.0f, 882000},
        {1.0f, 0.05f, 20.0f, 882000},   {0.01f, 1.0f, 0.05f, 2205},    {NAN, 1.0f, 0.05f, 2205},
    };
    for (const Case& c : cases) {
        fakes.durationSeconds = {c.predicted};
        const auto result = synth.infer("Hi", "en", style(), 1, c.speed);
        EXPECT_NEAR(result.duration, c.duration, 1e-5) << c.predicted << " / " << c.speed;
        EXPECT_NEAR(double(result.samples.size()), double(c.samples), 1.0) << c.predicted << " / " << c.speed;
    }
    // A vocoder that gives less than the duration is returned whole.
    fakes.durationSeconds = {1.0f};
    // At 1000 samples per frame the 15 frames give 15000 samples, short of 44100, and nothing is
    // padded to reach the duration.
    fakes.samplesPerFrame = 1000;
    EXPECT_EQ(synth.infer("Hi", "en", style(), 1, 1.0f).samples.size(), 15000u);
}

TEST_F(Supertonic3SynthesizerTest, Failures) {
    const auto synth = synthesizer(VE::fp16Dynamic());
    // A style whose first dim is not 1 still makes a [1, 50, 256] tensor when its values fill that.
    Supertonic3VoiceStyle wide = style();
    wide.ttlDims = {2, 50, 256};
    EXPECT_NO_THROW(synth.infer("Hi", "en", wide, 1, 1.0f));
    // The values now hold 25600 floats, more than [1, 50, 256] takes, so the shape is refused.
    wide.ttlValues.resize(2 * 50 * 256);
    auto [kind, text] = failure([&] { synth.infer("Hi", "en", wide, 1, 1.0f); });
    EXPECT_EQ(kind, Kind::invalidTensorShape);
    EXPECT_EQ(text.rfind("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=25600 (", 0), 0u) << text;

    // Each input fault maps to its own kind: an unknown language, a negative step count, or a
    // duration that is not finite.
    EXPECT_EQ(failure([&] { synth.infer("Hi", "xx", style(), 1, 1.0f); }).first, Kind::unsupportedLanguage);
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", style(), -1, 1.0f); }).first, Kind::inferenceFailed);
    fakes.durationSeconds = {INFINITY};
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", style(), 1, 1.0f); }).first, Kind::inferenceFailed);
    // An empty duration list leaves the fake predictor's output empty, and the error names that
    // output.
    fakes.durationSeconds = {};
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", style(), 1, 1.0f); }).second,
              "Supertonic3 duration_predictor inference failed: empty 'duration' output");

    // A cleanup between chunks: the next model access finds nothing.
    fakes.durationSeconds = {1.0f};
    synth.store()->unload();
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", style(), 1, 1.0f); }).first, Kind::notInitialized);
}

TEST_F(Supertonic3SynthesizerTest, MissingOutputsAndModelErrorsNameTheirStage) {
    // The fake duration predictor leaves out its output entirely, which is reported as missing
    // rather than empty.
    fakes.durationWithoutOutput = true;
    const auto synth = synthesizer(VE::fp16Dynamic());
    EXPECT_EQ(failure([&] { synth.infer("Hi", "en", style(), 1, 1.0f); }).second,
              "Supertonic3 duration_predictor inference failed: missing 'duration' output");
    // A model that refuses its inputs.
    fakes.durationWithoutOutput = false;
    // Reuses the repository written by synthesizer() above; only the vocoder is swapped for a
    // model that declares a rank-2 latent input and returns no features.
    auto store = std::make_shared<Supertonic3ModelStore>(temp.path(), ml::ComputeUnits::all, VE::fp16Dynamic(),
                                                         [&](const fs::path& bundle, const ml::ModelConfiguration& c) {
                                                             if (bundle.filename() != "Vocoder.mlmodelc") return fakes.loader()(bundle, c);
                                                             ml::ModelDescription d;
                                                             d.inputs = {anyShape("latent", 2)};
                                                             return std::shared_ptr<ml::Model>(ml::FunctionModel::make(
                                                                 d, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider(); }));
                                                         });
    store->loadIfNeeded();
    const Supertonic3Synthesizer broken(AppLogger("Supertonic3Synthesizer"), store, Supertonic3UnicodeProcessor(identityTable()));
    const std::string text = failure([&] { broken.infer("Hi", "en", style(), 1, 1.0f); }).second;
    // Whatever goes wrong inside the vocoder, the message carries the vocoder stage prefix.
    EXPECT_EQ(text.rfind("Supertonic3 vocoder inference failed: ", 0), 0u) << text;
}

// Outputs a model should not give: each is refused with the stage's error or carried through without
// reading past what the output holds.
TEST_F(Supertonic3SynthesizerTest, OutputsOfTheWrongSizeOrTypeAreCheckedBeforeUse) {
    // fp16 dynamic needs no downloaded variant, so the repository is written without one.
    writeRepository(temp.path(), std::nullopt);
    struct Case {
        const char* name;
        std::string model;  // the scripted model's file stem
        ml::FeatureDescription output;
        std::function<ml::MultiArray(const ml::FeatureProvider&)> answer;
        std::string error;  // start of the message; empty: the synthesis succeeds
    };
    auto filled = [](ml::Shape shape, ml::DataType type, double value) {
        ml::MultiArray array(shape, type);
        for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, value);
        return array;
    };
    // Answers with an array shaped like the incoming noisy latent, widened by extra frames, so its
    // size follows whatever latent the synthesizer sends.
    auto latentLike = [&](int64_t extra, ml::DataType type, double value) {
        return [=](const ml::FeatureProvider& in) {
            const ml::Shape shape = in.multiArray("noisy_latent").shape();
            return filled({shape[0], shape[1], shape[2] + extra}, type, value);
        };
    };
    // One frame too many gives 144 × 16 = 2304 values and is refused against [1, 144, 15]. A
    // float16 or NaN latent, a flat latent of 144 × 15 = 2160 values, an int32 or minus-infinity
    // duration, an empty wav and a float64 wav all pass. An empty duration and a day-long one are
    // refused.
    const Case cases[] = {
        {"latent one frame long", "VectorEstimator", anyShape("denoised_latent", 3), latentLike(1, ml::DataType::float32, 0),
         "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 15], got count=2304"},
        {"latent in halves", "VectorEstimator", anyShape("denoised_latent", 3, ml::DataType::float16),
         latentLike(0, ml::DataType::float16, 0.5), ""},
        {"latent of NaN", "VectorEstimator", anyShape("denoised_latent", 3), latentLike(0, ml::DataType::float32, NAN), ""},
        {"flat latent", "VectorEstimator", anyShape("denoised_latent", 1),
         [&](const ml::FeatureProvider&) { return filled({2160}, ml::DataType::float32, 0); }, ""},
        {"duration in int32", "DurationPredictor", anyShape("duration", 2, ml::DataType::int32),
         [&](const ml::FeatureProvider&) { return filled({1, 1}, ml::DataType::int32, 1); }, ""},
        {"no duration", "DurationPredictor", anyShape("duration", 1),
         [&](const ml::FeatureProvider&) { return filled({0}, ml::DataType::float32, 0); },
         "Supertonic3 duration_predictor inference failed: empty 'duration' output"},
        {"endless duration", "DurationPredictor", anyShape("duration", 1),
         [&](const ml::FeatureProvider&) { return filled({1}, ml::DataType::float32, -INFINITY); }, ""},
        {"duration of a day", "DurationPredictor", anyShape("duration", 1),
         [&](const ml::FeatureProvider&) { return filled({1}, ml::DataType::float32, 86400); },
         "Supertonic3 duration_predictor inference failed: duration 86400"},
        {"empty wav", "Vocoder", anyShape("wav", 1), [&](const ml::FeatureProvider&) { return filled({0}, ml::DataType::float32, 0); }, ""},
        {"wav in doubles", "Vocoder", anyShape("wav", 2, ml::DataType::float64),
         [&](const ml::FeatureProvider&) { return filled({1, 50000}, ml::DataType::float64, 0.25); }, ""},
    };
    for (const Case& c : cases) {
        // For the scripted stem, the usual fake is loaded first so its input description is kept;
        // its outputs are then replaced and every prediction answers with c.answer. Other models
        // load unchanged.
        auto loader = [&](const fs::path& bundle, const ml::ModelConfiguration& configuration) -> std::shared_ptr<ml::Model> {
            const std::string stem = bundle.stem().string();
            if (stem != c.model) return fakes.loader()(bundle, configuration);
            const std::shared_ptr<ml::Model> real = fakes.loader()(bundle, configuration);
            ml::ModelDescription description = real->description();
            description.outputs = {c.output};
            return ml::FunctionModel::make(description, [&](const ml::FeatureProvider& in, ml::ModelState*) {
                return ml::FeatureProvider{{c.output.name, c.answer(in)}};
            });
        };
        auto store = std::make_shared<Supertonic3ModelStore>(temp.path(), ml::ComputeUnits::all, VE::fp16Dynamic(), loader);
        store->loadIfNeeded();
        const Supertonic3Synthesizer synth(AppLogger("Supertonic3Synthesizer"), store,
                                           Supertonic3UnicodeProcessor(identityTable()), fixedNoise());
        // Two steps, so a scripted estimator's output is fed back into it for the second pass.
        const std::string text = failure([&] { synth.infer("Hi", "en", style(), 2, 1.0f); }).second;
        // failure yields "no error" when the body throws nothing, so a succeeding case compares
        // against that text.
        if (c.error.empty()) EXPECT_EQ(text, "no error") << c.name;
        else EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.name << ": " << text;
    }
}

}  // namespace
}  // namespace vocalith
