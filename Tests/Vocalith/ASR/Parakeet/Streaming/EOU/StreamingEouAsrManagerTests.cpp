#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "TinyEouModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;
using test::FrameScript;
using test::TinyEouModels;

constexpr int32_t hello = 5, world = 6, again = 7;
constexpr int32_t eouToken = RnntDecoder::eouId;

std::shared_ptr<const Tokenizer> tinyTokenizer(const TempDir& dir) {
    std::ofstream(dir / "vocab.json") << R"({"5": "▁hello", "6": "▁world", "7": "▁again"})";
    return std::make_shared<const Tokenizer>(dir / "vocab.json");
}

platform::audio::PcmBuffer silence(int64_t samples) {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000),
                                      static_cast<uint32_t>(samples));
    buffer.setFrameLength(static_cast<uint32_t>(samples));
    for (int64_t i = 0; i < samples; ++i) buffer.channel(0)[i] = 0;
    return buffer;
}

struct Recogniser {
    explicit Recogniser(std::vector<std::vector<FrameScript>> chunks,
                        StreamingChunkSize size = StreamingChunkSize::ms160, int64_t debounceMs = 1280)
        : models(size, std::move(chunks)), manager({}, size, debounceMs) {
        manager.installModels(models.models(tinyTokenizer(dir)));
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
        manager.setEouCallback([this](const std::string& text) { eous.push_back(text); });
    }
    TempDir dir;
    TinyEouModels models;
    StreamingEouAsrManager manager;
    std::vector<std::string> partials;
    std::vector<std::string> eous;
};

TEST(StreamingEouAsrManagerTests, ChunksOverlapByTheShiftAndTokensGetMillisecondTimes) {
    // Third chunk at 160 ms: base frame 2 × 2 = 4, frames of 40 ms.
    Recogniser r({{}, {}, {{hello}, {world}}});
    r.manager.process(silence(4000));
    EXPECT_EQ(r.manager.processedChunks(), 2);  // samples 0-2559 and 1280-3839; 1440 stay queued
    EXPECT_EQ(r.manager.totalSamplesProcessed(), 2560);
    EXPECT_TRUE(r.partials.empty()) << "token-free chunks call no callback";
    r.manager.process(silence(1280));
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<int64_t>{160, 200}));
    EXPECT_EQ(r.manager.getRawTokenStrings(), (std::vector<std::string>{"▁hello", "▁world"}));
    EXPECT_EQ(r.partials, (std::vector<std::string>{"hello world"}));
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello world");

    // 1280 ms chunks: 80 ms frames, base frame 16 for the second chunk.
    Recogniser wide({{}, {FrameScript{}, {again}}}, StreamingChunkSize::ms1280);
    wide.manager.process(silence(40960));
    EXPECT_EQ(wide.manager.getTokenTimestampsMs(), (std::vector<int64_t>{(16 + 1) * 80}));
}

TEST(StreamingEouAsrManagerTests, EndOfUtteranceIsConfirmedOnceAfterTheDebounce) {
    struct Case {
        const char* name;
        StreamingChunkSize size;
        int64_t debounceMs;
        std::vector<std::vector<FrameScript>> chunks;
        std::vector<int64_t> eouTimesMs;
        std::string eouText = "hello";  // the event's text: everything since the last reset or finish
    };
    const std::vector<Case> cases{
        // Candidate at the end of chunk 1 (2560 samples); 16 token-free chunks later it is 1280 ms old.
        {"160 ms", StreamingChunkSize::ms160, 1280, {{{hello}}, {{eouToken}}}, {18 * 80}},
        {"debounce 0 confirms at once", StreamingChunkSize::ms160, 0, {{{hello}}, {{eouToken}}}, {160}},
        // A token after the candidate cancels it; a new candidate starts later.
        {"token cancels",
         StreamingChunkSize::ms160,
         1280,
         {{{hello}}, {{eouToken}}, {}, {{world}}, {}, {{eouToken}}},
         {22 * 80},
         "hello world"},
        // The end-of-utterance token in a chunk that also emitted a word starts nothing.
        {"same chunk as a word", StreamingChunkSize::ms160, 0, {{{hello, eouToken}}}, {}},
        {"1280 ms", StreamingChunkSize::ms1280, 1280, {{{hello}}, {{eouToken}}}, {3 * 1280}},
        // A second end of utterance after a confirmed one is no second event.
        {"once until reset", StreamingChunkSize::ms160, 0, {{{hello}}, {{eouToken}}, {{world}}, {{eouToken}}}, {160}},
    };
    for (const auto& c : cases) {
        Recogniser r(c.chunks, c.size, c.debounceMs);
        for (int i = 0; i < 24; ++i) r.manager.process(silence(c.size.shiftSamples()));
        r.manager.process(silence(c.size.chunkSamples()));
        EXPECT_EQ(r.manager.getEouTimestampsMs(), c.eouTimesMs) << c.name;
        EXPECT_EQ(r.manager.eouDetected(), !c.eouTimesMs.empty()) << c.name;
        EXPECT_EQ(r.eous.size(), c.eouTimesMs.size()) << c.name;
        if (!r.eous.empty()) {
            EXPECT_EQ(r.eous[0], c.eouText) << c.name;
        }
    }
}

