#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Diarizer/TinySortformerModels.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::TempDir;

constexpr double low = 200, high = 1200;

// The tiny model, loaded once per process (every copy shares the model; each diarizer gets its own arrays).
const SortformerModels& tinyModels() {
    static const SortformerModels models = [] {
        TempDir temp;
        test::writeTinySortformer(temp / "Sortformer.mlmodelc");
        return SortformerModels::load(SortformerConfig::defaults(), temp / "Sortformer.mlmodelc",
                                      ml::ComputeUnits::cpuOnly);
    }();
    return models;
}

std::unique_ptr<SortformerDiarizer> tinyDiarizer() {
    auto diarizer = std::make_unique<SortformerDiarizer>();
    diarizer->initialize(SortformerModels(SortformerConfig::defaults(), tinyModels().mainModel(), 0));
    return diarizer;
}

// Constant probabilities and zero embeddings; call number `*failOn` (from 1) throws.
std::shared_ptr<ml::Model> scriptedModel(std::shared_ptr<std::atomic<int>> calls,
                                         std::shared_ptr<std::atomic<int>> failOn) {
    return ml::FunctionModel::make(
        test::tinySortformerDescription(), [=](const ml::FeatureProvider& in, ml::ModelState*) {
            if (++*calls == failOn->load()) throw std::runtime_error("scripted failure");
            const auto frames = (static_cast<std::int64_t>(in.multiArray("chunk_lengths").value(0)) + 7) / 8;
            ml::MultiArray preds({1, 242, 4}, ml::DataType::float32);
            for (std::int64_t i = 0; i < preds.count(); ++i) preds.setValue(i, 0.7);
            ml::MultiArray lengths({1}, ml::DataType::int32);
            lengths.setValue(0, static_cast<double>(frames));
            return ml::FeatureProvider{
                {"speaker_preds", preds},
                {"chunk_pre_encoder_embs", ml::MultiArray({1, 14, 512}, ml::DataType::float32)},
                {"chunk_pre_encoder_lengths", lengths}};
        });
}

void expectError(SortformerError::Kind kind, const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

TEST(SortformerDiarizerTest, BeforeInitializeOnlyBuffering) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.targetSampleRate(), 16000);
    EXPECT_NEAR(*diarizer.modelFrameHz(), 12.5, 1e-5);
    EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);
    diarizer.addAudio(std::vector<float>(20000, 0.1f));
    expectError(SortformerError::Kind::notInitialized, [&] { diarizer.process(); });
    expectError(SortformerError::Kind::notInitialized, [&] { diarizer.finalizeSession(); });
    expectError(SortformerError::Kind::notInitialized, [&] {
        diarizer.processComplete(std::vector<float>(100), std::nullopt, std::nullopt, true, {});
    });
    EXPECT_EQ(diarizer.enrollSpeaker({}, std::nullopt, "Ann", false), nullptr);
    // Initialising drops the audio buffered so far.
    diarizer.initialize(SortformerModels(SortformerConfig::defaults(), tinyModels().mainModel(), 0));
    EXPECT_FALSE(diarizer.process());
}

// The first chunk can be cut at 16,680 samples, every later one 7,680 samples on.
TEST(SortformerDiarizerTest, ChunkThresholds) {
    auto diarizer = tinyDiarizer();
    const auto audio = test::toneTurns({{2.0, low}});
    diarizer->addAudio(std::span(audio.data(), 16679));
    EXPECT_FALSE(diarizer->process());
    diarizer->addAudio(std::span(audio.data() + 16679, 1));
    const auto first = diarizer->process();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkResult.startFrame, 0);
    EXPECT_EQ(first->chunkResult.finalizedPredictions.size(), 24u);
    EXPECT_EQ(first->chunkResult.tentativePredictions.size(), 28u);
    diarizer->addAudio(std::span(audio.data() + 16680, 24359 - 16680));
    EXPECT_FALSE(diarizer->process());
    const auto second = diarizer->process(std::span(audio.data() + 24359, 1), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunkResult.startFrame, 6);
    EXPECT_EQ(second->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);

    // Ten seconds in one call, one process call: every complete chunk in one update.
    diarizer->reset();
    const auto ten = test::toneTurns({{10.0, high}});
    diarizer->addAudio(ten);
    const auto all = diarizer->process();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->chunkResult.finalizedFrameCount, 6 * ((160000 - 16680) / 7680 + 1));
}

