/*
 * Tests DiarizerManager end to end with TinyOnlineDiarizerModels, small fake segmentation and
 * embedding models whose call counters the tests read, and with twoVoices audio. The tests cover
 * chunking and progress reports, the refusal of bad chunk settings, sample rates and missing
 * models, rollback of the speaker database when a call fails, and that bad embeddings make no
 * speakers. They also cover debug output and the lower-level createTimedSegments,
 * calculateSpeakerActivities, validateAudio and validateEmbedding. Whole runs are scored against a
 * reference built by twoVoicesReference, using DiarizationDER.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Diarizer/TinyOnlineDiarizerModels.hpp"
#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"
#include "Vocalith/Diarizer/Core/DiarizerManager.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"

namespace vocalith {
namespace {

using test::TinyOnlineDiarizerModels;
using test::twoVoices;

// The turns of twoVoices: the 200 Hz voice "low" first, then "high", each ending in 0.4 s of pause.
std::vector<DERSpeakerSegment> twoVoicesReference(double seconds, double turnSeconds) {
    // Turn n runs from n*turnSeconds to (n+1)*turnSeconds - 0.4, clipped to the clip's length. For
    // 30 s with 5 s turns this gives six turns: low 0-4.6, high 5-9.6, and so on.
    std::vector<DERSpeakerSegment> turns;
    for (int turn = 0; turn * turnSeconds < seconds; ++turn) {
        turns.push_back({turn % 2 == 0 ? "low" : "high", turn * turnSeconds,
                         std::min(seconds, (turn + 1) * turnSeconds - 0.4)});
    }
    return turns;
}

// Keeps only the speaker id and the times of each segment, which is all DiarizationDER reads.
std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> segments;
    for (const auto& segment : result.segments) {
        segments.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    return segments;
}

// The manager must be initialized with models before any diarization; the default argument builds
// a fresh set of fake models.
DiarizerManager ready(const TinyOnlineDiarizerModels& tiny = {}, DiarizerConfig config = DiarizerConfig::defaults()) {
    DiarizerManager manager(config);
    manager.initialize(tiny.make());
    return manager;
}

// Fails the test when call returns normally, and checks the message only when one is given.
template <class F>
void expectDiarizerError(F&& call, DiarizerError::Kind kind, const std::string& message = {}) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.kind(), kind) << error.description();
        if (!message.empty()) {
            EXPECT_EQ(error.description(), message);
        }
    }
}

TEST(DiarizerManagerTest, TwoVoicesKeepTheirSpeakersAcrossChunksAndCalls) {
    const TinyOnlineDiarizerModels tiny;
    auto manager = ready(tiny);
    const auto audio = twoVoices(30.0);
    const auto result = manager.performCompleteDiarization(audio);

    // Three chunks, each with one turn of each voice; the database links them all to two speakers.
    EXPECT_EQ(*tiny.segmentationCalls, 3);
    // Speakers are numbered in the order they are first met, starting at "1".
    EXPECT_EQ(manager.speakerManager().speakerIds(), (std::vector<std::string>{"1", "2"}));
    ASSERT_EQ(result.segments.size(), 6u);
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& segment = result.segments[i];
        EXPECT_EQ(segment.speakerId, i % 2 == 0 ? "1" : "2");
        EXPECT_EQ(segment.embedding.size(), 256u);
        EXPECT_GT(segment.qualityScore, 0.0f);
        EXPECT_LE(segment.qualityScore, 1.0f);
    }
    EXPECT_EQ(manager.speakerManager().getSpeaker("1")->name, "Speaker 1");
    // Outside debug mode the result carries neither the database nor the timings.
    EXPECT_FALSE(result.speakerDatabase.has_value());
    EXPECT_FALSE(result.timings.has_value());

    // A collar of 0.25 s keeps the turn edges, where the fake models are least exact, out of the
    // error count.
    const auto der = DiarizationDER::compute(twoVoicesReference(30.0, 5.0), hypothesis(result), 0.01, 0.25);
    EXPECT_LT(der.der, 0.03);
    EXPECT_EQ(der.mapping, (std::map<std::string, std::string>{{"1", "low"}, {"2", "high"}}));

    // A second call, shifted in time, finds the same two speakers again and creates none.
    const auto again = manager.performCompleteDiarization(audio, 16000, 100.0);
    EXPECT_EQ(manager.speakerManager().speakerCount(), 2);
    ASSERT_EQ(again.segments.size(), result.segments.size());
    for (std::size_t i = 0; i < again.segments.size(); ++i) {
        EXPECT_EQ(again.segments[i].speakerId, result.segments[i].speakerId);
        EXPECT_NEAR(again.segments[i].startTimeSeconds, result.segments[i].startTimeSeconds + 100.0f, 1e-3);
    }
}

TEST(DiarizerManagerTest, ChunksAndReportsProgress) {
    struct Case {
        double seconds;
        DiarizerConfig config;
        std::vector<double> progress;
        int64_t chunks;
    };
    DiarizerConfig overlapping;
    overlapping.chunkDuration = 9.5f;  // 10 s
    overlapping.chunkOverlap = 0.5f;   // 1 s: chunks start at 0, 9, 18
    // With no overlap, progress after each chunk is min(chunks done × step, length) / length, and
    // a final 1.0 follows. With a 9 s step over 20 s this gives 9/20, 18/20 and 1.0 for the three
    // chunks, then 1.0 again.
    const std::vector<Case> cases = {
        {0.0, {}, {1.0}, 0},
        {3.0, {}, {1.0, 1.0}, 1},
        {20.0, {}, {0.5, 1.0, 1.0}, 2},
        {20.0, overlapping, {0.45, 0.9, 1.0, 1.0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const TinyOnlineDiarizerModels tiny;
        auto manager = ready(tiny, c.config);
        std::vector<double> progress;
        const auto result = manager.performCompleteDiarization(twoVoices(c.seconds), 16000, 2.0,
                                                               [&](double value) { progress.push_back(value); });
        ASSERT_EQ(progress.size(), c.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_NEAR(progress[i], c.progress[i], 1e-9);
        EXPECT_EQ(*tiny.segmentationCalls, c.chunks);
        // Empty audio runs no chunk and yields no segments.
        if (c.chunks == 0) {
            EXPECT_TRUE(result.segments.empty());
        }
    }

    // Two chunks of 10 s: the second voice's turn in the second chunk starts at atTime + 10 + 5.
    auto manager = ready();
    const auto result = manager.performCompleteDiarization(twoVoices(20.0), 16000, 2.0);
    ASSERT_EQ(result.segments.size(), 4u);
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 2.0, 0.02);
    // The second chunk starts 10 s in, and the high voice's turn starts 5 s into it; with atTime 2
    // that gives 17 s.
    EXPECT_NEAR(result.segments[3].startTimeSeconds, 17.0, 0.1);
}

TEST(DiarizerManagerTest, RefusesSettingsThatWouldLoopForeverOrDropAudio) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float duration, overlap;
        int64_t sampleRate;
        std::string message;
    };
    // Durations and overlaps are rounded to whole seconds first. The 0.4 s chunk rounds to 0 s,
    // and a 4.6 s overlap rounds to 5 s, the full length of a 5 s chunk.
    const std::vector<Case> cases = {
        {0.4f, 0.0f, 16000, "Processing failed: Chunk duration of 0.4 s must round to 1 to 10 s"},
        {10.0f, 10.0f, 16000, "Processing failed: Chunk overlap of 10 s must round to 0 or more and below the chunk duration"},
        {5.0f, 4.6f, 16000, "Processing failed: Chunk overlap of 4.6 s must round to 0 or more and below the chunk duration"},
        {10.0f, -1.0f, 16000, "Processing failed: Chunk overlap of -1 s must round to 0 or more and below the chunk duration"},
        {nan, 0.0f, 16000, "Processing failed: Chunk duration and overlap must be finite"},
        {10.0f, std::numeric_limits<float>::infinity(), 16000, "Processing failed: Chunk duration and overlap must be finite"},
        // Only the first 10 s of a longer chunk would reach the segmentation model.
        {15.0f, 0.0f, 16000, "Processing failed: Chunk duration of 15 s must round to 1 to 10 s"},
        // Frame times assume 16 kHz.
        {10.0f, 0.0f, 8000, "Processing failed: Sample rate 8000 Hz is not supported; the diarizer needs 16000 Hz audio"},
    };
    const auto audio = twoVoices(12.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        DiarizerConfig config;
        config.chunkDuration = c.duration;
        config.chunkOverlap = c.overlap;
        const TinyOnlineDiarizerModels tiny;
        auto manager = ready(tiny, config);
        expectDiarizerError([&] { manager.performCompleteDiarization(audio, c.sampleRate); },
                            DiarizerError::Kind::processingFailed, c.message);
        // Every setting is refused before any segmentation is run.
        EXPECT_EQ(*tiny.segmentationCalls, 0);
    }
}

TEST(DiarizerManagerTest, NeedsModelsAndAnExtractor) {
    const auto audio = twoVoices(2.0);
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    expectDiarizerError([&] { manager.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized,
                        "Diarization system not initialized. Call initialize() first.");
    expectDiarizerError([&] { manager.extractSpeakerEmbedding(audio); }, DiarizerError::Kind::notInitialized);

    const TinyOnlineDiarizerModels tiny;
    manager.initialize(tiny.make());
    EXPECT_TRUE(manager.isAvailable());
    const auto embedding = manager.extractSpeakerEmbedding(audio);  // the clip repeated to fill 10 s
    ASSERT_EQ(embedding.size(), 256u);
    // The first value of the fake embedding must be larger than 19.9.
    EXPECT_GT(embedding[0], 19.9f);

    // Without an extractor a chunk fails after its segmentation.
    manager.setEmbeddingExtractor(nullptr);
    // Segmentation runs once and the chunk then fails for lack of an extractor.
    expectDiarizerError([&] { manager.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized);
    EXPECT_EQ(*tiny.segmentationCalls, 1);

    // cleanup drops the models, so the manager is unavailable again.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectDiarizerError([&] { manager.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized);

    // A models record is a plain value: one that lacks a model installs nothing usable.
    for (const bool segmentation : {false, true}) {
        SCOPED_TRACE(segmentation);
        auto partial = tiny.make();
        (segmentation ? partial.embeddingModel : partial.segmentationModel) = nullptr;
        DiarizerManager incomplete;
        incomplete.initialize(partial);
        EXPECT_FALSE(incomplete.isAvailable());
        expectDiarizerError([&] { incomplete.performCompleteDiarization(audio); }, DiarizerError::Kind::notInitialized);
        expectDiarizerError([&] { incomplete.extractSpeakerEmbedding(audio); }, DiarizerError::Kind::notInitialized);
    }
}

TEST(DiarizerManagerTest, FailedCallLeavesTheDatabaseAsItWas) {
    struct Case {
        const char* name;
        int64_t failSegmentationFromCall;
        int throwOnProgressCall;  // counted from 1; 0 never
    };
    // The first chunk matches "alice" and creates a speaker for the other voice; then the call fails:
    // in the second chunk, or in the progress callback after the last chunk.
    const std::vector<Case> cases = {{"second chunk", 2, 0}, {"final progress", 0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyOnlineDiarizerModels tiny;
        tiny.failSegmentationFromCall = c.failSegmentationFromCall;
        auto manager = ready(tiny);
        // alice is stored with a duration of 5, which must still be 5 after the failed call.
        manager.initializeKnownSpeakers({Speaker("alice", "Alice", TinyOnlineDiarizerModels::embeddingOf(0.15), 5.0f)});
        int calls = 0;
        const auto progress = [&](double) {
            if (++calls == c.throwOnProgressCall) throw std::runtime_error("callback failed");
        };
        EXPECT_ANY_THROW(manager.performCompleteDiarization(twoVoices(20.0), 16000, 0.0, progress));
        // New speakers, alice's updated duration and the next id counter are all rolled back to
        // their state before the call.
        EXPECT_EQ(manager.speakerManager().speakerIds(), std::vector<std::string>{"alice"});
        EXPECT_EQ(manager.speakerManager().getSpeaker("alice")->duration, 5.0f);
        EXPECT_EQ(manager.speakerManager().nextSpeakerId(), 1);
    }
}

TEST(DiarizerManagerTest, SingleClipEmbeddingNeedsAFrameCountItCanServe) {
    namespace ml = platform::ml;
    using FD = ml::FeatureDescription;
    // Shapes read from a model's description, which comes with the model files; the last two have more
    // frames than the window has samples, just and far.
    const std::vector<ml::Shape> shapes = {{589}, {1, 0, 7}, {1, 160001, 7}, {1, int64_t{1} << 28, 7}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(ml::describeShape(shape));
        ml::ModelDescription description;
        description.inputs = {FD{"audio", ml::DataType::float32, {1, 1, 160000}, {}, {}}};
        description.outputs = {FD{"segments", ml::DataType::float32, shape, {}, {}}};
        TinyOnlineDiarizerModels tiny;
        auto models = tiny.make();
        models.segmentationModel = ml::FunctionModel::make(description, [](const ml::FeatureProvider&, ml::ModelState*) {
            return ml::FeatureProvider{};
        });
        DiarizerManager manager;
        manager.initialize(models);
        expectDiarizerError([&] { manager.extractSpeakerEmbedding(twoVoices(2.0)); }, DiarizerError::Kind::processingFailed,
                            "Processing failed: Cannot determine segmentation frame count from model output shape");
        // The embedding model is never reached.
        EXPECT_EQ(*tiny.embeddingCalls, 0);
    }
}

TEST(DiarizerManagerTest, HostileEmbeddingsMakeNoSpeakers) {
    namespace ml = platform::ml;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> row;
    };
    const std::vector<Case> cases = {
        {"not a number", {nan, 20}},
        {"infinite", {inf, 0}},
        {"too quiet", {0.05f, 0.05f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyOnlineDiarizerModels tiny;
        auto models = tiny.make();
        models.embeddingModel = ml::FunctionModel::make(
            tiny.embedding()->description(), [&](const ml::FeatureProvider&, ml::ModelState*) {
                // Only the first row gets values and all other entries stay zero, so every
                // speaker's embedding is invalid.
                ml::MultiArray out({3, 256}, ml::DataType::float32);
                for (std::size_t k = 0; k < c.row.size(); ++k) out.setValue(static_cast<int64_t>(k), c.row[k]);
                return ml::FeatureProvider{{"embedding", out}};
            });
        DiarizerManager manager;
        manager.initialize(models);
        manager.initializeKnownSpeakers({Speaker("alice", "Alice", TinyOnlineDiarizerModels::embeddingOf(0.15), 5.0f)});
        const auto result = manager.performCompleteDiarization(twoVoices(20.0));
        // No segments, and alice's entry is left as it was.
        EXPECT_TRUE(result.segments.empty());
        EXPECT_EQ(manager.speakerManager().speakerIds(), std::vector<std::string>{"alice"});
        EXPECT_EQ(manager.speakerManager().getSpeaker("alice")->duration, 5.0f);
    }
}

TEST(DiarizerManagerTest, SpeakersAreFoundPastOddEntriesInTheDatabase) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto manager = ready();
    auto& database = manager.speakerManager();
    // Entries a caller can store directly: embeddings of other lengths, not finite or silent, odd durations,
    // and an id beyond the numbers.
    database.upsertSpeaker("short", "Short", {1, 0, 0}, 2.0f);
    database.upsertSpeaker("empty", "Empty", {}, 2.0f);
    database.upsertSpeaker("nan", "NaN", std::vector<float>(256, nan), nan);
    database.upsertSpeaker("inf", "Inf", std::vector<float>(256, inf), inf);
    database.upsertSpeaker("zero", "Zero", std::vector<float>(256, 0.0f), 2.0f);
    // A numeric id too large for the counter sits among the other ids.
    database.upsertSpeaker("99999999999999999999", "Beyond", std::vector<float>(256, -1.0f), 2.0f);
    const auto before = database.speakerCount();

    const auto result = manager.performCompleteDiarization(twoVoices(20.0));
    std::set<std::string> ids;
    for (const auto& segment : result.segments) ids.insert(segment.speakerId);
    // Both voices still get speakers of their own, kept across the two chunks.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(result.segments.size(), 4u);
    // Exactly two speakers are added to the entries already stored.
    EXPECT_EQ(manager.speakerManager().speakerCount(), before + 2);
}

TEST(DiarizerManagerTest, QualityScoreStaysAFraction) {
    // Turns of 2.5 s put two runs of each voice in a chunk, so a voice's activity is twice a run's length.
    auto manager = ready();
    const auto result = manager.performCompleteDiarization(twoVoices(10.0, 2.5));
    ASSERT_EQ(result.segments.size(), 4u);
    // A voice's quality score is exactly 1.0 even though its activity covers two runs.
    for (const auto& segment : result.segments) EXPECT_FLOAT_EQ(segment.qualityScore, 1.0f);
}

TEST(DiarizerManagerTest, DebugModeAddsTheDatabaseAndTimings) {
    DiarizerConfig config;
    config.debugMode = true;
    auto manager = ready({}, config);
    manager.initializeKnownSpeakers({Speaker("known", "Known", std::vector<float>(256, 0.5f), 3.0f)});
    const auto result = manager.performCompleteDiarization(twoVoices(10.0));
    ASSERT_TRUE(result.speakerDatabase && result.timings);
    // The known speaker plus the two voices found in the call.
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
    EXPECT_EQ(result.speakerDatabase->at("1").size(), 256u);
    const auto& timings = *result.timings;
    EXPECT_EQ(timings.modelCompilationSeconds(), 0.25);
    EXPECT_EQ(timings.audioLoadingSeconds(), 0.0);
    EXPECT_GT(timings.segmentationSeconds(), 0.0);
    // The total is the sum of the segmentation, embedding and clustering times.
    EXPECT_DOUBLE_EQ(timings.totalInferenceSeconds(),
                     timings.segmentationSeconds() + timings.embeddingExtractionSeconds() + timings.speakerClusteringSeconds());
    EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST(DiarizerManagerTest, OverlappedFramesStayOutOfEmbeddingsButCountAsActivity) {
    namespace ml = platform::ml;
    using FD = ml::FeatureDescription;
    // Frames 0-99 hold speakers 0 and 1 together (class 4), frames 100-299 speaker 0 alone.
    ml::ModelDescription segmentation;
    segmentation.inputs = {FD{"audio", ml::DataType::float32, {1, 1, 160000}, {}, {}}};
    segmentation.outputs = {FD{"segments", ml::DataType::float32, {1, 589, 7}, {}, {}}};
    DiarizerModels models;
    models.segmentationModel = ml::FunctionModel::make(segmentation, [](const ml::FeatureProvider&, ml::ModelState*) {
        ml::MultiArray scores({1, 589, 7}, ml::DataType::float32);
        // Frames 0-99 get class 4, frames 100-299 get class 1, and all later frames get class 0.
        for (int64_t f = 0; f < 589; ++f) scores.setValue(f * 7 + (f < 100 ? 4 : f < 300 ? 1 : 0), 1.0);
        return ml::FeatureProvider{{"segments", scores}};
    });
    std::vector<std::vector<float>> masks;
    models.embeddingModel = ml::FunctionModel::make(
        TinyOnlineDiarizerModels{}.embedding()->description(), [&](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto mask = in.multiArray("mask").toFloats();
            masks.emplace_back(mask.begin(), mask.begin() + 589);
            ml::MultiArray out({3, 256}, ml::DataType::float32);
            // Writes 5.0 into element n-1 of the first row on the nth call; only one call happens
            // here.
            out.setValue(masks.size() - 1, 5.0);  // one direction per local speaker
            return ml::FeatureProvider{{"embedding", out}};
        });
    DiarizerManager manager;
    manager.initialize(models);
    const auto result = manager.performCompleteDiarization(std::vector<float>(160000, 0.1f));

    // Speaker 1 speaks only over speaker 0, so its mask is empty and skips the model, as silent speaker 2 does.
    ASSERT_EQ(masks.size(), 1u);
    // Speaker 0's mask covers only its lone frames 100-299 and leaves out the overlapped frames
    // 0-99.
    for (int64_t f = 0; f < 589; ++f) EXPECT_EQ(masks[0][static_cast<std::size_t>(f)], f >= 100 && f < 300 ? 1.0f : 0.0f) << f;
    // Speaker 1's embedding is all zeros, so it gets no speaker and no segment despite 100 active frames.
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 1e-6);
    // The segment spans frames 0 to 300, overlap included: 300 × 0.016875 s = 5.0625 s.
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 300 * 0.016875, 1e-5);
    // Activity counts overlapped frames for both speakers: 300 for speaker 0, 100 for speaker 1,
    // and 0 for the silent speaker 2.
    EXPECT_EQ(DiarizerManager::calculateSpeakerActivities(manager.segmentationProcessor().getSegments(
                  std::vector<float>(160000, 0.1f), *models.segmentationModel, 160000).segments),
              (std::vector<float>{300, 100, 0}));
}

TEST(DiarizerManagerTest, ActivityMustExceedTheMinimumToMakeSegments) {
    DiarizerManager manager;
    // Speaker 0 active in frames 5-16 (12 frames) and 30-39 (10 frames).
    std::vector<std::vector<float>> frames(50, std::vector<float>(3, 0.0f));
    // Only the run in frames 5-16 is set.
    for (int f = 5; f < 17; ++f) frames[static_cast<std::size_t>(f)][0] = 1;
    const DiarizerManager::Segments segments{frames};
    const std::vector<std::vector<float>> embeddings(3, std::vector<float>(256, 1.0f));
    DiarizerConfig config;
    config.minSpeechDuration = 0.1f;
    DiarizerManager lenient(config);
    // The window starts 3 s into the audio, so every segment time is offset by 3 s.
    const SlidingWindow window{3.0};
    // The last two arguments give the id and the activity of each local speaker; only speaker 0
    // has an id.
    const auto made = lenient.createTimedSegments(segments, window, embeddings, {"7", "", ""}, {12, 0, 0});
    ASSERT_EQ(made.size(), 1u);
    // Start 3 + 5 × 0.016875 s; the end below uses frame 17, the first frame after the run.
    EXPECT_NEAR(made[0].startTimeSeconds, 3.0 + 5 * 0.016875, 1e-6);
    EXPECT_NEAR(made[0].endTimeSeconds, 3.0 + 17 * 0.016875, 1e-6);
    EXPECT_EQ(made[0].speakerId, "7");
    EXPECT_FLOAT_EQ(made[0].qualityScore, 1.0f);
    // The same run with an activity of 9 instead of 12 yields nothing.
    EXPECT_TRUE(lenient.createTimedSegments(segments, window, embeddings, {"7", "", ""}, {9, 0, 0}).empty());
    // A speaker with an empty id gets no segment.
    EXPECT_TRUE(lenient.createTimedSegments(segments, window, embeddings, {"", "", ""}, {12, 0, 0}).empty());
    // The default minimum speech of 1 s drops a run of 0.2 s.
    EXPECT_TRUE(manager.createTimedSegments(segments, window, embeddings, {"7", "", ""}, {12, 0, 0}).empty());
}

TEST(DiarizerManagerTest, ValidatesAudioAndEmbeddings) {
    const DiarizerManager manager;
    // Empty audio reports all three issues, in this order.
    const auto empty = manager.validateAudio(std::vector<float>{});
    EXPECT_FALSE(empty.isValid);
    EXPECT_EQ(empty.durationSeconds, 0.0f);
    EXPECT_EQ(empty.issues, (std::vector<std::string>{"Audio too short (minimum 1 second)", "No audio data",
                                                      "Audio too quiet or silent"}));
    // 8000 samples at 16 kHz is 0.5 s, short of the one-second minimum.
    EXPECT_EQ(manager.validateAudio(std::vector<float>(8000, 0.5f)).issues,
              std::vector<std::string>{"Audio too short (minimum 1 second)"});
    EXPECT_EQ(manager.validateAudio(std::vector<float>(32000, 0.001f)).issues,
              std::vector<std::string>{"Audio too quiet or silent"});
    // 32000 samples give 2 s of audio.
    const auto good = manager.validateAudio(std::vector<float>(32000, 0.5f));
    EXPECT_TRUE(good.isValid);
    EXPECT_EQ(good.durationSeconds, 2.0f);

    struct Case {
        std::vector<float> embedding;
        bool valid;
    };
    // An embedding of length one is valid; an empty one, a near-silent one, or one holding NaN or
    // infinity is not.
    const std::vector<Case> cases = {
        {{}, false},
        {std::vector<float>(256, 0.005f), false},  // norm 0.08
        {{0.2f}, true},
        {{0.2f, std::numeric_limits<float>::quiet_NaN()}, false},
        {{0.2f, std::numeric_limits<float>::infinity()}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(manager.validateEmbedding(c.embedding), c.valid) << c.embedding.size();
}

}  // namespace
}  // namespace vocalith
