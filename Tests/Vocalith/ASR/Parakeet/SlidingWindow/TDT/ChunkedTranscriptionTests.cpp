#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"

using namespace vocalith;

namespace {

// Frame-coded audio has a token in every frame, more than the decoder's usual cap of tokens per window.
ASRConfig configWith(int64_t workers, bool dualDecode = false) {
    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxTokensPerChunk = 1000;
    return ASRConfig(16000, tdt, 1024, workers, true, 480000, std::nullopt, dualDecode);
}

struct ChunkedRecogniser {
    framecoded::Models coded;
    std::unique_ptr<AsrManager> manager;

    explicit ChunkedRecogniser(ASRConfig config, framecoded::Models::Observer observer = {},
                               AsrModelVersion version = AsrModelVersion::v3)
        : coded(std::move(observer), version), manager(std::make_unique<AsrManager>(config, coded.models)) {}
};

std::vector<double> drainProgress(AsyncStream<double>& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

// 3 minutes of frame-coded audio ending in half a frame.
struct ThreeMinutes {
    std::vector<int64_t> ids = framecoded::idSequence(2251);
    std::vector<float> audio;
    ThreeMinutes() : audio(framecoded::audioFor(ids)) { audio.resize(audio.size() - 640); }
};

}  // namespace

TEST(ChunkedTranscriptionTests, FrameCodedTranscriptIsExactlyTheFramesIds) {
    const ThreeMinutes recording;
    quillet::test::TempDir dir;
    quillet::test::writeWavFile(dir / "coded.wav", 16000, 1, recording.audio, true);
    std::filesystem::create_directory(dir / "tmp");
    quillet::test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());

    struct Case {
        const char* name;
        int64_t workers;
        bool diskBacked;
        AsrModelVersion version;
    };
    const Case cases[]{{"memory, 1 worker", 1, false, AsrModelVersion::v3},
                       {"memory, 4 workers", 4, false, AsrModelVersion::v3},
                       {"disk, 1 worker", 1, true, AsrModelVersion::v3},
                       {"disk, 4 workers", 4, true, AsrModelVersion::v3},
                       {"mel context, 4 workers", 4, false, AsrModelVersion::v2}};
    for (const Case& c : cases) {
        ChunkedRecogniser r(configWith(c.workers), {}, c.version);
        TdtDecoderState state(2);
        const ASRResult result = c.diskBacked ? r.manager->transcribeFile(dir / "coded.wav", state)
                                              : r.manager->transcribe(recording.audio, state);
        EXPECT_EQ(result.text, r.manager->convertTokensToText(recording.ids)) << c.name;
        EXPECT_DOUBLE_EQ(result.duration, double(recording.audio.size()) / 16000.0) << c.name;
        ASSERT_TRUE(result.tokenTimings) << c.name;
        ASSERT_EQ(result.tokenTimings->size(), recording.ids.size()) << c.name;
        // Every token at its own frame (one frame of emission delay): the offsets of every chunk are right.
        for (std::size_t i = 1; i < recording.ids.size(); ++i) {
            ASSERT_NEAR((*result.tokenTimings)[i].startTime, double(i - 1) * 0.08, 1e-6)
                << c.name << " token " << i;
        }
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp")) << c.name;
    }
}

TEST(ChunkedTranscriptionTests, DualDecodeRoadDecodesToTheEndOfTheAudio) {
    // A pause 49 frames before the last regular boundary pulls the last planned chunk back, so that its
    // window ends about 1.9 s before the recording does.
    std::vector<int64_t> ids = framecoded::idSequence(648);
    ids[436] = 2;
    ids[437] = 1;
    ids[438] = 2;
    std::vector<float> audio = framecoded::audioFor(ids);
    audio.resize(829000);
    ChunkedRecogniser r(configWith(4, true));
    const ChunkProcessor probe =
        ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(audio), 829000);
    const auto plan = probe.silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_EQ(plan.size(), 4u);
    ASSERT_EQ(plan.back().start, 437 * 1280);

    TdtDecoderState state(2);
    const ASRResult result = r.manager->transcribe(audio, state);
    EXPECT_EQ(result.text, r.manager->convertTokensToText(ids));
}

