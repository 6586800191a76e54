/*
 * Tests for the frame-level helpers used during embedding extraction. They cover the coefficients
 * that resample a sequence centre to centre, detection of filter-bank frames lying wholly in exact
 * zeros, and recentring filter-bank features on the mean of their non-silent frames. The two free
 * functions build small feature and audio arrays with known values so each expected result can be
 * worked out by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using WeightInterpolation::InterpolationCoefficients;

// Output i maps to input position (i + 0.5) × in/out − 0.5, clamped to the ends. For {4, 8}
// stretched to 4 outputs this gives 0, 0.25, 0.75 and 1, so the values are 4, 5, 7 and 8. For four
// inputs shrunk to 2 it gives 0.5 and 2.5, which average the neighbouring pairs.
TEST(WeightInterpolationTest, ResamplesCentreToCentreWithFlatEnds) {
    struct Case {
        std::vector<float> input;
        int64_t outputLength;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, 3, {1, 2, 3}},
        {{7}, 4, {7, 7, 7, 7}},
        {{4, 8}, 4, {4, 5, 7, 8}},          // positions 0, 0.25, 0.75, 1
        {{0, 4, 8, 12}, 2, {2, 10}},        // downsampling averages neighbours
    };
    for (const auto& c : cases) {
        const InterpolationCoefficients plan(static_cast<int64_t>(c.input.size()), c.outputLength);
        const auto output = plan.interpolate(c.input);
        ASSERT_EQ(output.size(), c.expected.size());
        for (std::size_t i = 0; i < output.size(); ++i) EXPECT_FLOAT_EQ(output[i], c.expected[i]) << i;
        // The lower and upper weights of every output always sum to 1.
        for (std::size_t i = 0; i < output.size(); ++i) EXPECT_FLOAT_EQ(plan.lowerWeights[i] + plan.upperWeights[i], 1.0f);
    }
    // An empty input yields an empty output whatever length the plan was built for.
    EXPECT_TRUE(InterpolationCoefficients(3, 5).interpolate({}).empty());
}

// The zeros begin at sample 100000, which is 625 × 160. Frame 625 is the first flagged silent.
// Frame 624 still touches signal.
TEST(SilenceAwareFbankTest, FlagsFramesWhollyInDigitalSilence) {
    std::vector<float> audio(160000, 0.5f);
    std::fill(audio.begin() + 100000, audio.end(), 0.0f);
    const auto silent = SilenceAwareFbank::silentFrames(audio, 998);
    EXPECT_FALSE(silent[0]);
    EXPECT_FALSE(silent[624]);
    for (std::size_t f = 625; f < 998; ++f) ASSERT_TRUE(silent[f]) << f;
    EXPECT_TRUE(SilenceAwareFbank::silentFrames(audio, 0).empty());
    // Past the end is silent; negative zero is zero.
    EXPECT_EQ(SilenceAwareFbank::silentFrames(std::vector<float>{-0.0f, 1.0f}, 2), (std::vector<bool>{false, true}));
}

// Values cycle 1, 2, 3, 4 over the flat index, so with a last dimension of 4 every row reads 1, 2,
// 3, 4.
ml::MultiArray features(const ml::Shape& shape, ml::DataType type = ml::DataType::float32) {
    ml::MultiArray array(shape, type);
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, static_cast<double>(i % 4) + 1);
    return array;
}

// Only the first `signal` samples are set, to 0.25; the remaining samples keep their constructed
// value.
ml::MultiArray audio(int64_t samples, int64_t signal) {
    ml::MultiArray array({1, 1, samples}, ml::DataType::float32);
    for (int64_t i = 0; i < signal; ++i) array.setValue(i, 0.25);
    return array;
}

TEST(RecenterOnSignalTest, SubtractsTheMeanOfSignalFramesOnly) {
    // 4 frames of values 1, 2, 3, 4 per row; the audio carries signal in the first two frames only.
    const auto recentred = features({1, 1, 2, 4});
    // recenterOnSignal takes a const array and still changes the values in its storage. The mean
    // of the signal frames' values 1 and 2 is 1.5, and that is subtracted from every frame.
    OfflineEmbeddingExtractor::recenterOnSignal(recentred, audio(1000, 200));
    EXPECT_EQ(recentred.toFloats(), (std::vector<float>{-0.5f, 0.5f, 1.5f, 2.5f, -0.5f, 0.5f, 1.5f, 2.5f}));

    struct Case {
        const char* label;
        ml::MultiArray features;
        ml::MultiArray audio;
    };
    // In each of these cases the features are left untouched: no silent frames, no signal frames,
    // a shape that is not four-dimensional, or half-float data.
    const std::vector<Case> unchanged = {
        {"all silent", features({1, 1, 2, 4}), audio(1000, 0)},
        {"all signal", features({1, 1, 2, 4}), audio(1000, 1000)},
        {"three dimensions", features({1, 2, 4}), audio(1000, 200)},
        {"half floats", features({1, 1, 2, 4}, ml::DataType::float16), audio(1000, 200)},
    };
    for (const auto& c : unchanged) {
        const auto before = c.features.toFloats();
        OfflineEmbeddingExtractor::recenterOnSignal(c.features, c.audio);
        EXPECT_EQ(c.features.toFloats(), before) << c.label;
    }

    // A model output with no batch entry or channel names rows and frames it has no storage for: the
    // storage around it must stay as it was.
    for (const ml::Shape& shape : {ml::Shape{0, 1, 8, 100}, ml::Shape{1, 0, 8, 100}}) {
        std::vector<float> storage(800, 7.0f);
        // The strides address 800 floats of outside storage even though the shape holds no
        // elements.
        const auto empty = ml::MultiArray::wrap(storage.data(), shape, ml::DataType::float32, {800, 800, 100, 1}, {},
                                                static_cast<int64_t>(storage.size()));
        OfflineEmbeddingExtractor::recenterOnSignal(empty, audio(1000, 200));
        EXPECT_EQ(storage, std::vector<float>(800, 7.0f)) << shape[0] << "x" << shape[1];
    }
}

}  // namespace
}  // namespace vocalith
