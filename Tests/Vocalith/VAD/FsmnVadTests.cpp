/*
 * Tests for the FSMN voice activity detector. Samples are cut into overlapping windows, and the
 * preprocessor turns each window into 400-wide feature frames of 160 samples. The scorer takes
 * those frames padded to one of its enumerated lengths and returns a silence and a speech
 * probability per frame. decide turns the silence column into segments in milliseconds, at 10 ms a
 * frame. The tests cover that decision, detection across windows with small function models,
 * models that break the contract, and loading compiled or packaged models from the data folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/VAD/FsmnVadManager.hpp"
#include "Vocalith/VAD/VadTestModels.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Shared by the test and the model closures. It records each preprocessor window's sample count
// and each scorer call's frame count.
struct FsmnCalls {
    std::vector<int64_t> windowLengths;
    std::vector<int64_t> scorerFrames;
};

// Describes a float32 feature with per-dimension ranges; an upper bound of nullopt leaves that
// dimension unbounded.
ml::FeatureDescription open(const char* name, ml::Shape shape, std::vector<ml::FeatureDescription::DimensionRange> range) {
    return {name, ml::DataType::float32, std::move(shape), {}, std::move(range)};
}

// Tiny models with the detector's contract: a frame's first feature is the mean magnitude of its 160 samples
// (back in the -1...1 scale), and the scorer calls a frame silent (0.9) unless that feature reaches 0.5.
// `framesFor` gives the frame count for a window of n samples.
// `outputType` is the element type in which the models hand back features and scores.
FsmnVadModels tinyModels(std::shared_ptr<FsmnCalls> calls,
                         std::function<int64_t(int64_t)> framesFor = [](int64_t n) { return n / 160; },
                         bool withScores = true, ml::DataType outputType = ml::DataType::float32) {
    ml::ModelDescription pre;
    pre.inputs = {open("waveform", {1, 160}, {{1, 1}, {1, std::nullopt}})};
    pre.outputs = {open("features", {1, 1, 400}, {{1, 1}, {0, std::nullopt}, {400, 400}})};
    ml::ModelDescription scorer;
    // The scorer accepts only four frame lengths, 512, 1024, 2048 and 3072, so the manager must
    // pad each window's frames up to one of them.
    scorer.inputs = {{"feats", ml::DataType::float32, {1, 512, 400}, {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}}, {}}};
    scorer.outputs = {open(withScores ? "scores" : "logits", {1, 512, 2}, {{1, 1}, {1, std::nullopt}, {2, 2}})};
    pre.outputs[0].dataType = scorer.outputs[0].dataType = outputType;
    FsmnVadModels models;
    models.preprocessor = ml::FunctionModel::make(pre, [calls, framesFor](const ml::FeatureProvider& inputs, ml::ModelState*) {
        const auto waveform = inputs.multiArray("waveform").toFloats();
        const int64_t n = static_cast<int64_t>(waveform.size());
        calls->windowLengths.push_back(n);
        const int64_t frames = framesFor(n);
        ml::MultiArray features({1, frames, 400}, ml::DataType::float32);
        // Stops at the first frame without a full 160 samples behind it, so any frames framesFor
        // asks for beyond that stay zero.
        for (int64_t t = 0; t < frames && (t + 1) * 160 <= n; ++t) {
            double sum = 0;
            for (int64_t i = t * 160; i < (t + 1) * 160; ++i) sum += std::fabs(waveform[static_cast<std::size_t>(i)]);
            features.setValue(t * 400, sum / 160 / 32768);
        }
        return ml::FeatureProvider{{"features", features}};
    });
    models.scorer = ml::FunctionModel::make(scorer, [calls, withScores](const ml::FeatureProvider& inputs, ml::ModelState*) {
        const auto feats = inputs.multiArray("feats");
        const int64_t frames = feats.shape()[1];
        calls->scorerFrames.push_back(frames);
        ml::MultiArray scores({1, frames, 2}, ml::DataType::float32);
        for (int64_t t = 0; t < frames; ++t) {
            // A frame whose first feature is at least 0.5 is speech, with silence 0.1; every
            // padded or quiet frame scores silence 0.9.
            const double silence = feats.value(t * 400) >= 0.5 ? 0.1 : 0.9;
            scores.setValue(t * 2, silence);
            scores.setValue(t * 2 + 1, 1 - silence);
        }
        // With withScores false the output is named "logits", which the manager rejects.
        return ml::FeatureProvider{{withScores ? "scores" : "logits", scores}};
    });
    return models;
}

// Builds silence 0.9 for total frames, and 0.2 in each half-open range [from, to).
std::vector<float> silenceFrames(int64_t total, std::initializer_list<std::pair<int64_t, int64_t>> speech) {
    std::vector<float> frames(static_cast<std::size_t>(total), 0.9f);
    for (const auto& [from, to] : speech) std::fill(frames.begin() + from, frames.begin() + to, 0.2f);
    return frames;
}

TEST(FsmnVadDecisionTest, OpensClosesAndCutsLongSpeechWithoutOverlap) {
    struct Case {
        const char* what;
        std::vector<float> silence;
        std::vector<FsmnVadSegment> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        // Opens at frame 114 reaching back to 79; the last speech frame 299 ends it at (299 + 14) x 10 ms.
        {"one stretch, 0.2 counts as speech", silenceFrames(1000, {{100, 300}}), {{790, 3130}}},
        {"still open at the end", silenceFrames(400, {{100, 400}}), {{790, 4000}}},
        {"fourteen speech frames never open", silenceFrames(400, {{100, 114}}), {}},
        // Cut at frame 6000; the next segment begins where that one ended instead of 35 frames earlier.
        {"7000 speech frames", silenceFrames(7000, {{0, 7000}}), {{0, 60000}, {60000, 70000}}},
    };
    // Frame t starts at t × 10 ms. In the open-at-end case, the segment closes at the total of 400
    // frames, which is 4000 ms.
    for (const auto& c : cases) EXPECT_EQ(FsmnVadManager::decide(c.silence), c.expected) << c.what;
    // Frame counts round up to the next scorer length: 513 becomes 1024, and 3072 stays as it is.
    EXPECT_EQ(FsmnVadManager::paddedFrameCount(513), 1024);
    EXPECT_EQ(FsmnVadManager::paddedFrameCount(3072), 3072);
}

// 600,000 samples are read in two windows that overlap by two frames, and the frames line up with the
// signal: speech at 10-12 s and 35-36 s (the second inside the second window).
TEST(FsmnVadManagerTest, DetectsSpeechAcrossWindows) {
    auto calls = std::make_shared<FsmnCalls>();
    const FsmnVadManager manager(tinyModels(calls));
    // 600000 samples make 3750 frames; speech fills frames 1000-1199 and 3500-3599.
    std::vector<bool> pattern(600000 / 160, false);
    std::fill(pattern.begin() + 1000, pattern.begin() + 1200, true);
    std::fill(pattern.begin() + 3500, pattern.begin() + 3600, true);
    const auto samples = test::speechAndSilence(pattern, 160);
    // Opening reaches back 21 frames before the first speech frame (1000 to 979, 9790 ms). Closing
    // adds 14 frames after the last one ((1199 + 14) × 10 = 12130 ms), and the second stretch
    // gives 34790 to 36130 ms the same way.
    EXPECT_EQ(manager.detect(samples), (std::vector<FsmnVadSegment>{{9790, 12130}, {34790, 36130}}));
    // The first window is 3052 frames. The second starts at frame 3050, so they overlap by 2
    // frames, and it holds the remaining 700 frames.
    EXPECT_EQ(calls->windowLengths, (std::vector<int64_t>{488320, 600000 - 3050 * 160}));
    // 3052 frames pad to 3072, and 700 frames pad to 1024.
    EXPECT_EQ(calls->scorerFrames, (std::vector<int64_t>{3072, 1024}));
    EXPECT_TRUE(manager.detect(std::vector<float>{}).empty());
    EXPECT_EQ(manager.detect(samples), manager.detect(samples)) << "no state between calls";

    // Features and scores of other element types are read value by value, to the same segments.
    for (const auto type : {ml::DataType::float16, ml::DataType::float64}) {
        // Only the declared output type changes, and the segments match the float32 ones.
        const FsmnVadManager typed(tinyModels(std::make_shared<FsmnCalls>(), [](int64_t n) { return n / 160; }, true, type));
        EXPECT_EQ(typed.detect(samples), (std::vector<FsmnVadSegment>{{9790, 12130}, {34790, 36130}}));
    }
}

TEST(FsmnVadManagerTest, ModelsThatBreakTheContractFailClearly) {
    const std::vector<float> long_(600000, 0.0f);
    struct Case {
        std::function<int64_t(int64_t)> framesFor;
        bool withScores;
        std::string text;
    };
    // The first window of 488320 samples is 3052 frames, and the windows overlap by 2 frames. So 2
    // or 1 frames per window cannot move forward, and 3100 frames exceed the scorer's 3072.
    const std::vector<Case> cases = {
        {[](int64_t) { return 2; }, true,
         "ASR processing failed: FSMN-VAD preprocessor produced 2 frames for 488320 samples, too few to advance through the audio"},
        {[](int64_t) { return 1; }, true,
         "ASR processing failed: FSMN-VAD preprocessor produced 1 frames for 488320 samples, too few to advance through the audio"},
        {[](int64_t) { return 3100; }, true,
         "ASR processing failed: FSMN-VAD preprocessor produced 3100 frames for one window, more than the scorer's largest length of 3072"},
        {[](int64_t n) { return n / 160; }, false, "ASR processing failed: FSMN-VAD scorer produced no `scores`"},
    };
    for (const auto& c : cases) {
        const FsmnVadManager manager(tinyModels(std::make_shared<FsmnCalls>(), c.framesFor, c.withScores));
        try {
            manager.detect(long_);
            ADD_FAILURE() << c.text;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), c.text);
        }
    }
    // Without its models a manager could only crash later.
    FsmnVadModels half = tinyModels(std::make_shared<FsmnCalls>());
    half.scorer = nullptr;
    EXPECT_THROW(FsmnVadManager{half}, std::invalid_argument);
    EXPECT_THROW(FsmnVadManager{FsmnVadModels{}}, std::invalid_argument);
}

// XDG_DATA_HOME points into the temp folder, so the default model folder is
// temp/Vocalith/Models/fsmn-vad, and offline mode keeps download from fetching.
TEST(FsmnVadModelsTest, LoadsBundlesOrPackagesAndNamesWhatIsMissing) {
    HFClient::setOfflineMode(true);  // nothing here may reach the network
    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const auto folder = temp / "Vocalith" / "Models" / "fsmn-vad";
    try {
        FsmnVadModels::load(folder);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        // With nothing present, the preprocessor is named first.
        EXPECT_EQ(error.description(), "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
    }
    ml::ModelDescription description;
    description.inputs = {{"x", ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"y", ml::DataType::float32, {1}, {}, {}}};
    const std::string source = "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                               "    return {\"y\": inputs[\"x\"]}\n";
    // The preprocessor is written compiled and the scorer only as a package, so modelsExist is
    // false until load has compiled the package.
    ml::BundleBuilder::write(folder / "FsmnVadPreprocessor.mlmodelc", source, description);
    ml::BundleBuilder::write(folder / "FsmnVad.mlpackage", source, description);
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder));
    const auto models = FsmnVadModels::load(folder);
    // The preprocessor loads on the CPU only, and the scorer on the CPU and Neural Engine.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder)) << "the package was compiled beside it";
    EXPECT_EQ(FsmnVadModels::download(), folder) << "present: no download";
    // Offline mode is a process-wide setting, so it is switched back off for the tests that
    // follow.
    HFClient::setOfflineMode(false);
}

}  // namespace
}  // namespace vocalith
