#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "TinyNemotronModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;
using test::FrameScript;
using test::tinyBlank;
using test::TinyNemotronModels;
constexpr int64_t chunkSamples = 1280;  // of the tiny geometry

platform::audio::PcmBuffer audio(int64_t samples, float frequency = 0) {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000),
                                      static_cast<uint32_t>(samples));
    buffer.setFrameLength(static_cast<uint32_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        buffer.channel(0)[i] =
            0.2f * std::sin(2.0f * static_cast<float>(M_PI) * frequency * static_cast<float>(i) / 16000);
    }
    return buffer;
}

struct Recogniser {
    explicit Recogniser(std::vector<std::vector<FrameScript>> chunks,
                        TinyNemotronModels::Options options = {})
        : models(std::move(chunks), options) {
        manager.installModels(models.models(test::tinyTokenizer(dir)), models.config());
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }
    TempDir dir;
    TinyNemotronModels models;
    StreamingNemotronAsrManager manager;
    std::vector<std::string> partials;
};

TEST(StreamingNemotronAsrManagerTests, TokenTimesRunOnAcrossFinishUntilReset) {
    // Three encoder frames per chunk.
    Recogniser r({{{}, {1, tinyBlank}}, {{2, tinyBlank}}});
    r.manager.appendAudio(audio(chunkSamples));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.partials, std::vector<std::string>{"hello"});
    EXPECT_EQ(r.manager.finish(), "hello");
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_TRUE(r.manager.getTokenTimings().empty());

    // The next stream continues the acoustic context and the clock: its first chunk is the second one.
    r.manager.appendAudio(audio(chunkSamples));
    auto finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "world");
    ASSERT_EQ(finished.timings.size(), 1u);
    EXPECT_EQ(finished.timings[0].token, "▁world");
    EXPECT_EQ(finished.timings[0].tokenId, 2);
    EXPECT_DOUBLE_EQ(finished.timings[0].startTime, 3 * 0.08);
    EXPECT_DOUBLE_EQ(finished.timings[0].endTime, 4 * 0.08);
    EXPECT_EQ(finished.timings[0].confidence, 1.0f);

    finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "");
    EXPECT_TRUE(finished.timings.empty());

    r.manager.reset();
    r.manager.appendAudio(audio(chunkSamples));
    finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "hello");
    ASSERT_EQ(finished.timings.size(), 1u);
    EXPECT_DOUBLE_EQ(finished.timings[0].startTime, 0.08);
}

TEST(StreamingNemotronAsrManagerTests, FinishDecodesEveryQueuedSample) {
    Recogniser r({{{1, tinyBlank}}, {{2, tinyBlank}}, {{4, tinyBlank}}});
    r.manager.appendAudio(audio(chunkSamples * 3 / 2));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.manager.processedChunks(), 1);
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    // Half a chunk queued plus one more: two chunks, the last padded with zeros.
    r.manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(r.manager.finish(), "hello world again");
    EXPECT_EQ(r.manager.processedChunks(), 3);
    EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 2, 3}));  // the probe, then 3 chunks
}

TEST(StreamingNemotronAsrManagerTests, EachEncoderInputIsTheCachedMelFramesThenTheChunk) {
    Recogniser r({});
    const auto first = audio(chunkSamples, 440);
    const auto second = audio(chunkSamples, 2500);
    r.manager.appendAudio(first);
    r.manager.appendAudio(second);
    r.manager.processBufferedAudio();
    const auto mels = r.models.melsSeen();
    ASSERT_EQ(mels.size(), 3u);  // the probe, then two chunks

    const NemotronMelExtractor extractor(4);
    const auto melOf = [&](const platform::audio::PcmBuffer& buffer) {
        return extractor.melSpectrogram(std::span<const float>(buffer.channel(0), chunkSamples));
    };
    const auto firstMel = melOf(first);
    const auto secondMel = melOf(second);
    ASSERT_EQ(firstMel.shape()[2], 9);
    for (int64_t m = 0; m < 4; ++m) {
        for (int64_t t = 0; t < 11; ++t) {
            SCOPED_TRACE("band " + std::to_string(m) + " frame " + std::to_string(t));
            const auto at = [&](const platform::ml::MultiArray& a, int64_t frame) {
                return a.value(std::vector<int64_t>{0, m, frame});
            };
            // First chunk: 3 zero frames, then its 8 frames. Second: the first chunk's last 3 frames (the
            // last being the boundary frame it left out), then its own 8.
            EXPECT_EQ(at(mels[1], t), t < 3 ? 0.0 : at(firstMel, t - 3));
            EXPECT_EQ(at(mels[2], t), t < 3 ? at(firstMel, 6 + t) : at(secondMel, t - 3));
        }
    }
}