TEST(SortformerDiarizerTest, FinalizeSessionPadsTheEnd) {
    auto diarizer = tinyDiarizer();
    diarizer->addAudio(test::toneTurns({{1.0, low}, {1.0, 0}}));
    diarizer->process();
    EXPECT_EQ(diarizer->numFramesProcessed(), 12);  // two chunks before the end is known
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update);
    // The padded end gives 201 mel frames: a third chunk, then its look-ahead is final too.
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 25);
    EXPECT_EQ(diarizer->timeline()->numTentativeFrames(), 0);
    EXPECT_FALSE(diarizer->finalizeSession());
    diarizer->addAudio(std::vector<float>(20000, 0.1f));
    EXPECT_FALSE(diarizer->process(std::vector<float>(20000, 0.1f), std::nullopt));
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);

    // Everything already run: the tentative frames become final.
    diarizer->reset();
    diarizer->addAudio(std::vector<float>(16680, 0.0f));
    diarizer->process();
    diarizer->finalizeSession();
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 13);
}

TEST(SortformerDiarizerTest, StreamingEqualsTheWholeRecordingRun) {
    const auto audio =
        test::toneTurns({{1.3, low}, {0.4, 0}, {1.5, high}, {0.7, low}, {0.9, 0}, {2.1, high}});
    auto streamed = tinyDiarizer();
    for (std::size_t at = 0; at < audio.size(); at += 1234) {
        streamed->process(std::span(audio.data() + at, std::min<std::size_t>(1234, audio.size() - at)),
                          std::nullopt);
    }
    streamed->finalizeSession();
    auto whole = tinyDiarizer();
    whole->processComplete(audio, std::nullopt, std::nullopt, true, {});

    const auto a = streamed->timeline()->finalizedPredictions();
    const auto b = whole->timeline()->finalizedPredictions();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << i;
    // The tones land in their own slots.
    float lowFrame = whole->timeline()->probability(0, 5), highFrame = whole->timeline()->probability(1, 30);
    EXPECT_GT(lowFrame, 0.5f);
    EXPECT_GT(highFrame, 0.5f);
    EXPECT_LT(whole->timeline()->probability(1, 5), 0.5f);
}

TEST(SortformerDiarizerTest, OtherRatesAreCountedAfterResampling) {
    auto diarizer = tinyDiarizer();
    std::vector<float> audio(8000, 0.0f);
    diarizer->addAudio(audio, 8000.0);  // 16,000 samples at 16 kHz
    EXPECT_FALSE(diarizer->process());
    EXPECT_TRUE(diarizer->process(std::vector<float>(400, 0.0f), 8000.0));
}

TEST(SortformerDiarizerTest, ConfigurationMismatchIsOnlyLogged) {
    SortformerConfig config = SortformerConfig::defaults();
    config.chunkRightContext = 6;
    SortformerDiarizer diarizer(config);
    testing::internal::CaptureStderr();
    diarizer.initialize(SortformerModels(config, tinyModels().mainModel(), 0));
    const auto logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_NE(logged.find("diarizer(chunkLen=6, leftCtx=1, rightCtx=6, fifoLen=40, spkcacheLen=188) vs "
                          "model(chunkLen=6, leftCtx=1, rightCtx=7, fifoLen=40, spkcacheLen=188)"),
              std::string::npos)
        << logged;
}

// A chunk that fails after others ran in the same call: those reach the timeline, in step with the state.
TEST(SortformerDiarizerTest, AFailedChunkKeepsStateAndTimelineInStep) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failOn = std::make_shared<std::atomic<int>>(3);
    SortformerDiarizer diarizer;
    diarizer.initialize(SortformerModels(SortformerConfig::defaults(), scriptedModel(calls, failOn), 0));
    diarizer.addAudio(std::vector<float>(16680 + 3 * 7680, 0.0f));  // four chunks
    EXPECT_THROW(diarizer.process(), std::runtime_error);
    EXPECT_EQ(diarizer.numFramesProcessed(), 12);
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 12);
    EXPECT_EQ(diarizer.state().fifoLength, 12);
    failOn->store(0);
    const auto rest = diarizer.process();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->chunkResult.startFrame, 12);
    EXPECT_EQ(rest->chunkResult.finalizedFrameCount, 12);
    EXPECT_EQ(diarizer.state().fifoLength, 24);
}