TEST(ChunkedTranscriptionTests, DualDecodeProbesChooseAPlan) {
    using Probe = ChunkProcessor::ProbeStatistics;
    struct Case {
        const char* name;
        Probe probe;
        char chosen;
    };
    const Case cases[]{
        {"C finds more, agrees and is as sure", {100, 90.0f, 100, 90.0f, 120, 110.4f, 80}, 'C'},
        {"C too sure of itself", {100, 90.0f, 100, 90.0f, 120, 112.8f, 80}, 'A'},
        {"C agrees too little", {100, 90.0f, 100, 90.0f, 120, 110.4f, 74}, 'A'},
        {"B fewer and surer", {100, 85.0f, 80, 68.8f, 100, 85.0f, 100}, 'B'},
        {"B far fewer", {100, 85.0f, 55, 55.0f, 100, 85.0f, 100}, 'A'},
        {"B nearly as many", {100, 85.0f, 95, 90.0f, 100, 85.0f, 100}, 'A'},
        {"nothing decoded", {}, 'A'},
    };
    for (const Case& c : cases) EXPECT_EQ(ChunkProcessor::arbitrate(c.probe).first, c.chosen) << c.name;
    EXPECT_EQ(ChunkProcessor::arbitrate({}).second,
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
    EXPECT_EQ(ChunkProcessor::arbitrate({4, 3.0f, 2, 1.0f, 5, 3.75f, 3}).second,
              "[dual-decode probe] A=(n=4, conf=0.75) B=(n=2, conf=0.5) C=(n=5, conf=0.75) B/A=0.5 C/A=1.25 "
              "C-agree=0.75 -> C");
}

TEST(ChunkedTranscriptionTests, ProgressEndsInOneAndCancellationStopsEveryWorker) {
    const ThreeMinutes recording;
    {
        ChunkedRecogniser r(configWith(4));
        const auto progress = r.manager->transcriptionProgressStream();
        TdtDecoderState state(2);
        r.manager->transcribe(recording.audio, state);
        const std::vector<double> seen = drainProgress(*progress);
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen.front(), 0.0);
        EXPECT_EQ(seen.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_LT(seen[seen.size() - 2], 1.0);
    }

    // With mel context (v2) 500,000 samples make three chunks; the one that reaches the end reports nothing.
    {
        ChunkedRecogniser r(configWith(4), {}, AsrModelVersion::v2);
        std::vector<float> audio = framecoded::audioFor(framecoded::idSequence(391));
        audio.resize(500000);
        std::vector<double> fractions;
        const ASRResult result =
            ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(audio), 500000)
                .process(
                    *r.manager, std::chrono::steady_clock::now(), [&](double f) { fractions.push_back(f); },
                    std::nullopt);
        ASSERT_EQ(fractions.size(), 2u);
        EXPECT_NEAR(fractions[0], 0.47616, 1e-12);
        EXPECT_NEAR(fractions[1], 0.88832, 1e-12);
        // Chunk 1 starts at sample 206,080 (frame 161) and reads from 204,800 with one frame of context.
        // Its frame offset is 160, the window's first sample, not 161: the decoder skips the context frame
        // itself, so window frame 1 is stream frame 161. An offset of 161 would put every token of the
        // chunk one frame late; frames 187 to 321 are this chunk's alone.
        ASSERT_TRUE(result.tokenTimings);
        ASSERT_GE(result.tokenTimings->size(), 322u);
        for (std::size_t frame = 187; frame < 322; ++frame) {
            ASSERT_NEAR((*result.tokenTimings)[frame].startTime, double(frame - 1) * 0.08, 1e-6) << frame;
        }
    }

    // Cancelled while chunks are in flight: the call ends with the cancellation once every worker has
    // stopped, and within a step or two of each worker's decode.
    std::stop_source stop;
    std::atomic<int64_t> callsAtStop{-1};
    std::atomic<bool> stopping{false};
    std::shared_ptr<std::atomic<int64_t>> calls;
    // Workers count their calls concurrently, so the first to see 600 or more stops the call. The count is
    // taken once the stop is requested: a stopping worker preempted before its request lets the others
    // run on, which is the machine's doing, not the transcriber's.
    ChunkedRecogniser r(configWith(4), [&](int64_t) {
        if ((calls ? calls->load() : 0) >= 600 && !stopping.exchange(true)) {
            stop.request_stop();
            callsAtStop = calls->load();
        }
    });
    calls = r.coded.jointCalls;
    const auto progress = r.manager->transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_THROW(r.manager->transcribe(recording.audio, state, std::nullopt, stop.get_token()),
                 CancellationError);
    ASSERT_GE(callsAtStop.load(), 600);
    EXPECT_LE(r.coded.jointCalls->load() - callsAtStop.load(), 8);
    EXPECT_THROW(drainProgress(*progress), CancellationError);
}