TEST(StreamingEouAsrManagerTests, LoweringTheDebounceConfirmsAPendingCandidate) {
    Recogniser r({{{hello}}, {{eouToken}}});
    for (int i = 0; i < 4; ++i) r.manager.process(silence(i == 0 ? 2560 : 1280));
    EXPECT_TRUE(r.manager.getEouTimestampsMs().empty());
    r.manager.setEouDebounceMs(80);
    r.manager.process(silence(1280));
    EXPECT_EQ(r.manager.getEouTimestampsMs().size(), 1u);
    r.manager.reset();
    EXPECT_TRUE(r.manager.getEouTimestampsMs().empty());
    EXPECT_FALSE(r.manager.eouDetected());
    EXPECT_EQ(r.manager.processedChunks(), 0);
}

TEST(StreamingEouAsrManagerTests, FinishDecodesEveryQueuedSample) {
    // 3000 samples at 160 ms: chunk 0-2559, then 1280-2999 padded with zeros; nothing is dropped.
    Recogniser r({{{hello}}, {{world}}});
    r.manager.appendAudio(silence(3000));
    EXPECT_EQ(r.manager.finish(), "hello world");
    EXPECT_EQ(r.manager.processedChunks(), 2);
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), std::vector<int64_t>{}) << "finish clears the lists";
    EXPECT_EQ(r.manager.finish(), "");

    Recogniser silent(std::vector<std::vector<FrameScript>>{});
    silent.manager.injectSilence(0.01);
    silent.manager.injectSilence(-1);
    silent.manager.injectSilence(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(silent.manager.finish(), "");
    EXPECT_EQ(silent.manager.processedChunks(), 1);
}

TEST(StreamingEouAsrManagerTests, ALongQueueIsDecodedInTimeLinearInItsLength) {
    // Removing each chunk's shift from the front of the queue one at a time moved the rest of it every
    // time: 16 minutes queued at once took about 20 s, 64 times as long as 2 minutes. Compared against
    // each other, in processor time, so that a slow or loaded machine does not matter.
    const auto decode = [](int64_t minutes) {
        Recogniser r(std::vector<std::vector<FrameScript>>{});
        r.manager.appendAudio(silence(minutes * 60 * 16000));
        const std::clock_t started = std::clock();
        r.manager.processBufferedAudio();
        EXPECT_EQ(r.manager.processedChunks(), minutes * 60 * 16000 / 1280 - 1);
        return static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    };
    const double two = decode(2);
    const double sixteen = decode(16);
    EXPECT_LT(sixteen, 24 * two) << two << " s for 2 minutes, " << sixteen << " s for 16";
}

TEST(StreamingEouAsrManagerTests, AFailedChunkChangesNothingAndDecodesCleanlyWhenRetried) {
    // The second chunk emits a word on frame 0 and fails on frame 1.
    Recogniser r({{{hello}}, {{world}, {again}}});
    r.models.poison(again, true);
    r.manager.process(silence(2560));
    EXPECT_ANY_THROW(r.manager.process(silence(1280)));
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    EXPECT_EQ(r.manager.processedChunks(), 1);
    r.models.poison(again, false);
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello world again");
    EXPECT_EQ(r.manager.getTokenTimestampsMs(), (std::vector<int64_t>{0, 80, 120}));
    // The encoder saw the committed-chunk count 0, 1 (failed), 1 (retried): its caches were not advanced.
    EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{0, 1, 1}));
}

// Set by the sentinel a callback captures: whether the callback object died while it was running.
bool sentinelGone = false;
bool goneWhileRunning = false;
struct Sentinel {
    ~Sentinel() { sentinelGone = true; }
};