// An enrolment whose third chunk fails leaves no frames of the voice sample on the timeline, so the
// timeline and the frame count start the next session together.
TEST(SortformerDiarizerTest, AFailedEnrolmentLeavesTheTimelineEmpty) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto failOn = std::make_shared<std::atomic<int>>(3);
    SortformerDiarizer diarizer;
    diarizer.initialize(SortformerModels(SortformerConfig::defaults(), scriptedModel(calls, failOn), 0));
    EXPECT_THROW(diarizer.enrollSpeaker(std::vector<float>(48000, 0.1f), std::nullopt, "Ann", false),
                 std::runtime_error);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_FALSE(diarizer.timeline()->hasSegments());
    failOn->store(0);
    diarizer.addAudio(std::vector<float>(16680, 0.1f));
    const auto update = diarizer.process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(diarizer.timeline()->numFinalizedFrames(), 6);
}

// A long recording appended in one call: running its chunks costs time in proportion to its length,
// not to its square (the buffered frames must not be moved down again for every chunk).
TEST(SortformerDiarizerTest, RunningLongAppendedAudioTakesLinearTime) {
    const auto secondsToProcess = [](std::int64_t minutes) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        SortformerDiarizer diarizer;
        diarizer.initialize(SortformerModels(SortformerConfig::defaults(),
                                             scriptedModel(calls, std::make_shared<std::atomic<int>>(0)), 0));
        diarizer.addAudio(std::vector<float>(static_cast<std::size_t>(16000 * 60 * minutes), 0.01f));
        const auto start = quillet::test::threadProcessorSeconds();
        const auto update = diarizer.process();
        const double seconds = quillet::test::threadProcessorSeconds() - start;
        EXPECT_TRUE(update);
        return seconds;
    };
    // The better of two runs each, so that one stall of the machine does not decide.
    const double shortRun = std::min(secondsToProcess(8), secondsToProcess(8));
    const double longRun = std::min(secondsToProcess(32), secondsToProcess(32));
    // Four times the audio: four times the time when linear (up to 3.6 measured), sixteen when quadratic.
    EXPECT_LT(longRun, 10 * shortRun) << shortRun << " s for 8 minutes, " << longRun << " s for 32";
}

// Streaming straight after a whole-recording run: the first streamed chunk has no left context and is
// taken as such, so its whole core is confirmed.
TEST(SortformerDiarizerTest, StreamingAfterAWholeRecordingRun) {
    auto diarizer = tinyDiarizer();
    diarizer->processComplete(test::toneTurns({{3.0, low}}), std::nullopt, std::nullopt, false, {});
    diarizer->addAudio(test::toneTurns({{16680.0 / 16000.0, high}}));
    const auto update = diarizer->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
}

// Contexts are settable without range checks; a negative one must not make the cut reach outside the
// buffered frames. It counts as no context: without look-ahead a chunk runs on the first two mel frames.
TEST(SortformerDiarizerTest, NegativeContextsCountAsNone) {
    struct Case {
        std::int64_t left, right, firstFinalized, firstTentative;
    };
    for (const auto& c : {Case{1, -1, 1, 0}, Case{-1, 7, 6, 7}, Case{-2, -3, 1, 0}}) {
        SCOPED_TRACE(c.left * 10 + c.right);
        SortformerConfig config;
        config.chunkLeftContext = c.left;
        config.chunkRightContext = c.right;
        SortformerDiarizer diarizer(config);
        diarizer.initialize(SortformerModels(SortformerConfig::defaults(), tinyModels().mainModel(), 0));
        std::optional<DiarizerTimelineUpdate> first;
        for (int i = 0; i < 40 && !first; ++i)
            first = diarizer.process(std::vector<float>(500, 0.01f), std::nullopt);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->chunkResult.finalizedFrameCount, c.firstFinalized);
        EXPECT_EQ(first->chunkResult.tentativeFrameCount, c.firstTentative);
        diarizer.process(std::vector<float>(16000, 0.01f), std::nullopt);
        diarizer.finalizeSession();
        EXPECT_GT(diarizer.numFramesProcessed(), 12);
    }
}

