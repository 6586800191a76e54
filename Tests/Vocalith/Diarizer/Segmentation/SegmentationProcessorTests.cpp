/*
 * Tests SegmentationProcessor::getSegments with scripted FunctionModel models: seven powerset
 * scores per frame are decoded by their highest class into three 0/1 speaker flags, the audio
 * chunk is zero-padded or cropped to the model's 160000 samples, and outputs with a missing name,
 * wrong shape or non-finite score raise DiarizerError with fixed messages.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using FD = ml::FeatureDescription;

// A model that records its input and answers with `scores` of the given shape under `outputName`.
std::shared_ptr<ml::Model> scoringModel(const ml::Shape& shape, std::vector<float> scores, std::vector<float>* input = nullptr,
                                        const std::string& outputName = "segments") {
    // The model takes a [1, 1, 160000] audio input and fills its output of the given shape by
    // linear index from scores, optionally copying the audio it received into *input.
    ml::ModelDescription description;
    description.inputs = {FD{"audio", ml::DataType::float32, {1, 1, 160000}, {}, {}}};
    description.outputs = {FD{outputName, ml::DataType::float32, shape, {}, {}}};
    return ml::FunctionModel::make(description, [=](const ml::FeatureProvider& in, ml::ModelState*) {
        if (input) *input = in.multiArray("audio").toFloats();
        ml::MultiArray out(shape, ml::DataType::float32);
        for (std::size_t i = 0; i < scores.size(); ++i) out.setValue(static_cast<int64_t>(i), scores[i]);
        return ml::FeatureProvider{{outputName, out}};
    });
}

TEST(SegmentationProcessorTest, DecodesTheHighestPowersetClass) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> speakers;
    };
    // From these cases: class 0 is silence, classes 1-3 are single speakers 0-2, class 4 is
    // speakers 0 and 1, class 6 is speakers 1 and 2. Decoding is argmax over raw scores, so
    // all-negative rows work: -1 at class 3 gives speaker 2.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 5, 0, 0}, {1, 1, 0}},
        {{0, 0, 0, 0, 0, 0, 5}, {0, 1, 1}},
        {{5, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {{0, 1, 0, 0, 0, 0, 0}, {1, 0, 0}},
        {{0, 0, 0, 2, 0, 0, 0}, {0, 0, 1}},
        {{0, 0, 3, 0, 0, 3, 0}, {0, 1, 0}},  // a tie goes to the lower class
        {{-4, -3, -2, -1, -9, -9, -9}, {0, 0, 1}},
    };
    // One frame per case, concatenated into a single [1, 7, 7] output.
    std::vector<float> scores;
    for (const auto& c : cases) scores.insert(scores.end(), c.scores.begin(), c.scores.end());
    const auto frames = static_cast<int64_t>(cases.size());
    const SegmentationProcessor processor;
    const auto result = processor.getSegments(std::vector<float>(1000, 0.1f), *scoringModel({1, frames, 7}, scores), 160000);
    ASSERT_EQ(result.segments.size(), 1u);
    ASSERT_EQ(result.segments[0].size(), cases.size());
    for (std::size_t f = 0; f < cases.size(); ++f) EXPECT_EQ(result.segments[0][f], cases[f].speakers) << f;
    // The raw model output stays reachable on the result under its own name.
    EXPECT_TRUE(result.featureProvider.multiArray("segments"));
}

TEST(SegmentationProcessorTest, PadsOrCropsTheChunkToTheModelSize) {
    const SegmentationProcessor processor;
    std::vector<float> input;
    const auto model = scoringModel({1, 1, 7}, {1, 0, 0, 0, 0, 0, 0}, &input);

    // 100000 samples are copied and followed by 60000 zeros to reach 160000.
    processor.getSegments(std::vector<float>(100000, 0.5f), *model, 160000);
    ASSERT_EQ(input.size(), 160000u);
    EXPECT_EQ(std::count(input.begin(), input.begin() + 100000, 0.5f), 100000);
    EXPECT_EQ(std::count(input.begin() + 100000, input.end(), 0.0f), 60000);

    // 200000 samples are cut to the first 160000, so the marked sample at index 159999 is the last
    // one the model sees.
    std::vector<float> long_(200000, 0.25f);
    long_[159999] = 0.75f;
    processor.getSegments(long_, *model, 160000);
    ASSERT_EQ(input.size(), 160000u);
    EXPECT_EQ(input.back(), 0.75f);
}

TEST(SegmentationProcessorTest, RefusesOutputsOutsideTheContract) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::shared_ptr<ml::Model> model;
        std::string message;
    };
    // Each case breaks one rule: output name, class count, rank, a zero frame count or a NaN
    // score.
    const std::vector<Case> cases = {
        {scoringModel({1, 2, 7}, {}, nullptr, "other"), "Processing failed: Missing segments output from segmentation model"},
        // Eight classes would index past the powerset table.
        {scoringModel({1, 2, 8}, {}), "Processing failed: Segmentation output has shape [1, 2, 8], expected [batch, frames, 7]"},
        {scoringModel({2, 7}, {}), "Processing failed: Segmentation output has shape [2, 7], expected [batch, frames, 7]"},
        {scoringModel({1, 0, 7}, {}), "Processing failed: Segmentation output has shape [1, 0, 7], expected [batch, frames, 7]"},
        {scoringModel({1, 1, 7}, {nan, 0, 0, 0, 1, 0, 0}), "Processing failed: Segmentation output holds a non-finite score"},
    };
    const SegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Only DiarizerError is caught, so any other exception, or no throw at all, fails the
        // case.
        try {
            processor.getSegments(std::vector<float>(10, 0.1f), *c.model, 160000);
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}

}  // namespace
}  // namespace vocalith