TEST(StreamingEouAsrManagerTests, CallbacksMayCallBackIntoTheRecogniser) {
    // A one-shot callback that clears itself must outlive its own call.
    using Setter = void (StreamingEouAsrManager::*)(StreamingEouAsrManager::Callback);
    for (const Setter set : {&StreamingEouAsrManager::setPartialCallback, &StreamingEouAsrManager::setEouCallback}) {
        sentinelGone = goneWhileRunning = false;
        Recogniser r({{{hello}}, {{eouToken}}}, StreamingChunkSize::ms160, 0);
        (r.manager.*set)([sentinel = std::make_shared<Sentinel>(), manager = &r.manager, set](const std::string&) {
            (manager->*set)(nullptr);
            goneWhileRunning = sentinelGone;
        });
        r.manager.process(silence(3840));
        EXPECT_TRUE(sentinelGone);
        EXPECT_FALSE(goneWhileRunning);
    }

    // Callbacks that throw: each chunk is still decoded once and the stream goes on.
    {
        Recogniser r({{{hello}}, {{eouToken}}, {{world}}}, StreamingChunkSize::ms160, 0);
        r.manager.setPartialCallback([](const std::string&) { throw std::runtime_error("listener failed"); });
        r.manager.setEouCallback([](const std::string&) { throw 42; });
        EXPECT_NO_THROW(r.manager.process(silence(5120)));
        EXPECT_EQ(r.manager.processedChunks(), 3);
        EXPECT_EQ(r.manager.getEouTimestampsMs(), std::vector<int64_t>{160});
        EXPECT_EQ(r.manager.finish(), "hello world");
    }

    // An end-of-utterance callback that starts the next utterance, fired by the padded last chunk of
    // finish(): the reset is whole, and finish() does not trip over the emptied queue.
    Recogniser r({{{hello}}, {{eouToken}}}, StreamingChunkSize::ms160, 0);
    r.manager.setEouCallback([&](const std::string& text) {
        r.eous.push_back(text);
        r.manager.reset();
    });
    r.manager.appendAudio(silence(3000));
    EXPECT_EQ(r.manager.finish(), "");
    EXPECT_EQ(r.eous, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(r.manager.processedChunks(), 0);
    EXPECT_EQ(r.manager.totalSamplesProcessed(), 0);
    EXPECT_FALSE(r.manager.eouDetected());
}

// Odd rates and channel counts, with NaN samples: each buffer is refused or decoded, and the stream goes on.
TEST(StreamingEouAsrManagerTests, HostileBuffersAreRefusedOrDecodedWithoutHarm) {
    namespace audio = platform::audio;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<audio::AudioFormat> formats{
        audio::AudioFormat::floatMono(0),       audio::AudioFormat::floatMono(nan),
        audio::AudioFormat::floatMono(-16000),  audio::AudioFormat::floatMono(1e12),
        audio::AudioFormat::floatPlanar(48000, 0), audio::AudioFormat::floatPlanar(44100, 65),
        audio::AudioFormat::floatPlanar(8000, 3), audio::AudioFormat::floatMono(16000.5),
        {audio::CommonFormat::int16, 16000, 2, true},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.description());
        Recogniser r(std::vector<std::vector<FrameScript>>{{{hello}}});
        try {
            audio::PcmBuffer buffer(format, 4000);
            buffer.setFrameLength(4000);
            for (uint32_t c = 0; c < format.channelCount; ++c)
                for (uint32_t i = 0; i < 4000; ++i) buffer.channel(c)[i] = i % 7 == 0 ? static_cast<float>(nan) : 0.5f;
            r.manager.process(buffer);
        } catch (const std::exception&) {
            // Refused by the buffer or the converter: nothing was queued.
            EXPECT_EQ(r.manager.processedChunks(), 0);
        }
        EXPECT_NO_THROW(r.manager.finish());
    }
}

TEST(StreamingEouAsrManagerTests, LifecycleWithoutModelsAndThroughTheContract) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms320);
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.process(silence(100)), "");
    try {
        manager.process(silence(10080));
        FAIL() << "decoded without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }

    Recogniser r(std::vector<std::vector<FrameScript>>{{{hello}}});
    StreamingAsrManager& contract = r.manager;
    EXPECT_NE(dynamic_cast<StreamingAsrEouProvider*>(&contract), nullptr);
    EXPECT_NE(dynamic_cast<StreamingAsrTokenTimestampProvider*>(&contract), nullptr);
    std::vector<std::string> seen;
    contract.setPartialTranscriptCallback([&](const std::string& text) { seen.push_back(text); });
    contract.appendAudio(silence(2560));
    contract.processBufferedAudio();
    EXPECT_EQ(seen, (std::vector<std::string>{"hello"}));
    contract.cleanup();
    EXPECT_EQ(contract.getPartialTranscript(), "");
    contract.appendAudio(silence(100));
    EXPECT_THROW(contract.finish(), ASRError) << "a queued chunk needs models";
}

}  // namespace
}  // namespace vocalith