TEST(StreamingNemotronAsrManagerTests, AFailedChunkChangesNothingAndDecodesOnceWhenRetried) {
    Recogniser r({{{1, tinyBlank}, {5, tinyBlank}}});
    r.models.poison(5, true);
    r.manager.appendAudio(audio(chunkSamples));
    EXPECT_THROW(r.manager.processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_TRUE(r.manager.getTokenTimings().empty());
    EXPECT_EQ(r.manager.processedChunks(), 0);
    EXPECT_TRUE(r.partials.empty());

    r.models.poison(5, false);
    r.manager.processBufferedAudio();
    // The retry ran against the caches the failed attempt started from, and emitted each token once.
    EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello poison");
    ASSERT_EQ(r.manager.getTokenTimings().size(), 2u);
    EXPECT_DOUBLE_EQ(r.manager.getTokenTimings()[1].startTime, 0.08);

    // A failure in finish's padded last chunk keeps the audio for a later attempt.
    r.models.poison(5, true);
    r.manager.reset();
    r.manager.appendAudio(audio(chunkSamples / 2));
    EXPECT_THROW(r.manager.finish(), std::runtime_error);
    r.models.poison(5, false);
    EXPECT_EQ(r.manager.finish(), "hello poison");
}

TEST(StreamingNemotronAsrManagerTests, AFrameEmitsAtMostTenSymbols) {
    // Frame 0 would never say blank; frame 1 follows its ten tokens.
    Recogniser r({{{3, 3}, {4, tinyBlank}}});
    r.manager.appendAudio(audio(chunkSamples));
    r.manager.processBufferedAudio();
    const auto timings = r.manager.getTokenTimings();
    ASSERT_EQ(timings.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(timings[i].tokenId, 3);
        EXPECT_DOUBLE_EQ(timings[i].startTime, 0.0);
    }
    EXPECT_EQ(timings[10].tokenId, 4);
    EXPECT_DOUBLE_EQ(timings[10].startTime, 0.08);
}

TEST(StreamingNemotronAsrManagerTests, EncoderOutputsAreCheckedBeforeUse) {
    {
        // No length cache out: the stored one stays and the step succeeds.
        Recogniser r({{{1, tinyBlank}}}, {.emitCacheLen = false});
        r.manager.appendAudio(audio(chunkSamples * 2));
        r.manager.processBufferedAudio();
        EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 1}));
        // The second chunk ran on the same script chunk, against the decoder state the first one left.
        EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    }
    {
        // A chunk without frames: nothing decoded, no callback, the chunk counts and the clock stays.
        Recogniser r({{{1, tinyBlank}}, {}, {{2, tinyBlank}}}, {.emptyChunk = 1});
        r.manager.appendAudio(audio(chunkSamples * 3));
        r.manager.processBufferedAudio();
        EXPECT_EQ(r.manager.processedChunks(), 3);
        EXPECT_EQ(r.partials, (std::vector<std::string>{"hello", "hello world"}));
        EXPECT_DOUBLE_EQ(r.manager.getTokenTimings().at(1).startTime, 3 * 0.08);
    }
    {
        TempDir dir;
        TinyNemotronModels models({}, {.emitEncoded = false});
        StreamingNemotronAsrManager manager;
        try {
            manager.installModels(models.models(test::tinyTokenizer(dir)), models.config());
            ADD_FAILURE() << "a set whose encoder gives no output loaded";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Encoder probe produced no `encoded` output");
        }
    }
}

TEST(StreamingNemotronAsrManagerTests, AResetFromThePartialCallbackIsNotUndone) {
    Recogniser r({{{1, tinyBlank}}, {{2, tinyBlank}}});
    r.manager.setPartialCallback([&](const std::string& text) {
        r.partials.push_back(text);
        r.manager.reset();
    });
    r.manager.appendAudio(audio(chunkSamples * 2));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.partials, std::vector<std::string>{"hello"});
    EXPECT_EQ(r.manager.processedChunks(), 0);
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    // The reset emptied the queue: the second chunk is not decoded, and the clock starts again.
    EXPECT_EQ(r.manager.finish(), "");
    r.manager.setPartialCallback({});
    r.manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(r.manager.finishWithTokenTimings().timings.at(0).startTime, 0.0);
}

TEST(StreamingNemotronAsrManagerTests, ALoadReplacesTheWholeSetOrNothing) {
    TempDir dir;
    const auto tokenizer = test::tinyTokenizer(dir);
    TinyNemotronModels fused({{{1, tinyBlank}}});
    StreamingNemotronAsrManager manager;
    manager.installModels(fused.models(tokenizer, true), fused.config());
    EXPECT_TRUE(manager.usesFusedDecoder());
    manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(manager.finish(), "fused");

    // A set of another geometry and without a fused network: neither the fused network nor caches of the
    // old geometry survive (the new encoder would refuse them).
    TinyNemotronModels plain({{}, {{2, tinyBlank}}}, {}, test::tinyConfig(16));
    manager.installModels(plain.models(tokenizer), plain.config());
    EXPECT_FALSE(manager.usesFusedDecoder());
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (160ms)");
    manager.appendAudio(audio(chunkSamples * 4));
    EXPECT_EQ(manager.finish(), "world");

    // An encoder that answers zeros fails the probe; the recogniser keeps the set it had.
    TinyNemotronModels broken({}, {.zeroEncoder = true});
    try {
        manager.installModels(broken.models(tokenizer, true), broken.config());
        ADD_FAILURE() << "an all-zero encoder loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
    }
    EXPECT_FALSE(manager.usesFusedDecoder());
    EXPECT_EQ(manager.config(), plain.config());
    manager.reset();
    manager.appendAudio(audio(chunkSamples * 4));
    EXPECT_EQ(manager.finish(), "world");
}

TEST(StreamingNemotronAsrManagerTests, WithoutModelsOnlyQueueingAndResetsWork) {
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(manager.getPartialTranscript(), "");
    for (const auto& call : {std::function<void()>([&] { manager.processBufferedAudio(); }),
                             std::function<void()>([&] { manager.finish(); }),
                             std::function<void()>([&] { manager.process(audio(10)); })}) {
        try {
            call();
            ADD_FAILURE() << "ran without models";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }

    Recogniser r({{{1, tinyBlank}}});
    EXPECT_EQ(r.manager.process(audio(chunkSamples)), "");
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    r.manager.cleanup();
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_THROW(r.manager.processBufferedAudio(), ASRError);
    EXPECT_EQ(r.manager.config(), r.models.config());  // the geometry stays
}

}  // namespace
}  // namespace vocalith