TEST(ChunkedTranscriptionTests, AFailingChunkFailsTheWholeTranscription) {
    const ThreeMinutes recording;
    const int64_t poisoned = recording.ids[1500];
    ChunkedRecogniser r(configWith(4), [poisoned](int64_t id) {
        if (id == poisoned) throw std::runtime_error("joint failed");
    });
    const auto progress = r.manager->transcriptionProgressStream();
    TdtDecoderState state(2);
    EXPECT_THROW(r.manager->transcribe(recording.audio, state), std::runtime_error);
    EXPECT_THROW(drainProgress(*progress), std::runtime_error);

    // A worker pool needs clones; a recogniser without models has none to give.
    AsrManager empty;
    const ChunkProcessor processor =
        ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(recording.audio),
                                     static_cast<int64_t>(recording.audio.size()));
    EXPECT_FALSE(processor.makeWorkerPool(empty, 2));
    EXPECT_FALSE(processor.makeWorkerPool(*r.manager, 0));
    EXPECT_EQ(processor.makeWorkerPool(*r.manager, 1)->members.size(), 1u);
    const auto pool = processor.makeWorkerPool(*r.manager, 4);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->members.front(), r.manager.get());
    EXPECT_EQ(pool->clones.size(), 3u);
}

TEST(ChunkedTranscriptionTests, SeamGapRepairDecodesSpeechFilledGapsAgain) {
    const std::vector<int64_t> ids = framecoded::idSequence(400);
    const std::vector<float> audio = framecoded::audioFor(ids);
    ChunkedRecogniser r(configWith(1));
    const ChunkProcessor processor = ChunkProcessor::forRecording(
        std::make_shared<ArrayAudioSampleSource>(audio), static_cast<int64_t>(audio.size()));
    const auto vocabulary = r.manager->vocabulary();
    const auto splice = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto withGaps = [&](int64_t from, int64_t to) {
        std::vector<TokenEntry> tokens;
        for (int64_t f = 0; f < 400; ++f) {
            if (f < from || f >= to) tokens.push_back({ids[static_cast<std::size_t>(f)], f, 0.9f, 1});
        }
        return tokens;
    };

    // Frames 100 to 129 lost: the tokens strictly inside the gap come back, from a word start on.
    const auto repaired = processor.repairSeamGaps(withGaps(100, 130), *r.manager, 2, 240000, 1.5, 0.008f,
                                                   splice, vocabulary, std::nullopt);
    EXPECT_GT(repaired.size(), withGaps(100, 130).size() + 20);
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        const TokenEntry& token = repaired[i];
        ASSERT_EQ(token.token, ids[static_cast<std::size_t>(token.timestamp)]) << i;
        if (i > 0) {
            EXPECT_LT(repaired[i - 1].timestamp, token.timestamp) << i;
        }
    }

    // A gap one frame short of the minimum is left alone without decoding anything.
    const int64_t before = r.coded.jointCalls->load();
    EXPECT_EQ(processor.repairSeamGaps(withGaps(100, 116), *r.manager, 2, 240000, 1.5, 0.008f, splice,
                                       vocabulary, std::nullopt),
              withGaps(100, 116));
    EXPECT_EQ(r.coded.jointCalls->load(), before);

    // A gap of sound without words (levels no token reads back) costs one window's decode, not two.
    {
        std::vector<float> wordless = audio;
        std::fill(wordless.begin() + 100 * 1280, wordless.begin() + 130 * 1280, -0.2f);
        framecoded::Models coded;
        auto windows = std::make_shared<std::atomic<int>>(0);
        const auto preprocessor = coded.models.preprocessor;
        coded.models.preprocessor = platform::ml::FunctionModel::make(
            preprocessor->description(),
            [preprocessor, windows](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
                ++*windows;
                return preprocessor->prediction(in);
            });
        AsrManager manager(configWith(1), coded.models);
        const ChunkProcessor silentWords = ChunkProcessor::forRecording(
            std::make_shared<ArrayAudioSampleSource>(wordless), static_cast<int64_t>(wordless.size()));
        EXPECT_EQ(silentWords.repairSeamGaps(withGaps(100, 130), manager, 2, 240000, 1.5, 0.008f, splice,
                                             vocabulary, std::nullopt),
                  withGaps(100, 130));
        EXPECT_EQ(windows->load(), 1);
    }

    // With the chunk workers to help, a pass's gaps are decoded side by side and come out as one by one.
    {
        std::mutex lock;
        std::condition_variable joined;
        std::set<std::thread::id> threads;
        bool waitForCompany = false;
        // On a busy machine one pool thread may take every task before the others wake: the first thread
        // in waits for a second, so the count shows whether the gaps could run side by side at all.
        ChunkedRecogniser observed(configWith(4), [&](int64_t) {
            std::unique_lock guard(lock);
            threads.insert(std::this_thread::get_id());
            joined.notify_all();
            if (waitForCompany)
                joined.wait_for(guard, std::chrono::minutes(2), [&] { return threads.size() >= 2; });
        });
        const auto pool = processor.makeWorkerPool(*observed.manager, 4);
        ASSERT_TRUE(pool);
        std::vector<TokenEntry> threeGaps;
        for (const TokenEntry& token : withGaps(40, 70)) {
            if ((token.timestamp < 160 || token.timestamp >= 190) &&
                (token.timestamp < 280 || token.timestamp >= 310)) {
                threeGaps.push_back(token);
            }
        }
        const auto alone = processor.repairSeamGaps(threeGaps, *observed.manager, 2, 240000, 1.5, 0.008f,
                                                    splice, vocabulary, std::nullopt);
        {
            const std::lock_guard guard(lock);
            threads.clear();
            waitForCompany = true;
        }
        const auto helped = processor.repairSeamGaps(threeGaps, *observed.manager, 2, 240000, 1.5, 0.008f,
                                                     splice, vocabulary, std::nullopt, {}, pool->members);
        EXPECT_EQ(helped, alone);
        EXPECT_GT(alone.size(), threeGaps.size() + 60);
        EXPECT_GE(threads.size(), 2u);
    }

    // The speech threshold follows the recording's upper-quartile level within its bounds.
    const auto threshold = [](std::vector<float> samples) {
        const auto count = static_cast<int64_t>(samples.size());
        return ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(std::move(samples)),
                                            count)
            .adaptiveSpeechRmsThreshold();
    };
    EXPECT_FLOAT_EQ(threshold(std::vector<float>(12800, 0.0f)), 0.008f);
    EXPECT_NEAR(threshold(std::vector<float>(12800, 0.01f)), 0.003f, 1e-6);
    EXPECT_FLOAT_EQ(threshold(std::vector<float>(12800, 0.5f)), 0.008f);
    EXPECT_FLOAT_EQ(threshold(std::vector<float>(12800, 0.001f)), 0.0005f);
    EXPECT_NEAR(processor.speechLikeSeconds(0, 3000, 0.001f), 0.16, 1e-12);
}

