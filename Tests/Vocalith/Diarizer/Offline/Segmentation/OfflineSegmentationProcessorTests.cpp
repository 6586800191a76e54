/*
 * Tests OfflineSegmentationProcessor with a scripted model that records each batch of audio
 * windows, apart from one-row warm-ups of zeros, and returns scores made by a settable function
 * under a settable output name. With the sample rate at 100 Hz, every window's expected samples
 * can be computed. The cases check four things: windows sliding across batches capped at 32 or at
 * a smaller preferred limit, powerset classes decoded into per-speaker weights with log
 * probabilities normalised, a handler that stops being called while segmentation still runs to the
 * end, and the rejection of outputs that cannot be decoded. The last test covers an empty source
 * and a stop requested up front, both of which end before any window reaches the model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/BatchLimitedModel.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;

// 10-second windows at 100 Hz: 1,000 samples a window, 200 a step.
OfflineDiarizerConfig smallConfig() {
    OfflineDiarizerConfig config;
    // Only the sample rate changes; the window and step lengths come from the default
    // configuration.
    config.segmentation.sampleRate = 100;
    return config;
}

// Samples numbered from 1, so that every window's content is known.
ArrayAudioSampleSource numbered(int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // No real sample is zero, so a zero in a recorded window can only be padding past the end.
    for (int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    return ArrayAudioSampleSource(std::move(samples));
}

// A scripted segmentation model: records every batch it is given (warm-ups of zeros aside) and returns
// `scores(n)` under `outputName`.
struct SegmentationModel {
    using Scores = std::function<ml::MultiArray(int64_t n)>;
    std::vector<std::vector<std::vector<float>>> batches;  // [call][row] -> the row's samples
    std::string outputName = "segments";
    // By default each window yields 2 frames of 8 classes, all zero.
    Scores scores = [](int64_t n) { return ml::MultiArray({n, 2, 8}, ml::DataType::float32); };
    std::optional<int64_t> preferredBatchLimit;

    std::shared_ptr<ml::Model> make() {
        ml::ModelDescription description;
        // The audio input takes 1 to 32 windows of one channel, with an open length.
        description.inputs = {{"audio", ml::DataType::float32, {1, 1, 1000}, {}, {{1, 32}, {1, 1}, {1, std::nullopt}}}};
        // Any shape of the rank the script returns, so that malformed outputs reach the processor.
        const ml::Shape rank = scores(1).shape();
        // Every output dimension may range from 0 upwards, so empty or odd shapes are not refused
        // by the model itself.
        description.outputs = {{outputName, ml::DataType::float32, rank, {},
                                std::vector<ml::FeatureDescription::DimensionRange>(rank.size(), {0, std::nullopt})}};
        auto model = ml::FunctionModel::make(description, [this](const ml::FeatureProvider& inputs, ml::ModelState*) {
            const auto audio = inputs.multiArray("audio");
            const auto values = audio.toFloats();
            const int64_t n = audio.shape()[0], width = audio.shape()[2];
            // A warm-up is a single window of all zeros; real windows always begin with a numbered
            // sample, so they never match.
            if (std::all_of(values.begin(), values.end(), [](float v) { return v == 0; }) && n == 1) {
                return ml::FeatureProvider{{outputName, scores(n)}};  // warm-up
            }
            auto& batch = batches.emplace_back();
            // Splits the flat batch back into its rows of `width` samples.
            for (int64_t i = 0; i < n; ++i) batch.emplace_back(values.begin() + i * width, values.begin() + (i + 1) * width);
            return ml::FeatureProvider{{outputName, scores(n)}};
        });
        if (!preferredBatchLimit) return model;
        return std::make_shared<quillet::test::BatchLimitedModel>(std::move(model), *preferredBatchLimit);
    }
};

TEST(OfflineSegmentationProcessorTest, SlidesTheWindowAcrossBatchesWithoutLosingSamples) {
    struct Case {
        int64_t samples;
        std::vector<std::size_t> batchSizes;
        std::optional<int64_t> preferredBatchLimit;
    };
    // The window count is the sample count divided by 200, rounded up: 600 samples give 3 windows,
    // 6600 give 33 (a batch of 32, then 1), and 6601 give 34.
    const std::vector<Case> cases = {{1, {1}, std::nullopt},
                                     {600, {3}, std::nullopt},
                                     {33 * 200, {32, 1}, std::nullopt},
                                     {33 * 200 + 1, {32, 2}, std::nullopt},
                                     // A model that prefers smaller calls gets them, and the same windows.
                                     {33 * 200 + 1, {4, 4, 4, 4, 4, 4, 4, 4, 2}, 4},
                                     {600, {1, 1, 1}, 1},
                                     {600, {3}, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        SCOPED_TRACE(c.preferredBatchLimit.value_or(0));
        SegmentationModel model;
        model.preferredBatchLimit = c.preferredBatchLimit;
        OfflineSegmentationProcessor processor;
        std::vector<int64_t> handed;
        const auto output = processor.process(numbered(c.samples), *model.make(), smallConfig(),
                                              [&](const SegmentationChunk& chunk) {
                                                  handed.push_back(chunk.chunkIndex);
                                                  return SegmentationChunkContinuation::proceed;
                                              });
        std::vector<std::size_t> sizes;
        int64_t window = 0;
        // Walks every recorded row in call order, so `window` counts all windows across batches.
        for (const auto& batch : model.batches) {
            sizes.push_back(batch.size());
            for (const auto& row : batch) {
                // Window w holds samples [200w, 200w + 1000), zeros past the end.
                for (int64_t i = 0; i < 1000; ++i) {
                    const int64_t index = window * 200 + i;
                    const float expected = index < c.samples ? static_cast<float>(index + 1) : 0.0f;
                    ASSERT_EQ(row[static_cast<std::size_t>(i)], expected) << "window " << window << " sample " << i;
                }
                ++window;
            }
        }
        EXPECT_EQ(sizes, c.batchSizes);
        EXPECT_EQ(output.numChunks, window);
        ASSERT_EQ(output.chunkOffsets.size(), static_cast<std::size_t>(window));
        // Window w starts at 200w samples, which is 2w seconds at 100 Hz.
        EXPECT_EQ(output.chunkOffsets.back(), 2.0 * static_cast<double>(window - 1));
        EXPECT_EQ(output.logProbs.size(), static_cast<std::size_t>(window));
        EXPECT_EQ(output.numFrames, 2);
        // Eight powerset classes decode into 3 speakers.
        EXPECT_EQ(output.numSpeakers, 3);
        // Ten seconds over 2 frames gives 5 seconds per frame.
        EXPECT_DOUBLE_EQ(output.frameDuration, 5.0);
        ASSERT_EQ(handed.size(), static_cast<std::size_t>(window));
        for (std::size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], static_cast<int64_t>(i));
    }
}

// Builds an n × frames × classes array that repeats the same frame scores for every window in the
// batch.
ml::MultiArray rows(int64_t n, const std::vector<std::vector<float>>& frames) {
    const int64_t classes = static_cast<int64_t>(frames.front().size());
    ml::MultiArray array({n, static_cast<int64_t>(frames.size()), classes}, ml::DataType::float32);
    for (int64_t b = 0; b < n; ++b)
        for (std::size_t f = 0; f < frames.size(); ++f)
            for (int64_t c = 0; c < classes; ++c)
                array.setValue((b * static_cast<int64_t>(frames.size()) + static_cast<int64_t>(f)) * classes + c,
                               frames[f][static_cast<std::size_t>(c)]);
    return array;
}

TEST(OfflineSegmentationProcessorTest, DecodesPowersetClassesAndNormalisesScores) {
    // The expected weights read class c as bits, with bit k meaning speaker k: class 2 gives
    // speaker 1, class 5 gives speakers 0 and 2, class 7 gives all three and class 0 gives none.
    const std::vector<std::vector<float>> eight = {
        {0, 0, 5, 0, 5, 0, 0, 0},          // tie of classes 2 and 4: the lower wins
        {0, 0, 0, 0, 0, 9, 0, 0},          // class 5: speakers 0 and 2
        {3, 0, 0, 0, 0, 0, 0, 0},          // non-speech
        {0, 0, 0, 0, 0, 0, 0, 900},        // a large scale still normalises
    };
    const std::vector<std::vector<float>> nine = {{0, 0, 0, 0, 0, 0, 0, 0, 7}};  // beyond the table: all three
    struct Case {
        std::vector<std::vector<float>> frames;
        std::string outputName;
        std::vector<std::vector<float>> weights;
    };
    // The third case shows that the output is decoded whatever its name.
    const std::vector<Case> cases = {
        {eight, "segments", {{0, 1, 0}, {1, 0, 1}, {0, 0, 0}, {1, 1, 1}}},
        {nine, "log_probs", {{1, 1, 1}}},
        {eight, "anything", {{0, 1, 0}, {1, 0, 1}, {0, 0, 0}, {1, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputName);
        SegmentationModel model;
        model.outputName = c.outputName;
        model.scores = [&](int64_t n) { return rows(n, c.frames); };
        OfflineSegmentationProcessor processor;
        // 500 samples give 3 windows, so every check below covers all three.
        const auto output = processor.process(numbered(500), *model.make(), smallConfig());
        ASSERT_EQ(output.numChunks, 3);
        for (const auto& window : output.speakerWeights) EXPECT_EQ(window, c.weights);
        // Checks that the exponentials of each frame's scores in the last window sum to 1.
        for (const auto& frame : output.logProbs[2]) {
            double sum = 0;
            for (const float value : frame) sum += std::exp(static_cast<double>(value));
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

// 1200 samples give 6 windows; the handler sees windows 0 to 3 and stops after window 3, yet all 6
// are still segmented.
TEST(OfflineSegmentationProcessorTest, HandlerStopEndsTheCallsButNotTheSegmentation) {
    SegmentationModel model;
    OfflineSegmentationProcessor processor;
    std::vector<int64_t> handed;
    const auto output = processor.process(numbered(1200), *model.make(), smallConfig(), [&](const SegmentationChunk& chunk) {
        handed.push_back(chunk.chunkIndex);
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(handed, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(output.numChunks, 6);
}

TEST(OfflineSegmentationProcessorTest, RejectsOutputsItCannotDecodeWindowByWindow) {
    struct Case {
        std::string label;
        int64_t samples;
        SegmentationModel::Scores scores;
        std::string description;  // empty: succeeds
    };
    // A two-dimensional output is read as one window of frames by classes, so it passes for a
    // single window but reports 1 window for a batch of 3.
    const std::vector<Case> cases = {
        {"two dimensions for one window", 1, [](int64_t) { return ml::MultiArray({4, 8}, ml::DataType::float32); }, ""},
        {"two dimensions for three windows", 600, [](int64_t) { return ml::MultiArray({4, 8}, ml::DataType::float32); },
         "Processing failed: Segmentation model returned 1 windows for a batch of 3 (output shape [4, 8])"},
        {"one row fewer", 600, [](int64_t n) { return ml::MultiArray({n - 1, 4, 8}, ml::DataType::float32); },
         "Processing failed: Segmentation model returned 2 windows for a batch of 3 (output shape [2, 4, 8])"},
        {"four dimensions", 1, [](int64_t) { return ml::MultiArray({1, 1, 1, 1}, ml::DataType::float32); },
         "Processing failed: Unexpected segmentation output shape [1, 1, 1, 1]"},
        {"no frames", 1, [](int64_t n) { return ml::MultiArray({n, 0, 8}, ml::DataType::float32); },
         "Processing failed: Unusable segmentation output: shape [1, 0, 8], float32"},
        {"not a number", 1,
         [](int64_t n) {
             // One NaN at flat index 3 is enough to reject the output.
             ml::MultiArray array({n, 1, 8}, ml::DataType::float32);
             array.setValue(3, std::numeric_limits<double>::quiet_NaN());
             return array;
         },
         "Processing failed: Segmentation output holds a non-finite value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SegmentationModel model;
        model.scores = c.scores;
        OfflineSegmentationProcessor processor;
        try {
            const auto output = processor.process(numbered(c.samples), *model.make(), smallConfig());
            EXPECT_TRUE(c.description.empty()) << "no error";
            // Cases that pass must still produce their single window.
            EXPECT_EQ(output.numChunks, 1);
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }

    // A model whose only output is an int64 scalar, so no multiarray is available; the error lists
    // the names it did find.
    ml::ModelDescription description;
    description.inputs = {{"audio", ml::DataType::float32, {1, 1, 1000}, {}, {}}};
    description.outputs = {{"count", ml::DataType::float32, {1}, {}, {}}};
    const auto noArray = ml::FunctionModel::make(description, [](const ml::FeatureProvider&, ml::ModelState*) {
        return ml::FeatureProvider{{"count", ml::FeatureValue::int64(3)}};
    });
    OfflineSegmentationProcessor processor;
    try {
        processor.process(numbered(10), *noArray, smallConfig());
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(),
                  "Processing failed: Segmentation model missing expected multiarray output. Available: [count]");
    }
}

TEST(OfflineSegmentationProcessorTest, EmptySourceAndCancellationStopBeforeAnyWindow) {
    SegmentationModel model;
    OfflineSegmentationProcessor processor;
    bool handled = false;
    const auto handler = [&](const SegmentationChunk&) {
        handled = true;
        return SegmentationChunkContinuation::proceed;
    };
    // An empty source fails as no speech detected rather than returning an empty result.
    try {
        processor.process(numbered(0), *model.make(), smallConfig(), handler);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    std::stop_source stop;
    stop.request_stop();
    // With the stop requested beforehand, cancellation comes before any window is sent.
    EXPECT_THROW(processor.process(numbered(5000), *model.make(), smallConfig(), handler, stop.get_token()),
                 CancellationError);
    EXPECT_TRUE(model.batches.empty());
    // Neither the empty source nor the cancelled run calls the handler.
    EXPECT_FALSE(handled);
}

}  // namespace
}  // namespace vocalith
