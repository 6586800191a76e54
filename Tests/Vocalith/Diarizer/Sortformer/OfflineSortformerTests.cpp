/*
 * Tests the offline Sortformer path: SortformerSpeakerStitcher::alignment, which maps a window's
 * speaker slots to merged slots by comparing overlapping frames;
 * OfflineSortformerModels::runOffline, which loads one mel window of at most 3072 frames into the
 * model; and OfflineSortformerDiarizer::processComplete, which cuts audio into overlapping
 * windows, runs each, aligns its slots and merges the results into a timeline.
 * ScriptedOfflineModel records every call and answers with a fixed speaker pattern whose slots
 * rotate per window, so correct stitching shows up as unrotated probabilities. The numbers below
 * use 160 samples per mel frame and 8 mel frames per output frame, so a 3072-frame window yields
 * 384 outputs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineError.hpp"
#include "Vocalith/Diarizer/Sortformer/OfflineSortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerSpeakerStitcher.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// Arrays are frame-major with four slots over three frames; the arguments are merged
// probabilities, window probabilities, frame count and slot count.
TEST(SortformerSpeakerStitcherTest, Alignment) {
    using Map = std::vector<std::int64_t>;
    // Merged slot 0 speaks in frames 0-1, slot 1 in frame 2; the window calls them 2 and 3.
    const std::vector<float> global{0.9f, 0, 0, 0, 0.8f, 0, 0, 0, 0, 0.9f, 0, 0};
    const std::vector<float> window{0, 0, 0.9f, 0, 0, 0, 0.7f, 0, 0, 0, 0, 0.9f};
    const Map map = SortformerSpeakerStitcher::alignment(global, window, 3, 4);
    EXPECT_EQ(map[2], 0);
    EXPECT_EQ(map[3], 1);
    // Identity is expected whenever nothing can be matched: a silent merged array, a frame count
    // the arrays cannot hold, or zero frames.
    const Map identity{0, 1, 2, 3};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(std::vector<float>(12, 0.0f), window, 3, 4), identity);
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 4, 4), identity);  // arrays too short
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, window, 0, 4), identity);
    std::vector<float> poisoned = window;
    poisoned[2] = std::numeric_limits<float>::quiet_NaN();
    // With a NaN score only the map's length, one entry per slot, is checked.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(global, poisoned, 1, 4).size(), 4u);
}

// A whole-file model stand-in: records every window's valid length and first mel value, and answers
// with speaker (absolute output frame / 150) % 2 at 0.9, written into slot (true slot + window) % 4,
// as a model that numbers its speakers afresh in every window would.
struct ScriptedOfflineModel {
    // afterValid reads values[valid]: with the [1, 128, 3072] layout that is channel 0 at the
    // first frame past the valid length, expected to be padding.
    struct Call {
        std::int64_t validFrames;
        float firstValue;
        float afterValid;
    };
    // Shared so the copy captured by the model closure appends to the same list the test reads.
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    // Output frames between window starts; 284 matches windows at mel frames 0, 2272 and 4544,
    // since 2272 / 8 = 284.
    std::int64_t hopOutputFrames = 284;
    std::int64_t outputFrames = 384;
    bool rotate = true;

    OfflineSortformerModels make() const {
        ml::ModelDescription description;
        description.inputs = {{"mel", ml::DataType::float32, {1, 128, 3072}, {}, {}},
                              {"mel_length", ml::DataType::int32, {1}, {}, {}}};
        description.outputs = {{"speaker_preds", ml::DataType::float32, {1, outputFrames, 4}, {}, {}}};
        const auto record = calls;
        const auto hop = hopOutputFrames, frames = outputFrames;
        const bool rotating = rotate;
        // Call k writes 0.9 for speaker ((k * hop + i) / 150) % 2 in slot (speaker + k) % 4; call
        // 1, frame 0 is absolute frame 284, speaker 1, slot 2.
        auto model = ml::FunctionModel::make(description, [=](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto mel = in.multiArray("mel");
            const auto valid = static_cast<std::int64_t>(in.multiArray("mel_length").value(0));
            const float* values = mel.data<float>();
            record->push_back({valid, values[0], valid < 3072 ? values[valid] : 0.0f});
            const auto k = static_cast<std::int64_t>(record->size()) - 1;
            ml::MultiArray preds({1, frames, 4}, ml::DataType::float32);
            for (std::int64_t i = 0; i < frames; ++i) {
                const std::int64_t speaker = ((k * hop + i) / 150) % 2;
                preds.setValue(i * 4 + (speaker + (rotating ? k : 0)) % 4, 0.9);
            }
            return ml::FeatureProvider{{"speaker_preds", preds}};
        });
        return OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(), model, 0);
    }
};

// A deterministic sine of amplitude 0.1, so every run gets the same non-silent audio.
std::vector<float> noise(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
    return samples;
}

TEST(OfflineSortformerTest, WindowInputsAreTransposedAndPadded) {
    ScriptedOfflineModel script;
    const auto models = script.make();
    std::vector<float> mel(10 * 128);
    // Values 1, 2, 3, ... in time-major order; firstValue 1 shows frame 0 of channel 0 lands at
    // the start of the model input, and afterValid 0 shows the rest is zero-filled.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i + 1);
    models.runOffline(mel, 10);
    ASSERT_EQ(script.calls->size(), 1u);
    EXPECT_EQ(script.calls->back().validFrames, 10);
    EXPECT_EQ(script.calls->back().firstValue, 1.0f);
    EXPECT_EQ(script.calls->back().afterValid, 0.0f);
    // More frames than a window: the first 3072 are used.
    models.runOffline(std::vector<float>(4000 * 128, 1.0f), 4000);
    EXPECT_EQ(script.calls->back().validFrames, 3072);
    // Fewer values than frames × 128 are rejected with SortformerError.
    EXPECT_THROW(models.runOffline(std::vector<float>(5 * 128), 10), SortformerError);

    // A model whose output lacks speaker_preds makes runOffline throw with the message below.
    ml::ModelDescription silent;
    silent.inputs = {{"mel", ml::DataType::float32, {1, 128, 3072}, {}, {}}, {"mel_length", ml::DataType::int32, {1}, {}, {}}};
    const OfflineSortformerModels missing(
        OfflineSortformerConfig::offlineV2_1(),
        ml::FunctionModel::make(silent, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider(); }), 0);
    try {
        missing.runOffline({}, 0);
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_STREQ(error.what(), "Inference failed: Missing speaker_preds");
    }
}

// One minute: 6,001 mel frames, 751 output frames, windows at mel frames 0, 2272 and 4544.
TEST(OfflineSortformerTest, SixtySecondsInThreeStitchedWindows) {
    ScriptedOfflineModel script;
    OfflineSortformerDiarizer diarizer;
    // Running before initialize throws.
    EXPECT_THROW(diarizer.processComplete(noise(100)), SortformerError);
    diarizer.initialize(script.make());
    EXPECT_TRUE(diarizer.isAvailable());
    // 960000 samples are 60 s; the third window starts at mel frame 4544 and holds 6001 - 4544 =
    // 1457 valid frames.
    const auto timeline = diarizer.processComplete(noise(960000));
    ASSERT_EQ(script.calls->size(), 3u);
    EXPECT_EQ((*script.calls)[0].validFrames, 3072);
    EXPECT_EQ((*script.calls)[1].validFrames, 3072);
    EXPECT_EQ((*script.calls)[2].validFrames, 1457);
    EXPECT_EQ(timeline->numFinalizedFrames(), 751);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // Every window's rotated slots were lined up with the first window's.
    for (std::int64_t f = 0; f < 751; ++f) {
        const std::int64_t speaker = (f / 150) % 2;
        ASSERT_NEAR(timeline->probability(speaker, f), 0.9f, 1e-6) << f;
        ASSERT_EQ(timeline->probability(1 - speaker, f), 0.0f) << f;
    }
}

TEST(OfflineSortformerTest, WindowCountsAndOverlapLimits) {
    struct Case {
        std::int64_t overlap;
        std::size_t samples;
        std::vector<std::int64_t> valid;
    };
    // For the sample counts used here the mel frame count works out as (samples + 112) / 160 + 1
    // in integer division, so 3071 × 160 - 112 samples give 3072 frames and 16000 give 101.
    const std::size_t exactWindow = 3071 * 160 - 112;  // 3072 mel frames
    for (const auto& c : {Case{100, exactWindow, {3072, 800}}, Case{100, 16000, {101}},
                          Case{384, 3099 * 160 - 112, {3072, 3072, 3072, 3072, 3068}}, Case{0, exactWindow + 160 * 10, {3072, 10}}}) {
        // Overlap 100 output frames is 800 mel frames, so windows start every 2272 and the second
        // of an exact window keeps 800; overlap 384, the whole window, still advances one output
        // frame (8 mel) per window, giving starts 0 to 32 over 3100 frames and a last window of
        // 3068; overlap 0 tiles at 3072, leaving 10.
        SCOPED_TRACE(c.overlap);
        ScriptedOfflineModel script;
        // Without rotation every window numbers its speakers alike, so the valid counts do not
        // depend on alignment.
        script.rotate = false;
        OfflineSortformerDiarizer diarizer(OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, c.overlap));
        diarizer.initialize(script.make());
        diarizer.processComplete(noise(c.samples));
        std::vector<std::int64_t> valid;
        for (const auto& call : *script.calls) valid.push_back(call.validFrames);
        EXPECT_EQ(valid, c.valid);
    }

    // No overlap: no alignment, so a window that renumbers its speakers is merged in its own order.
    ScriptedOfflineModel script;
    // A hop of 384 output frames keeps the scripted pattern continuous across the back-to-back
    // windows that overlap -5 is expected to produce.
    script.hopOutputFrames = 384;
    OfflineSortformerDiarizer tiled(OfflineSortformerConfig(ModelNames::Sortformer::ModelPrecision::fp16, -5));
    tiled.initialize(script.make());
    const auto timeline = tiled.processComplete(noise(exactWindow + 160 * 10));
    // Output frame 384 opens window 1: speaker (384 / 150) % 2 = 0, written to slot (0 + 1) % 4 =
    // 1, and that slot still holds 0.9 after merging.
    EXPECT_NEAR(timeline->probability(((384 / 150) % 2 + 1) % 4, 384), 0.9f, 1e-6);
}

TEST(OfflineSortformerTest, EmptyInputRatesAndSpeakerCounts) {
    ScriptedOfflineModel script;
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(script.make());
    // Empty audio gives an empty timeline without calling the model.
    EXPECT_EQ(diarizer.processComplete(std::vector<float>())->numFrames(), 0);
    EXPECT_TRUE(script.calls->empty());

    // 44100 samples at 44.1 kHz are 1 s, about the same 101 mel frames as one second at 16 kHz.
    diarizer.processComplete(noise(44100), 44100.0);
    ASSERT_EQ(script.calls->size(), 1u);
    EXPECT_NEAR(static_cast<double>(script.calls->back().validFrames), 101.0, 1.0);

    // Three slots do not divide 13 frames of four speakers.
    OfflineSortformerDiarizer three(OfflineSortformerConfig::offlineV2_1(),
                                    DiarizerTimelineConfig::defaults(3, 0.08f));
    three.initialize(script.make());
    // 16000 samples give 13 output frames of 4 slots, 52 values, which three slots cannot split;
    // the timeline error passes through and the diarizer stays available.
    EXPECT_THROW(three.processComplete(noise(16000)), DiarizerTimelineError);
    EXPECT_TRUE(three.isAvailable());

    // A model that answers for fewer frames than the window holds fails the run.
    ScriptedOfflineModel shortAnswers;
    // Ten output frames are fewer than the 13 a one-second window needs, which is expected to fail
    // with inferenceFailed.
    shortAnswers.outputFrames = 10;
    OfflineSortformerDiarizer shortRun;
    shortRun.initialize(shortAnswers.make());
    try {
        shortRun.processComplete(noise(16000));
        FAIL() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
    }
}

}  // namespace
}  // namespace vocalith