// The profiling line counts every window the recognisers encode: the plan's on every worker, and the
// seam repair's, here of a stretch that one window's first decode did not hear.
TEST(ChunkedTranscriptionTests, TheProfilingLineCountsEveryEncodedWindow) {
    const ThreeMinutes recording;
    for (const int64_t workers : {1, 4}) {
        framecoded::Models coded;
        auto windows = std::make_shared<std::atomic<int64_t>>(0);
        const auto preprocessor = coded.models.preprocessor;
        coded.models.preprocessor = platform::ml::FunctionModel::make(
            preprocessor->description(),
            [preprocessor, windows](const platform::ml::FeatureProvider& in, platform::ml::ModelState*) {
                if (windows->fetch_add(1) != 1) return preprocessor->prediction(in);
                const platform::ml::MultiArray heard = in.multiArray("audio_signal");
                platform::ml::MultiArray muted(heard.shape(), heard.dataType());
                platform::ml::MultiArray::copy(heard, muted);
                std::fill(muted.data<float>() + 5 * 16000, muted.data<float>() + 8 * 16000, 0.0f);
                auto features = in.features();
                features["audio_signal"] = muted;
                return preprocessor->prediction(platform::ml::FeatureProvider(std::move(features)));
            });
        AsrManager manager(configWith(workers), coded.models);
        const auto n = static_cast<int64_t>(recording.audio.size());
        setEmitsProfileLog(true);
        testing::internal::CaptureStderr();
        const ASRResult result =
            ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(recording.audio), n)
                .process(manager, std::chrono::steady_clock::now(), {}, std::nullopt);
        const std::string logged = testing::internal::GetCapturedStderr();
        setEmitsProfileLog(false);

        // The repair brings back most of the three seconds (38 tokens) the first decode lost.
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_GT(result.tokenTimings->size() + 10, recording.ids.size()) << workers << " workers";
        static const std::regex line(R"(\[Profiling\] Chunk windows: planned=(\d+) encoded=(\d+)\n)");
        std::smatch counts;
        ASSERT_TRUE(std::regex_search(logged, counts, line)) << logged;
        EXPECT_EQ(std::stoll(counts[1].str()), 14) << logged;
        EXPECT_EQ(std::stoll(counts[2].str()), windows->load()) << logged;
        EXPECT_GT(std::stoll(counts[2].str()), std::stoll(counts[1].str())) << logged;
    }
}