TEST(SortformerDiarizerTest, ResetAndCleanup) {
    auto diarizer = tinyDiarizer();
    diarizer->process(test::toneTurns({{2.0, low}}), std::nullopt);
    EXPECT_GT(diarizer->state().fifoLength, 0);
    diarizer->reset();
    EXPECT_TRUE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->state().fifoLength, 0);
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_TRUE(diarizer->state().meanSilenceEmbedding.empty());
    expectError(SortformerError::Kind::notInitialized, [&] { diarizer->process(); });
}

// MARK: - Whole recording and enrolment

TEST(SortformerDiarizerTest, WholeRecordingRunCountsAndReportsProgress) {
    auto diarizer = tinyDiarizer();
    EXPECT_EQ(diarizer->processComplete(std::vector<float>(16000), std::nullopt, std::nullopt, true, {})
                  ->numFrames(),
              0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    std::vector<std::vector<std::int64_t>> progress;
    const auto timeline =
        diarizer->processComplete(test::toneTurns({{2.0, low}}), std::nullopt, std::nullopt, false,
                                  [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                      progress.push_back({done, total, chunks});
                                  });
    EXPECT_EQ(timeline, diarizer->timeline());
    EXPECT_EQ(progress, (std::vector<std::vector<std::int64_t>>{
                            {7680, 32000, 1}, {15360, 32000, 2}, {23040, 32000, 3}}));
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);
    EXPECT_EQ(timeline->numFinalizedFrames(), 18);
    EXPECT_EQ(timeline->numTentativeFrames(), 7);
}

// The progress callback runs while the run holds the diarizer. Reading the diarizer from it works;
// changing it is refused, not left to deadlock on the lock its own run holds.
TEST(SortformerDiarizerTest, ProgressCallbackMayReadButNotChangeTheDiarizer) {
    auto diarizer = tinyDiarizer();
    std::vector<std::int64_t> fifoSeen;
    int refused = 0;
    diarizer->processComplete(
        test::toneTurns({{2.0, low}}), std::nullopt, std::nullopt, true,
        [&](std::int64_t, std::int64_t, std::int64_t) {
            EXPECT_TRUE(diarizer->isAvailable());
            EXPECT_EQ(diarizer->timeline(), diarizer->timeline());
            fifoSeen.push_back(diarizer->state().fifoLength);
            for (const auto& change : std::vector<std::function<void()>>{
                     [&] { diarizer->process(); },
                     [&] { diarizer->addAudio(std::vector<float>(10), std::nullopt); },
                     [&] { diarizer->finalizeSession(); },
                     [&] { diarizer->enrollSpeaker(std::vector<float>(10), std::nullopt, "Ann", false); }}) {
                try {
                    change();
                } catch (const SortformerError& error) {
                    if (error.kind() == SortformerError::Kind::invalidState) ++refused;
                }
            }
            // These cannot throw: they do nothing.
            diarizer->addAudio(std::vector<float>(10));
            diarizer->reset();
            diarizer->cleanup();
        });
    EXPECT_EQ(fifoSeen, (std::vector<std::int64_t>{6, 12, 18}));
    EXPECT_EQ(refused, 12);
    EXPECT_EQ(diarizer->numFramesProcessed(), 25);
    EXPECT_EQ(diarizer->timeline()->numFinalizedFrames(), 25);
}

// A file is decoded to 16 kHz mono first: a 32 kHz recording gives the frames of its 16 kHz samples.
TEST(SortformerDiarizerTest, WholeRecordingRunFromAFile) {
    TempDir temp;
    const auto audio = test::toneTurns({{4.0, 0}});
    const std::vector<float> doubled(audio.size() * 2, 0.0f);
    const auto bytes = AudioWAV::data(doubled, 32000, false);
    quillet::test::writeFile(temp / "tone.wav", std::string(bytes.begin(), bytes.end()));
    auto fromFile = tinyDiarizer();
    fromFile->processCompleteFile(temp / "tone.wav", std::nullopt, true, {});
    auto fromSamples = tinyDiarizer();
    fromSamples->processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_EQ(fromFile->numFramesProcessed(), fromSamples->numFramesProcessed());
    EXPECT_GT(fromFile->numFramesProcessed(), 0);
}

