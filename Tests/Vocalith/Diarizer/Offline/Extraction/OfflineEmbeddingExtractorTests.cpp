/*
 * Exercises OfflineEmbeddingExtractor end to end against scripted filter-bank, embedding and
 * PldaRho models held in Models. Each scripted model records what it receives, so the tests can
 * check how windows are batched, which frame masks are used, the order of the records, and the
 * error, cancellation, caching, span-embedding and construction checks. The extract helper queues
 * every chunk on an AsyncStream and finishes it before extraction starts. All-zero model calls are
 * left out of the records, which keeps the extractor's warm-up calls from skewing the counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/BatchLimitedModel.hpp"
#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using FD = ml::FeatureDescription;

// 10-second windows at 1,600 Hz: 16,000 samples, 100 filter-bank frames; the embedding model takes 50
// weights.
constexpr int64_t kWindow = 16000, kFbankFrames = 100, kWeights = 50;

// Dropping the sample rate to 1600 makes the default 10-second window 16000 samples, which is
// kWindow, and keeps the scripted arrays small.
OfflineDiarizerConfig smallConfig() {
    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = 1600;
    return config;
}

// Scripted filter-bank, embedding and PldaRho models that record what they are given.
struct Models {
    std::vector<std::vector<float>> fbankAudio;  // real (non-silent) filter-bank inputs, one per window
    std::vector<int64_t> fbankBatches;           // windows per real filter-bank prediction
    std::vector<std::vector<float>> weights;     // every embedding call's weights
    std::vector<int64_t> pldaBatches;            // real PldaRho batch sizes
    // When set, the embedding model throws on any call whose weights are not all zero.
    bool failEmbedding = false;
    bool batchedFbank = false;               // the filter bank takes up to 32 windows at once
    std::optional<int64_t> fbankBatchLimit;  // the filter bank's preferred batch limit
    // A filter bank that misbehaves on one of its real calls (counted from 0): one output row short of
    // the windows it was given, or features that are no array.
    enum class FbankFault { none, rowShort, noFeatures } fbankFault = FbankFault::none;
    // Compared with the number of real filter-bank calls recorded so far, so calls on all-zero
    // audio are never counted.
    std::size_t faultyFbankCall = 0;
    bool openFbankFrames = false;  // the description leaves the features' frame count open

    // Without batchedFbank, the description fixes the audio input to one window. With it, the
    // description allows 1 to 32 windows per call.
    std::shared_ptr<ml::Model> fbank() {
        ml::ModelDescription description;
        const std::vector<FD::DimensionRange> batch{{1, 32}, {1, 1}, {kWindow, kWindow}};
        const std::vector<FD::DimensionRange> features{
            {1, 32}, {1, 1}, {2, 2}, {openFbankFrames ? 1 : kFbankFrames, kFbankFrames}};
        description.inputs = {FD{"audio",
                                 ml::DataType::float32,
                                 {1, 1, kWindow},
                                 {},
                                 batchedFbank ? batch : std::vector<FD::DimensionRange>{}}};
        description.outputs = {FD{"fbank_features",
                                  ml::DataType::float32,
                                  {1, 1, 2, kFbankFrames},
                                  {},
                                  batchedFbank ? features : std::vector<FD::DimensionRange>{}}};
        auto model = ml::FunctionModel::make(description, [this](const ml::FeatureProvider& in,
                                                                 ml::ModelState*) {
            const auto all = in.multiArray("audio").toFloats();
            // The number of windows in the call is derived from the flattened input length.
            const int64_t n = static_cast<int64_t>(all.size()) / kWindow;
            const bool anyReal = std::any_of(all.begin(), all.end(), [](float v) { return v != 0; });
            // A fault fires only on a real call, and only on the one whose index equals
            // faultyFbankCall.
            const FbankFault fault =
                anyReal && fbankBatches.size() == faultyFbankCall ? fbankFault : FbankFault::none;
            if (fault == FbankFault::noFeatures) {
                // The faulty call is still recorded, so the test can check that no call followed
                // it.
                fbankBatches.push_back(n);
                return ml::FeatureProvider{{"fbank_features", ml::FeatureValue::string("no features")}};
            }
            const int64_t rows = fault == FbankFault::rowShort ? n - 1 : n;
            // Row r, frame f of each window: r + the frame's first sample.
            ml::MultiArray out({rows, 1, 2, kFbankFrames}, ml::DataType::float32);
            bool real = false;
            for (int64_t w = 0; w < rows; ++w) {
                const std::vector<float> samples(all.begin() + w * kWindow, all.begin() + (w + 1) * kWindow);
                if (std::any_of(samples.begin(), samples.end(), [](float v) { return v != 0; })) {
                    fbankAudio.push_back(samples);
                    real = true;
                }
                // Every feature is its row index plus the first sample of its 160-sample frame. A
                // window's features therefore echo its own audio, and a mix-up between windows is
                // visible in the output.
                for (int64_t r = 0; r < 2; ++r)
                    for (int64_t f = 0; f < kFbankFrames; ++f)
                        out.setValue((w * 2 + r) * kFbankFrames + f,
                                     r + samples[static_cast<std::size_t>(f * 160)]);
            }
            if (real) fbankBatches.push_back(n);
            return ml::FeatureProvider{{"fbank_features", out}};
        });
        // When a preferred batch limit is set, the model is wrapped in BatchLimitedModel with that
        // limit.
        if (!fbankBatchLimit) return model;
        return std::make_shared<quillet::test::BatchLimitedModel>(std::move(model), *fbankBatchLimit);
    }

    // Element 0 of the embedding is the sum of the weights and element 1 is the first feature
    // value. A record can therefore be traced to both its mask and its window.
    std::shared_ptr<ml::Model> embedding() {
        ml::ModelDescription description;
        description.inputs = {FD{"fbank_features", ml::DataType::float32, {1, 1, 2, kFbankFrames}, {}, {}},
                              FD{"weights", ml::DataType::float32, {1, kWeights}, {}, {}}};
        description.outputs = {FD{"embedding", ml::DataType::float32, {1, 256}, {}, {}}};
        return ml::FunctionModel::make(description, [this](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto w = in.multiArray("weights").toFloats();
            if (failEmbedding && std::any_of(w.begin(), w.end(), [](float v) { return v != 0; }))
                throw std::runtime_error("embedding refused");
            weights.push_back(w);
            const auto features = in.multiArray("fbank_features").toFloats();
            ml::MultiArray out({1, 256}, ml::DataType::float32);
            float sum = 0;
            for (const float v : w) sum += v;
            out.setValue(0, sum);
            out.setValue(1, features[0]);
            return ml::FeatureProvider{{"embedding", out}};
        });
    }

    // rho[0] of each row copies embedding[0], which lets tests match rho128 to embedding256. Batch
    // sizes are recorded only when the first value is non-zero, which leaves out all-zero calls.
    PLDATransform plda() {
        ml::ModelDescription description;
        description.inputs = {FD{"embedding", ml::DataType::float32, {1, 256}, {}, {{1, 32}, {256, 256}}}};
        description.outputs = {FD{"rho", ml::DataType::float32, {1, 128}, {}, {{1, 32}, {128, 128}}}};
        return PLDATransform(ml::FunctionModel::make(description,
                                                     [this](const ml::FeatureProvider& in, ml::ModelState*) {
                                                         const auto x = in.multiArray("embedding");
                                                         const int64_t n = x.shape()[0];
                                                         if (x.value(0) != 0) pldaBatches.push_back(n);
                                                         ml::MultiArray rho({n, 128}, ml::DataType::float32);
                                                         for (int64_t i = 0; i < n; ++i)
                                                             rho.setValue(i * 128, x.value(i * 256));
                                                         return ml::FeatureProvider{{"rho", rho}};
                                                     }),
                             std::vector<double>(128, 1.0));
    }

    // Each call builds fresh scripted models that all report into this same Models object.
    OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config = smallConfig()) {
        return OfflineEmbeddingExtractor(fbank(), embedding(), plda(), config);
    }
};

// A chunk of 50 frames (0.2 s each) whose speaker s is active on frames [from, to).
SegmentationChunk chunk(int64_t index, const std::vector<std::pair<int, int>>& spans, double offset = 0) {
    SegmentationChunk c;
    c.chunkIndex = index;
    c.chunkOffsetSeconds = offset;
    c.frameDuration = 0.2;
    c.speakerWeights.assign(50, std::vector<float>(3, 0.0f));
    for (std::size_t s = 0; s < spans.size(); ++s)
        for (int f = spans[s].first; f < spans[s].second; ++f)
            c.speakerWeights[static_cast<std::size_t>(f)][s] = 1;
    return c;
}

// The stream is finished before extraction starts, so extractEmbeddings reads every chunk without
// waiting on a producer.
std::vector<TimedEmbedding> extract(OfflineEmbeddingExtractor& extractor, const std::vector<float>& audio,
                                    std::vector<SegmentationChunk> chunks) {
    auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
    for (auto& c : chunks) continuation.yield(std::move(c));
    continuation.finish();
    const ArrayAudioSampleSource source(audio);
    return extractor.extractEmbeddings(source, stream);
}

TEST(OfflineEmbeddingExtractorTest, GatesMasksAndFallsBackToTheFullMaskUnderOverlap) {
    // Gate: a fifth of 50 frames = 10; minActive = 1 s / 0.2 s = 5.
    // Speaker 0: 8 frames, too short. Speaker 1: 15 frames of which 6 overlap speaker 2, leaving 9:
    // the full mask stands in. Speaker 2: 20 frames, 14 outside the overlap: its excluded mask is used.
    Models models;
    auto extractor = models.extractor();
    const std::vector<float> audio(kWindow, 0.5f);
    // Speaker 1 is active on frames 20 to 34, so endFrame is the last active frame. The times are
    // 20 × 0.2 = 4.0 and (34 + 1) × 0.2 = 7.0. Speaker 2 keeps frames 35 to 48 once the overlap 29
    // to 34 is removed.
    const auto records = extract(extractor, audio, {chunk(7, {{0, 8}, {20, 35}, {29, 49}}, 0.0)});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].speakerIndex, 1);
    EXPECT_EQ(records[0].chunkIndex, 7);
    EXPECT_EQ(records[0].startFrame, 20);
    EXPECT_EQ(records[0].endFrame, 34);
    EXPECT_DOUBLE_EQ(records[0].startTime, 4.0);
    EXPECT_DOUBLE_EQ(records[0].endTime, 7.0);
    EXPECT_EQ(records[0].frameWeights[30], 1.0f);  // overlap kept in the fallback
    EXPECT_EQ(records[1].speakerIndex, 2);
    EXPECT_EQ(records[1].startFrame, 35);  // overlap frames 29..34 excluded
    EXPECT_EQ(records[1].frameWeights[30], 0.0f);
    for (const auto& record : records) {
        EXPECT_EQ(record.embedding256.size(), 256u);
        ASSERT_EQ(record.rho128.size(), 128u);
        EXPECT_EQ(record.rho128[0], record.embedding256[0]);
    }
    // The 50-frame masks reach the model as they are (its weight input takes 50).
    ASSERT_EQ(models.weights.size(), 3u);  // warm-up and two speakers
    EXPECT_EQ(models.weights[1], records[0].frameWeights);
}

// Thirty-five chunks of two speakers give 70 records in stream order. The PLDA step runs at most
// 32 at a time, so the batches are 32, 32 and 6. Each chunk's window is passed through the filter
// bank once.
TEST(OfflineEmbeddingExtractorTest, BatchesThePldaStepAndKeepsStreamOrder) {
    Models models;
    auto extractor = models.extractor();
    std::vector<float> audio(static_cast<std::size_t>(kWindow) * 40, 0.5f);
    std::vector<SegmentationChunk> chunks;
    for (int c = 0; c < 35; ++c) chunks.push_back(chunk(c, {{0, 20}, {30, 50}}, 10.0 * c));
    const auto records = extract(extractor, audio, chunks);
    ASSERT_EQ(records.size(), 70u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].chunkIndex, static_cast<int64_t>(i / 2));
        EXPECT_EQ(records[i].speakerIndex, static_cast<int64_t>(i % 2));
    }
    EXPECT_EQ(models.pldaBatches, (std::vector<int64_t>{32, 32, 6}));
    EXPECT_EQ(models.fbankAudio.size(), 35u);
}

TEST(OfflineEmbeddingExtractorTest, RunsTheFilterBankOnBatchesOfWindowsAsTheModelTakesAndPrefersThem) {
    // Window w starts with its own number, rises by one a filter-bank frame and falls silent after 40 + w
    // frames: its features, recentred on its own signal frames, start at -(39 + w) / 2, so a window
    // answered with another's features, or recentred on another's silence, shows in the records.
    std::vector<float> audio(static_cast<std::size_t>(kWindow) * 35, 0.0f);
    // For window w, the samples of frame f hold w + 1 + f until frame 40 + w and are zero after
    // that. The signal frames average w + 1 + (39 + w) / 2, so the first recentred feature is −(39
    // + w) / 2.
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const std::size_t w = i / kWindow, frame = i % kWindow / 160;
        if (frame < 40 + w) audio[i] = static_cast<float>(w + 1 + frame);
    }
    std::vector<SegmentationChunk> chunks;
    for (int c = 0; c < 35; ++c) chunks.push_back(chunk(c, {{0, 20}}, 10.0 * c));
    struct Case {
        bool batched;
        std::optional<int64_t> preferredBatchLimit;
        std::vector<int64_t> calls;  // windows per filter-bank prediction
    };
    // Without batching, every window is a single call. With batching there are 32 and 3 windows
    // per call. A preferred limit of 4 splits the same 35 windows into eight calls of 4 and one of
    // 3.
    const std::vector<Case> cases = {
        {false, std::nullopt, std::vector<int64_t>(35, 1)},
        {true, std::nullopt, {32, 3}},
        // A model that prefers smaller calls gets them, each answered in its place.
        {true, 4, {4, 4, 4, 4, 4, 4, 4, 4, 3}},
        {true, 1, std::vector<int64_t>(35, 1)},
        // A preferred size the model's shapes refuse: one window a call.
        {false, 4, std::vector<int64_t>(35, 1)}};
    std::vector<std::vector<TimedEmbedding>> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(runs.size());
        Models models;
        models.batchedFbank = c.batched;
        models.fbankBatchLimit = c.preferredBatchLimit;
        auto extractor = models.extractor();
        runs.push_back(extract(extractor, audio, chunks));
        EXPECT_EQ(models.fbankBatches, c.calls);
        ASSERT_EQ(models.fbankAudio.size(), 35u);
        // The recorded windows keep their original order under every batching plan.
        for (std::size_t w = 0; w < 35; ++w) EXPECT_EQ(models.fbankAudio[w][0], static_cast<float>(w + 1));
    }
    ASSERT_EQ(runs[0].size(), 35u);
    for (const auto& run : runs) {
        ASSERT_EQ(run.size(), runs[0].size());
        for (std::size_t i = 0; i < run.size(); ++i) {
            EXPECT_EQ(run[i].embedding256, runs[0][i].embedding256);
            // Each chunk gives one record, so record i comes from window i, and its feature value
            // proves the rows were not swapped.
            EXPECT_EQ(run[i].embedding256[1], -static_cast<float>(39 + i) / 2);  // its own window's features
        }
    }
}

// A filter bank that answers a batch with the wrong number of rows, or without its features, fails the
// extraction with a message that says which; a missing output names the first window of its call in its
// batch. Where
// the description fixes the features' shape, the rows land in a prepared array, and the model layer
// refuses the short answer itself.
TEST(OfflineEmbeddingExtractorTest, AFilterBankThatAnswersABatchWronglyIsAnError) {
    const std::vector<float> audio(static_cast<std::size_t>(kWindow) * 35, 0.5f);
    std::vector<SegmentationChunk> chunks;
    for (int c = 0; c < 35; ++c) chunks.push_back(chunk(c, {{0, 20}}, 10.0 * c));
    using Fault = Models::FbankFault;
    struct Case {
        bool batched;
        std::optional<int64_t> preferredBatchLimit;
        bool openFrames;
        Fault fault;
        std::size_t call;
        std::string message;
    };
    // With no preferred limit, the first batched call holds 32 windows and the second holds 3.
    // With a limit of 4, call 8 is the final call of 3 windows, and call 2 starts at window 8 of
    // the 32-window batch, which is why its reported index is 8.
    const std::vector<Case> cases = {
        {true, std::nullopt, true, Fault::rowShort, 0, "FBANK batch produced 31 outputs for 32 inputs"},
        {true, std::nullopt, true, Fault::rowShort, 1, "FBANK batch produced 2 outputs for 3 inputs"},
        {true, 4, true, Fault::rowShort, 8, "FBANK batch produced 2 outputs for 3 inputs"},
        {true, std::nullopt, false, Fault::rowShort, 0,
         "output 'fbank_features' has shape [31, 1, 2, 100] but its backing has shape [32, 1, 2, 100]"},
        // The index is the window's place in its batch: the second batch's first window is 0 again.
        {true, std::nullopt, false, Fault::noFeatures, 1,
         "FBANK model missing fbank_features output at batch index 0"},
        {true, 4, true, Fault::noFeatures, 2, "FBANK model missing fbank_features output at batch index 8"},
        {false, std::nullopt, false, Fault::noFeatures, 5,
         "FBANK model missing fbank_features output at batch index 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " at call " + std::to_string(c.call));
        Models models;
        models.batchedFbank = c.batched;
        models.fbankBatchLimit = c.preferredBatchLimit;
        models.openFbankFrames = c.openFrames;
        models.fbankFault = c.fault;
        models.faultyFbankCall = c.call;
        auto extractor = models.extractor();
        try {
            extract(extractor, audio, chunks);
            ADD_FAILURE() << "the extraction succeeded";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // Both fault kinds record the faulty call, so a count of call + 1 shows extraction stopped
        // there.
        EXPECT_EQ(models.fbankBatches.size(), c.call + 1) << "no call after the faulty one";
    }
}

TEST(OfflineEmbeddingExtractorTest, ReadsEachWindowZeroPaddedAndSkipsChunksPastTheEnd) {
    Models models;
    auto extractor = models.extractor();
    // 1.5 windows of audio numbered from 1; windows at 0 s, 10 s (half past the end) and 20 s (beyond).
    std::vector<float> audio(kWindow * 3 / 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
    const auto records = extract(
        extractor, audio, {chunk(0, {{0, 30}}, 0.0), chunk(1, {{0, 30}}, 10.0), chunk(2, {{0, 30}}, 20.0)});
    ASSERT_EQ(models.fbankAudio.size(), 2u);
    EXPECT_EQ(models.fbankAudio[1][0], 16001.0f);
    EXPECT_EQ(models.fbankAudio[1][7999], 24000.0f);
    EXPECT_EQ(models.fbankAudio[1][8000], 0.0f);
    EXPECT_EQ(models.fbankAudio[1][kWindow - 1], 0.0f);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].chunkIndex, 1);
}

// An exception carried by the finished stream is rethrown unchanged. An embedding model that
// throws propagates to the caller. A stop token already stopped raises CancellationError.
TEST(OfflineEmbeddingExtractorTest, ErrorsOfTheStreamTheModelAndCancellationReachTheCaller) {
    Models models;
    auto extractor = models.extractor();
    const std::vector<float> audio(kWindow, 0.5f);
    const ArrayAudioSampleSource source(audio);
    {
        auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
        continuation.yield(chunk(0, {{0, 30}}));
        continuation.finish(std::make_exception_ptr(std::runtime_error("segmentation broke")));
        EXPECT_THROW(
            {
                try {
                    extractor.extractEmbeddings(source, stream);
                } catch (const std::runtime_error& error) {
                    EXPECT_STREQ(error.what(), "segmentation broke");
                    throw;
                }
            },
            std::runtime_error);
    }
    {
        models.failEmbedding = true;
        EXPECT_THROW(extract(extractor, audio, {chunk(0, {{0, 30}})}), std::runtime_error);
        // Reset so later extractions from these same models can succeed.
        models.failEmbedding = false;
    }
    {
        auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
        continuation.yield(chunk(0, {{0, 30}}));
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(extractor.extractEmbeddings(source, stream, stop.get_token()), CancellationError);
    }
}

// A similarity threshold of 0 makes any mask count as similar. Chunk 1 therefore reuses chunk 0's
// embedding. Chunk 2 falls in the next two-window batch, where the cache starts empty, so it is
// embedded again.
TEST(OfflineEmbeddingExtractorTest, ReusesCachedEmbeddingsWithinOneFilterBankBatch) {
    Models models;
    auto config = smallConfig();
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.0f);
    config.embedding.batchSize = 2;  // filter-bank batches of two windows
    auto extractor = models.extractor(config);
    std::vector<float> audio(static_cast<std::size_t>(kWindow) * 4, 0.5f);
    const auto records =
        extract(extractor, audio, {chunk(0, {{0, 20}}, 0), chunk(1, {{0, 30}}, 10), chunk(2, {{0, 40}}, 20)});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].embedding256, records[0].embedding256);  // reused although the mask differs
    EXPECT_NE(records[2].embedding256, records[0].embedding256);  // a new batch starts with an empty cache
    EXPECT_EQ(models.weights.size(), 3u);                         // warm-up and chunks 0 and 2
}

// At 1600 Hz, the span 1 s to 3 s is samples 1600 to 4799. That 3200-sample span is repeated to
// fill the 16000-sample window, so window[i] = audio[1600 + i % 3200]. A first embedding value of
// 50 means all 50 weights were one.
TEST(OfflineEmbeddingExtractorTest, EmbedsASpanTiledToOneWindow) {
    Models models;
    auto extractor = models.extractor();
    std::vector<float> audio(kWindow * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 3200 + 1);
    const ArrayAudioSampleSource source(audio);
    const auto embedding = extractor.embedSpan(source, 1.0, 3.0);  // samples 1600..4799
    ASSERT_EQ(embedding.size(), 256u);
    EXPECT_EQ(embedding[0], 50.0f);  // all-ones weights
    ASSERT_EQ(models.fbankAudio.size(), 1u);
    const auto& window = models.fbankAudio[0];
    for (std::size_t i = 0; i < window.size(); i += 1000) ASSERT_EQ(window[i], audio[1600 + i % 3200]) << i;

    // A zero-length span, a span past the end and a reversed span are each reported as an empty
    // span, with both bounds printed through shortestDecimal.
    for (const auto& [start, end] :
         std::vector<std::pair<double, double>>{{3.0, 3.0}, {30.0, 40.0}, {2.5, 1.0}}) {
        try {
            extractor.embedSpan(source, start, end);
            FAIL() << start;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), "Processing failed: embedSpan: empty span [" +
                                               shortestDecimal(start) + "s, " + shortestDecimal(end) + "s)");
        }
    }
}

TEST(OfflineEmbeddingExtractorTest, ConstructionChecksTheModelsAndDerivesShapes) {
    // resolveElementCount falls back to its second argument when there is no description or no
    // shape. Given {1, 400, 0}, it ignores the zero and gives 400.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 7), 7);
    const auto constraint = [](ml::Shape shape, std::vector<ml::Shape> enumerated = {}) {
        return FD{"x", ml::DataType::float32, std::move(shape), std::move(enumerated), {}};
    };
    const auto trailingZero = constraint({1, 400, 0});
    const auto noShape = constraint({});
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&trailingZero, 7), 400);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&noShape, 7), 7);
    // An enumerated shape takes precedence over the described shape. In a raw shape, zeros are
    // filled from the fallback: {0, 3, 0, 0} with {2, 4} becomes {2, 3, 4, 4}.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(constraint({1, 160000}), {1, 1, 5}),
              (ml::Shape{1, 160000}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(constraint({1, 160000}, {{1, 1, 160000}}), {1, 5}),
              (ml::Shape{1, 1, 160000}));
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ml::Shape{0, 3, 0, 0}, {2, 4}),
              (ml::Shape{2, 3, 4, 4}));
    // tiledWindow repeats its input cyclically up to the requested length.
    EXPECT_EQ(OfflineEmbeddingExtractor::tiledWindow({1, 2}, 5), (std::vector<float>{1, 2, 1, 2, 1}));

    Models models;
    // The configured batch size is clamped into 1 to 32 to give modelBatchLimit.
    for (const auto& [batch, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {64, 32}, {7, 7}}) {
        auto config = smallConfig();
        config.embedding.batchSize = batch;
        EXPECT_EQ(models.extractor(config).modelBatchLimit(), limit);
    }
    const auto extractor = models.extractor();
    EXPECT_EQ(extractor.fbankInputShape(), (ml::Shape{1, 1, kWindow}));
    EXPECT_EQ(extractor.weightFrameCount(), kWeights);

    // Clones a model's description with one named feature renamed to "other", behind a body that
    // returns nothing. The constructor then sees that feature as missing.
    const auto renamed = [](std::shared_ptr<ml::Model> model, bool input, const std::string& from) {
        auto description = model->description();
        for (auto& feature : input ? description.inputs : description.outputs)
            if (feature.name == from) feature.name = "other";
        return ml::FunctionModel::make(
            description, [](const ml::FeatureProvider&, ml::ModelState*) { return ml::FeatureProvider{}; });
    };
    struct Case {
        std::shared_ptr<ml::Model> fbank, embedding;
        std::string description;
    };
    const std::vector<Case> cases = {
        {renamed(models.fbank(), true, "audio"), models.embedding(),
         "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {renamed(models.fbank(), false, "fbank_features"), models.embedding(),
         "FBANK model missing `fbank_features` multiarray output"},
        {models.fbank(), renamed(models.embedding(), true, "fbank_features"),
         "Embedding model missing `fbank_features` multiarray input"},
        {models.fbank(), renamed(models.embedding(), true, "weights"),
         "Embedding model missing `weights` multiarray input"},
        {models.fbank(), renamed(models.embedding(), false, "embedding"),
         "Embedding model missing `embedding` multiarray output"},
    };
    // Each missing feature makes construction throw processingFailed with a message naming the
    // model and the feature.
    for (const auto& c : cases) {
        try {
            OfflineEmbeddingExtractor(c.fbank, c.embedding, models.plda(), smallConfig());
            FAIL() << c.description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), "Processing failed: " + c.description);
        }
    }
}

}  // namespace
}  // namespace vocalith