TEST(ChunkedTranscriptionTests, EverySampleIsDecodedOnEveryRoad) {
    // Lengths just around one frame, the window, the chunk and stride boundaries of both layouts, and a
    // spread of longer ones; below two encoder frames the decoder itself finds nothing.
    std::vector<int64_t> lengths{0,      2560,   2561,   16000,  207359, 207360, 207361, 238079, 238080,
                                 238081, 239359, 239360, 239361, 240000, 240001, 412160, 412161, 414719,
                                 414720, 414721, 444160, 444161, 446719, 446720, 446721, 621440, 654080};
    for (int64_t i = 0; i < 60; i += 3) lengths.push_back(240001 + i * 21977 + (i * i * 131) % 1280);
    struct Road {
        const char* name;
        int64_t workers;
        bool dualDecode;
        AsrModelVersion version;
    };
    const Road roads[]{{"silence-aligned, 1 worker", 1, false, AsrModelVersion::v3},
                       {"silence-aligned, 4 workers", 4, false, AsrModelVersion::v3},
                       {"dual decode", 4, true, AsrModelVersion::v3},
                       {"mel context", 4, false, AsrModelVersion::v2},
                       {"regular with speech end", 4, false, AsrModelVersion::tdtJa}};
    for (const Road& road : roads) {
        ChunkedRecogniser r(configWith(road.workers, road.dualDecode), {}, road.version);
        for (int64_t n : lengths) {
            const std::vector<int64_t> ids =
                framecoded::idSequence((n + 1279) / 1280, static_cast<uint32_t>(n));
            std::vector<float> audio = framecoded::audioFor(ids);
            audio.resize(static_cast<std::size_t>(n));
            const ASRResult result =
                ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(audio), n)
                    .process(*r.manager, std::chrono::steady_clock::now(), {}, std::nullopt);
            EXPECT_EQ(result.text, r.manager->convertTokensToText(ids))
                << road.name << ", " << n << " samples";
        }
    }

    // The disk-backed road takes recordings of any length to the chunked transcriber.
    quillet::test::TempDir dir;
    std::filesystem::create_directory(dir / "tmp");
    quillet::test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    ChunkedRecogniser r(configWith(4));
    for (int64_t n : {2561, 239361, 446721}) {
        const std::vector<int64_t> ids = framecoded::idSequence((n + 1279) / 1280, static_cast<uint32_t>(n));
        std::vector<float> audio = framecoded::audioFor(ids);
        audio.resize(static_cast<std::size_t>(n));
        quillet::test::writeWavFile(dir / "coded.wav", 16000, 1, audio, true);
        auto source = std::make_shared<DiskBackedAudioSampleSource>(
            AudioSourceFactory().makeDiskBackedSource(dir / "coded.wav", 16000).source);
        ASSERT_EQ(source->sampleCount(), n);
        const ASRResult result = ChunkProcessor::forRecording(source, n).process(
            *r.manager, std::chrono::steady_clock::now(), {}, std::nullopt);
        EXPECT_EQ(result.text, r.manager->convertTokensToText(ids)) << "disk-backed, " << n << " samples";
    }
}

TEST(ChunkedTranscriptionTests, RealCaseRepeatsAwayFromSeamsSurvive) {
    // "Will will" spoken at frames 50 and 51, far from any seam, and "US us" at frames 197 and 198, ten
    // frames after the first chunk's window (frames 0 to 186) ends, on both chunked roads.
    std::vector<int64_t> ids = framecoded::idSequence(700);
    ids[50] = 500;
    ids[51] = 501;
    ids[197] = 502;
    ids[198] = 503;
    std::vector<float> audio = framecoded::audioFor(ids);
    for (bool dualDecode : {false, true}) {
        framecoded::Models coded;
        coded.models.vocabulary[500] = "\u2581Will";
        coded.models.vocabulary[501] = "\u2581will";
        coded.models.vocabulary[502] = "\u2581US";
        coded.models.vocabulary[503] = "\u2581us";
        AsrManager manager(configWith(4, dualDecode), coded.models);
        TdtDecoderState state(2);
        EXPECT_EQ(manager.transcribe(audio, state).text, manager.convertTokensToText(ids)) << dualDecode;
    }
}