// The warnings of an enrolment, step by step (the closing info line goes to the system log only).
TEST(SortformerDiarizerTest, EnrolmentWarnings) {
    auto diarizer = tinyDiarizer();
    struct Case {
        std::function<std::shared_ptr<DiarizerSpeaker>()> enrol;
        bool enrolled;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {[&] { return diarizer->enrollSpeaker({}, std::nullopt, std::nullopt, false); },
         false,
         {"Failed to enroll speaker (no name) because no speech detected"}},
        {[&] {
             return diarizer->enrollSpeaker(test::toneTurns({{2.0, 0}}), std::nullopt, "Ann", false);
         },
         false,
         {"Failed to enroll speaker named 'Ann' because no speech detected"}},
        {[&] {
             return diarizer->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Ann", false);
         },
         true,
         {}},
        {[&] {
             diarizer->process(test::toneTurns({{2.0, low}}), std::nullopt);
             return diarizer->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Dee", true);
         },
         true,
         {"Trying to enroll a speaker while timeline has segments; timeline will be reset",
          "Newly-enrolled speaker named 'Dee' will overwrite the old one named Ann at index 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "" : c.lines.front());
        testing::internal::CaptureStderr();
        const auto speaker = c.enrol();
        const auto logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(speaker != nullptr, c.enrolled);
        for (const auto& line : c.lines)
            EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
}

TEST(SortformerDiarizerTest, EnrolmentNamesTheSlotAndKeepsIt) {
    auto diarizer = tinyDiarizer();
    const auto before = diarizer->state();

    // Half a second: no chunk runs, the memory is untouched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(diarizer->enrollSpeaker(test::toneTurns({{0.5, low}}), std::nullopt, "Ann", false), nullptr);
    const auto logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        logged.find(
            "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at least "
            "1.04 seconds of speech."),
        std::string::npos)
        << logged;
    EXPECT_EQ(diarizer->state().fifoLength, before.fifoLength);

    const auto ann = diarizer->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Ann", false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->index(), 0);
    EXPECT_EQ(ann->name(), "Ann");
    EXPECT_GT(diarizer->state().fifoLength, 0);
    EXPECT_FALSE(diarizer->timeline()->hasSegments());
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // The same voice again: the slot is Ann's.
    testing::internal::CaptureStderr();
    EXPECT_EQ(diarizer->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Bea", false), nullptr);
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("diarizer matched existing speaker 'Ann' at index 0"),
        std::string::npos);
    EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ann");
    // Without a name the known one stays.
    const auto unnamed =
        diarizer->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name(), "Ann");
    const auto high1 = diarizer->enrollSpeaker(test::toneTurns({{2.0, high}}), std::nullopt, "Cy", false);
    ASSERT_TRUE(high1);
    EXPECT_EQ(high1->index(), 1);

    // A whole run right after enrolment keeps the enrolled speakers and their memory.
    const auto timeline = diarizer->processComplete(test::toneTurns({{2.0, low}, {2.0, high}}), std::nullopt,
                                                    std::nullopt, true, {});
    EXPECT_EQ(timeline->speakers().size(), 2u);
    EXPECT_EQ(timeline->speakers().at(0)->name(), "Ann");
    EXPECT_TRUE(timeline->hasSegments());

    // After streaming, a whole run starts from an empty memory unless told to keep it.
    diarizer->addAudio(std::vector<float>(1000));
    diarizer->processComplete(test::toneTurns({{2.0, low}}), std::nullopt, std::nullopt, true, {});
    for (const auto& [index, speaker] : diarizer->timeline()->speakers())
        EXPECT_FALSE(speaker->name()) << index;

    const auto overwritten = tinyDiarizer();
    overwritten->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Ann", false);
    const auto dee = overwritten->enrollSpeaker(test::toneTurns({{2.0, low}}), std::nullopt, "Dee", true);
    ASSERT_TRUE(dee);
    EXPECT_EQ(overwritten->timeline()->speakers().at(0)->name(), "Dee");
}

}  // namespace
}  // namespace vocalith