namespace {

// Samples of a recording whose chunk-sized reads fail past a given offset; the planners' short reads pass.
class FailingSource : public AudioSampleSource {
  public:
    FailingSource(std::vector<float> samples, int64_t failFrom)
        : samples_(std::move(samples)), failFrom_(failFrom) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        if (offset + count > failFrom_ && count > 200000) throw std::runtime_error("read failed");
        ArrayAudioSampleSource(samples_).copySamples(destination, offset, count);
    }

  private:
    std::vector<float> samples_;
    int64_t failFrom_;
};

}  // namespace

int64_t threadCount() {
    int64_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(ChunkedTranscriptionTests, AFailedReadWhileChunksAreInFlightEndsTheCall) {
    // The chunk reads fail past 900,000 samples, while the first chunks are being decoded: the call ends
    // with the read's error, later chunks are never decoded, and no worker thread is left behind.
    const ThreeMinutes recording;
    const auto n = static_cast<int64_t>(recording.audio.size());
    for (bool dualDecode : {false, true}) {
        ChunkedRecogniser r(configWith(4, dualDecode));
        const int64_t threads = threadCount();
        const auto source = std::make_shared<FailingSource>(recording.audio, 900000);
        EXPECT_THROW(ChunkProcessor::forRecording(source, n).process(
                         *r.manager, std::chrono::steady_clock::now(), {}, std::nullopt),
                     std::runtime_error)
            << dualDecode;
        EXPECT_LT(r.coded.jointCalls->load(), int64_t(recording.ids.size()) / 2) << dualDecode;
        EXPECT_EQ(threadCount(), threads) << dualDecode;
    }
}

TEST(ChunkedTranscriptionTests, PausesAnywhereLoseNoWord) {
    // Frame-coded recordings with pauses (silent frames) of 3 to 62 frames at random places, some ending
    // in silence: chunk starts move into the pauses, the speech end cuts the last chunk, and words run on
    // across pauses, so that seams fall inside words of which one chunk saw only the end.
    struct Road {
        const char* name;
        bool dualDecode;
        AsrModelVersion version;
    };
    const Road roads[]{{"silence-aligned", false, AsrModelVersion::v3},
                       {"dual decode", true, AsrModelVersion::v3},
                       {"mel context", false, AsrModelVersion::v2},
                       {"regular with speech end", false, AsrModelVersion::tdtJa}};
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const int64_t frames = 300 + (seed * 97) % 1200;
        std::vector<int64_t> ids = framecoded::idSequence(frames, seed);
        uint32_t state = seed * 2654435761u;
        const auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return static_cast<int64_t>(state >> 8);
        };
        for (int64_t pause = 0, pauses = 2 + next() % 8; pause < pauses; ++pause) {
            const int64_t at = next() % frames;
            std::fill(ids.begin() + at, ids.begin() + std::min(frames, at + 3 + next() % 60), 0);
        }
        if (seed % 3 == 0) std::fill(ids.end() - 1 - next() % 100, ids.end(), 0);
        // The ids on either side of a pause differ, as those of neighbouring frames do.
        int64_t last = -1;
        for (int64_t& id : ids) {
            if (id == 0) continue;
            if (id == last) id = id == 397 ? 396 : id + 1;
            last = id;
        }
        std::vector<float> audio = framecoded::audioFor(ids);
        audio.resize(audio.size() - static_cast<std::size_t>(next() % 1280));
        std::vector<int64_t> spoken;
        for (std::size_t f = 0; f < ids.size(); ++f) {
            if (ids[f] != 0 && f * 1280 < audio.size()) spoken.push_back(ids[f]);
        }
        const auto n = static_cast<int64_t>(audio.size());
        for (const Road& road : roads) {
            ChunkedRecogniser r(configWith(4, road.dualDecode), {}, road.version);
            const ASRResult result =
                ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(audio), n)
                    .process(*r.manager, std::chrono::steady_clock::now(), {}, std::nullopt);
            EXPECT_EQ(result.text, r.manager->convertTokensToText(spoken)) << road.name << ", seed " << seed;
        }
    }
}
