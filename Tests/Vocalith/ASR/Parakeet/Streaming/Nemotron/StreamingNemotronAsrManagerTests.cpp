#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "TinyNemotronModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;
using test::FrameScript;
using test::tinyBlank;
using test::TinyNemotronModels;
// 1280 samples at 16 kHz is 80 ms, the 8 mel frames of 10 ms that tinyConfig puts in one chunk.
constexpr int64_t chunkSamples = 1280;  // of the tiny geometry

// Builds a 16 kHz mono float buffer of exactly `samples` frames holding a 0.2-amplitude sine. The
// default frequency 0 gives silence, since the sine is 0 at every sample, and distinct frequencies
// let a test tell two chunks' mels apart.
platform::audio::PcmBuffer audio(int64_t samples, float frequency = 0) {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000),
                                      static_cast<uint32_t>(samples));
    // The valid length is set to the full capacity so every sample written below counts as audio.
    buffer.setFrameLength(static_cast<uint32_t>(samples));
    for (int64_t i = 0; i < samples; ++i) {
        buffer.channel(0)[i] =
            0.2f * std::sin(2.0f * static_cast<float>(M_PI) * frequency * static_cast<float>(i) / 16000);
    }
    return buffer;
}

// Bundles a manager with its tiny models and a temp dir for the tokenizer file, and records every
// partial transcript. dir is declared first, so it exists when the constructor body writes the
// tokenizer into it. The callback captures this, so a Recogniser must stay where it was built.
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
    // Script chunk 0: frame 0 is all blank, frame 1 says token 1 and then blank, and the third
    // frame lies past the script and is blank, so this chunk yields hello at frame 1.
    r.manager.appendAudio(audio(chunkSamples));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.partials, std::vector<std::string>{"hello"});
    // finish returns the whole text and clears the transcript and timings, but not the encoder
    // caches or the frame clock.
    EXPECT_EQ(r.manager.finish(), "hello");
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_TRUE(r.manager.getTokenTimings().empty());

    // The next stream continues the acoustic context and the clock: its first chunk is the second one.
    r.manager.appendAudio(audio(chunkSamples));
    // The encoder now sees a length cache of 2 and answers script chunk 1. Its frame 0 is global
    // frame 3 after the first chunk's three, hence a start of 0.24 s and an end of 0.32 s.
    auto finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "world");
    ASSERT_EQ(finished.timings.size(), 1u);
    EXPECT_EQ(finished.timings[0].token, "▁world");
    EXPECT_EQ(finished.timings[0].tokenId, 2);
    EXPECT_DOUBLE_EQ(finished.timings[0].startTime, 3 * 0.08);
    EXPECT_DOUBLE_EQ(finished.timings[0].endTime, 4 * 0.08);
    EXPECT_EQ(finished.timings[0].confidence, 1.0f);

    // A finish with nothing queued decodes nothing and returns empty text and timings.
    finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "");
    EXPECT_TRUE(finished.timings.empty());

    // reset drops caches and clock: the length cache is back to 1, so script chunk 0 answers again
    // and hello starts at frame 1, 0.08 s.
    r.manager.reset();
    r.manager.appendAudio(audio(chunkSamples));
    finished = r.manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "hello");
    ASSERT_EQ(finished.timings.size(), 1u);
    EXPECT_DOUBLE_EQ(finished.timings[0].startTime, 0.08);
}

TEST(StreamingNemotronAsrManagerTests, FinishDecodesEveryQueuedSample) {
    Recogniser r({{{1, tinyBlank}}, {{2, tinyBlank}}, {{4, tinyBlank}}});
    // 1920 samples: one whole chunk decodes and 640 samples stay queued.
    r.manager.appendAudio(audio(chunkSamples * 3 / 2));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.manager.processedChunks(), 1);
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    // Half a chunk queued plus one more: two chunks, the last padded with zeros.
    r.manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(r.manager.finish(), "hello world again");
    EXPECT_EQ(r.manager.processedChunks(), 3);
    // Each committed chunk raises the length cache by one, while the load probe does not, which is
    // why the first chunk also sees 1.
    EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 2, 3}));  // the probe, then 3 chunks
}

TEST(StreamingNemotronAsrManagerTests, EachEncoderInputIsTheCachedMelFramesThenTheChunk) {
    // An empty script makes every frame blank, so only the mel inputs matter here.
    Recogniser r({});
    // Different tones keep the two chunks' spectra distinct, so a swapped or shifted frame fails
    // the exact comparisons below.
    const auto first = audio(chunkSamples, 440);
    const auto second = audio(chunkSamples, 2500);
    r.manager.appendAudio(first);
    r.manager.appendAudio(second);
    r.manager.processBufferedAudio();
    const auto mels = r.models.melsSeen();
    ASSERT_EQ(mels.size(), 3u);  // the probe, then two chunks

    // A 4-band extractor as in the tiny geometry: 1280 samples give 9 frames, one more than the 8
    // a chunk feeds the encoder.
    const NemotronMelExtractor extractor(4);
    const auto melOf = [&](const platform::audio::PcmBuffer& buffer) {
        return extractor.melSpectrogram(std::span<const float>(buffer.channel(0), chunkSamples));
    };
    const auto firstMel = melOf(first);
    const auto secondMel = melOf(second);
    ASSERT_EQ(firstMel.shape()[2], 9);
    // Covers all 4 bands and all 11 encoder input frames: 3 cached plus 8 from the chunk.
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
    // Frame 0 says hello and frame 1 says token 5, which the poisoned joint throws on, so the
    // failure comes after a token of the same chunk was already decoded.
    Recogniser r({{{1, tinyBlank}, {5, tinyBlank}}});
    r.models.poison(5, true);
    r.manager.appendAudio(audio(chunkSamples));
    // The error surfaces from processBufferedAudio, and the checks below show that hello, decoded
    // before it, was discarded along with the count and the callback.
    EXPECT_THROW(r.manager.processBufferedAudio(), std::runtime_error);
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_TRUE(r.manager.getTokenTimings().empty());
    EXPECT_EQ(r.manager.processedChunks(), 0);
    EXPECT_TRUE(r.partials.empty());

    // Disarming lets the same queued chunk decode again: the failure did not consume its audio.
    r.models.poison(5, false);
    r.manager.processBufferedAudio();
    // The retry ran against the caches the failed attempt started from, and emitted each token once.
    EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 1}));
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello poison");
    ASSERT_EQ(r.manager.getTokenTimings().size(), 2u);
    // Token 5 came from frame 1, so it starts at 0.08 s.
    EXPECT_DOUBLE_EQ(r.manager.getTokenTimings()[1].startTime, 0.08);

    // A failure in finish's padded last chunk keeps the audio for a later attempt.
    r.models.poison(5, true);
    // reset puts the length cache back to 1, so the half chunk that finish pads is answered by
    // script chunk 0 again, poison included.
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
    // Ten copies of token 3 at frame 0, then token 4 at frame 1, 0.08 s; frame 2 is blank.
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
        // Both chunks saw length 1. The second chunk's frame 0 script {1, blank} meets a last
        // token that is already 1, so the joint answers blank at once and hello is not repeated.
        EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 1}));
        // The second chunk ran on the same script chunk, against the decoder state the first one left.
        EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    }
    {
        // A chunk without frames: nothing decoded, no callback, the chunk counts and the clock stays.
        Recogniser r({{{1, tinyBlank}}, {}, {{2, tinyBlank}}}, {.emptyChunk = 1});
        r.manager.appendAudio(audio(chunkSamples * 3));
        r.manager.processBufferedAudio();
        // The empty chunk still counts and still raises the length cache, so script chunk 2
        // answers the third chunk.
        EXPECT_EQ(r.manager.processedChunks(), 3);
        EXPECT_EQ(r.partials, (std::vector<std::string>{"hello", "hello world"}));
        // world starts at frame 3, not 6, because the empty chunk added no frames to the clock.
        EXPECT_DOUBLE_EQ(r.manager.getTokenTimings().at(1).startTime, 3 * 0.08);
    }
    {
        // The load probe is where a missing encoded output is caught, so installModels itself
        // throws.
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

// What the prediction, joint and fused networks answer is checked before it is used: the state that goes
// back into the network must keep its shape (a discarded one after a blank need not), the logits must say
// something. A failing chunk leaves no token behind.
TEST(StreamingNemotronAsrManagerTests, DecoderAndJointOutputsAreCheckedBeforeUse) {
    namespace ml = platform::ml;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Nine logits, ids 0 to 7 and then the blank at 8; these one-hot vectors say blank and token
    // 1.
    const std::vector<float> blank{0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<float> one{0, 1, 0, 0, 0, 0, 0, 0, 0};
    // Each case builds replacement prediction, joint and optional fused networks from its fields
    // and decodes one chunk with them.
    struct Case {
        const char* name;
        bool fused = false;
        std::vector<float> logits;  // answered while the last token is the blank; then blank
        // The defaults match the tiny geometry: state [layers 1, 1, hidden 3] and decoder_out [1,
        // hidden 3, 1].
        ml::Shape h{1, 1, 3};
        ml::Shape c{1, 1, 3};
        ml::Shape decoderOut{1, 3, 1};
        std::string missing;  // an output left out
        std::string error;    // empty: the chunk decodes
        std::vector<int64_t> ids{};
    };
    // NaN logits are passed over when the best id is picked, an infinite one wins, and a tie
    // between token 4 and the blank goes to 4. A wrongly shaped state passes only when a blank
    // means it is thrown away.
    const std::vector<Case> cases{
        {.name = "fused h_out of another shape", .fused = true, .logits = one, .h = {1, 1, 4},
         .error = "ASR processing failed: Decoder state h_out has shape [1, 1, 4], expected [1, 1, 3]"},
        {.name = "c_out of another shape", .logits = one, .c = {1, 2, 3},
         .error = "ASR processing failed: Decoder state c_out has shape [1, 2, 3], expected [1, 1, 3]"},
        {.name = "a discarded state after a blank", .logits = blank, .h = {2, 1, 3}},
        {.name = "decoder_out of rank 2", .logits = one, .decoderOut = {1, 3},
         .error = "ASR processing failed: Decoder output decoder_out has shape [1, 3]"},
        {.name = "no logits", .logits = {}, .error = "ASR processing failed: Joint produced 0 logits"},
        {.name = "logits that stop before the blank", .logits = {0, 1, 0, 0, 0, 0, 0, 0},
         .error = "ASR processing failed: Joint produced 8 logits"},
        {.name = "fused: only NaN logits", .fused = true, .logits = std::vector<float>(9, nan),
         .error = "ASR processing failed: Joint produced no numeric logits"},
        {.name = "NaN beside numbers", .logits = {nan, 0, 2, nan, 0, 0, 0, 0, 1}, .ids = {2}},
        {.name = "an infinite logit", .logits = {0, 0, 0, inf, 0, 0, 0, 0, 1}, .ids = {3}},
        {.name = "a tie with the blank", .logits = {0, 0, 0, 0, 1, 0, 0, 0, 1}, .ids = {4}},
        {.name = "fused without c_out", .fused = true, .logits = blank, .missing = "c_out",
         .error = "ASR processing failed: Fused decoder_joint failed"},
        {.name = "decoder without h_out", .logits = blank, .missing = "h_out",
         .error = "ASR processing failed: Decoder failed"},
        {.name = "joint without logits", .logits = blank, .missing = "logits",
         .error = "ASR processing failed: Joint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes a float32 array of the shape and fills it in flat order from values, stopping at
        // whichever runs out first.
        const auto array = [](const ml::Shape& shape, const std::vector<float>& values = {}) {
            ml::MultiArray a(shape, ml::DataType::float32);
            for (std::size_t i = 0; i < values.size() && static_cast<int64_t>(i) < a.count(); ++i) {
                a.setValue(static_cast<int64_t>(i), values[i]);
            }
            return a;
        };
        // Only a last token equal to the blank gets the case's logits. Once a token has been
        // emitted and fed back, the answer is the blank, so each case emits at most one token.
        const auto logitsAfter = [&](double last) {
            return array({static_cast<int64_t>(last == tinyBlank ? c.logits.size() : blank.size())},
                         last == tinyBlank ? c.logits : blank);
        };
        // Removes the case's missing output from the answer before returning it.
        const auto answer = [&](ml::FeatureProvider::Dictionary out) {
            out.erase(c.missing);
            return ml::FeatureProvider(std::move(out));
        };
        // The prediction network passes its last token on in decoder_out, for the joint to see.
        const auto decoder = ml::FunctionModel::make({}, [&](const ml::FeatureProvider& in, ml::ModelState*) {
            const double last = in.multiArray("token").value(int64_t{0});
            ml::FeatureProvider::Dictionary out;
            // Only element 0 is set, to the last token, and the joint reads it back from there.
            out.emplace("decoder_out", array(c.decoderOut, {static_cast<float>(last)}));
            out.emplace("h_out", array(c.h));
            out.emplace("c_out", array(c.c));
            return answer(std::move(out));
        });
        const auto joint = ml::FunctionModel::make({}, [&](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::FeatureProvider::Dictionary out;
            out.emplace("logits", logitsAfter(in.multiArray("decoder").value(int64_t{0})));
            return answer(std::move(out));
        });
        const auto fused = ml::FunctionModel::make({}, [&](const ml::FeatureProvider& in, ml::ModelState*) {
            ml::FeatureProvider::Dictionary out;
            // The fused network reads the last token straight from its token input.
            out.emplace("logits", logitsAfter(in.multiArray("token").value(int64_t{0})));
            out.emplace("h_out", array(c.h));
            out.emplace("c_out", array(c.c));
            return answer(std::move(out));
        });

        TempDir dir;
        const TinyNemotronModels tiny;
        auto models = tiny.models(test::tinyTokenizer(dir));
        models.decoder = decoder;
        models.joint = joint;
        // The plain decoder and joint stay installed, and the error texts show when the fused path
        // ran instead.
        if (c.fused) models.decoderJoint = fused;
        StreamingNemotronAsrManager manager;
        manager.installModels(models, tiny.config());
        manager.appendAudio(audio(chunkSamples));
        if (c.error.empty()) {
            manager.processBufferedAudio();
            std::vector<int64_t> ids;
            for (const auto& timing : manager.getTokenTimings()) ids.push_back(timing.tokenId);
            EXPECT_EQ(ids, c.ids);
            EXPECT_EQ(manager.processedChunks(), 1);
            continue;
        }
        try {
            manager.processBufferedAudio();
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), c.error.c_str());
        }
        // A failed chunk leaves no timings and no count behind.
        EXPECT_TRUE(manager.getTokenTimings().empty());
        EXPECT_EQ(manager.processedChunks(), 0);
    }
}

TEST(StreamingNemotronAsrManagerTests, AResetFromThePartialCallbackIsNotUndone) {
    Recogniser r({{{1, tinyBlank}}, {{2, tinyBlank}}});
    // Replaces the Recogniser's callback with one that resets from inside the first chunk's
    // notification.
    r.manager.setPartialCallback([&](const std::string& text) {
        r.partials.push_back(text);
        r.manager.reset();
    });
    r.manager.appendAudio(audio(chunkSamples * 2));
    r.manager.processBufferedAudio();
    EXPECT_EQ(r.partials, std::vector<std::string>{"hello"});
    // The count the first chunk would have added is not restored after the reset.
    EXPECT_EQ(r.manager.processedChunks(), 0);
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    // The reset emptied the queue: the second chunk is not decoded, and the clock starts again.
    EXPECT_EQ(r.manager.finish(), "");
    r.manager.setPartialCallback({});
    r.manager.appendAudio(audio(chunkSamples));
    // Script chunk 0 answers again, and with this script its hello is at frame 0.
    EXPECT_EQ(r.manager.finishWithTokenTimings().timings.at(0).startTime, 0.0);
}

// A partial callback that decodes the queue itself runs on the recogniser's own queue, in the middle of
// the walk that called it: the chunk it was told about, and those before it, are not decoded again.
TEST(StreamingNemotronAsrManagerTests, AChunkIsDecodedOnceWhenThePartialCallbackDecodesTheQueue) {
    // Runs once with finish and once with processBufferedAudio called from inside the first
    // callback.
    for (const bool finishing : {true, false}) {
        SCOPED_TRACE(finishing ? "finish" : "processBufferedAudio");
        Recogniser r({{{1, tinyBlank}}, {{2, tinyBlank}}, {{4, tinyBlank}}});
        std::string finished;
        r.manager.setPartialCallback([&](const std::string& text) {
            r.partials.push_back(text);
            // Only the first notification calls back into the manager; later ones just record.
            if (r.partials.size() != 1) return;
            if (finishing) {
                finished = r.manager.finish();
            } else {
                r.manager.processBufferedAudio();
            }
        });
        r.manager.appendAudio(audio(chunkSamples * 3));
        r.manager.processBufferedAudio();
        // One encoder call per chunk, with lengths 1, 2 and 3 after the probe, so no chunk was
        // decoded twice.
        EXPECT_EQ(r.models.cacheLengthsSeen(), (std::vector<int32_t>{1, 1, 2, 3}));  // the probe, 3 chunks
        EXPECT_EQ(r.manager.processedChunks(), 3);
        EXPECT_EQ(r.partials, (std::vector<std::string>{"hello", "hello world", "hello world again"}));
        EXPECT_EQ(finished, finishing ? "hello world again" : "");
        // The nested finish decoded the rest and cleared the transcript inside the callback, so
        // the outer call found nothing left; a nested processBufferedAudio leaves the text for the
        // last finish.
        EXPECT_EQ(r.manager.getPartialTranscript(), finishing ? "" : "hello world again");
        EXPECT_EQ(r.manager.finish(), finishing ? "" : "hello world again");
    }
}

// A reset() from another thread while a chunk waits for the joint runs after the chunk, so the chunk's
// tokens, counters and state do not land on the reset recogniser.
TEST(StreamingNemotronAsrManagerTests, AResetFromAnotherThreadWaitsForTheChunkInFlight) {
    namespace ml = platform::ml;
    // entered tells the test that the first joint call has started, and release lets that call
    // return.
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    // exchange makes only the very first joint call block.
    std::atomic<bool> first{true};
    const auto joint = ml::FunctionModel::make({}, [&](const ml::FeatureProvider& in, ml::ModelState*) {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
        // Nine one-hot logits: token 1 after a blank and the blank otherwise, so each stream says
        // hello at frame 0 and nothing more.
        ml::MultiArray logits({tinyBlank + 1}, ml::DataType::float32);
        const bool afterBlank = in.multiArray("decoder").value(int64_t{0}) == tinyBlank;
        logits.setValue(int64_t{afterBlank ? 1 : tinyBlank}, 1.0);
        return ml::FeatureProvider{{"logits", logits}};
    });
    TempDir dir;
    const TinyNemotronModels tiny;
    auto models = tiny.models(test::tinyTokenizer(dir));
    models.joint = joint;
    StreamingNemotronAsrManager manager;
    manager.installModels(models, tiny.config());
    manager.appendAudio(audio(chunkSamples * 2));

    // Decoding runs on its own thread and parks inside the first joint call of the first chunk.
    std::thread decoding([&] { manager.processBufferedAudio(); });
    entered.get_future().wait();
    std::thread resetting([&] { manager.reset(); });
    // Gives the reset thread time to start and wait while the chunk is still in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    decoding.join();
    resetting.join();
    // The reset landed after the first chunk and also dropped the second queued chunk.
    EXPECT_EQ(manager.processedChunks(), 0);
    EXPECT_TRUE(manager.getTokenTimings().empty());
    EXPECT_EQ(manager.finish(), "");
    manager.appendAudio(audio(chunkSamples));
    const auto finished = manager.finishWithTokenTimings();
    EXPECT_EQ(finished.text, "hello");
    EXPECT_DOUBLE_EQ(finished.timings.at(0).startTime, 0.0);  // the clock starts again
}

TEST(StreamingNemotronAsrManagerTests, ALoadReplacesTheWholeSetOrNothing) {
    TempDir dir;
    const auto tokenizer = test::tinyTokenizer(dir);
    // The fused network says fused once, at frame 0, whatever the script.
    TinyNemotronModels fused({{{1, tinyBlank}}});
    StreamingNemotronAsrManager manager;
    manager.installModels(fused.models(tokenizer, true), fused.config());
    EXPECT_TRUE(manager.usesFusedDecoder());
    manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(manager.finish(), "fused");

    // A set of another geometry and without a fused network: neither the fused network nor caches of the
    // old geometry survive (the new encoder would refuse them).
    TinyNemotronModels plain({{}, {{2, tinyBlank}}}, {}, test::tinyConfig(16));
    // tinyConfig(16) gives 16 mel frames, 2560 samples and 160 ms per chunk, so 5120 samples make
    // two chunks: script chunk 0 is all blank and chunk 1 says world.
    manager.installModels(plain.models(tokenizer), plain.config());
    EXPECT_FALSE(manager.usesFusedDecoder());
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (160ms)");
    manager.appendAudio(audio(chunkSamples * 4));
    EXPECT_EQ(manager.finish(), "world");

    // An encoder that answers zeros fails the probe; the recogniser keeps the set it had.
    TinyNemotronModels broken({}, {.zeroEncoder = true});
    try {
        // The all-zero encoder fails the probe even though this set also carries a fused network.
        manager.installModels(broken.models(tokenizer, true), broken.config());
        ADD_FAILURE() << "an all-zero encoder loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
        EXPECT_EQ(
            error.message(),
            "Nemotron int8 encoder returned all-zero output on a load-time probe — the model runtime did not "
            "run it; re-download or update the encoder model.");
    }
    // Caches the encoder would refuse are refused before anything is allocated from them.
    NemotronStreamingConfig huge = plain.config();
    // The tiny encoder declares cache_time [1, 1, 2, 2], so this shape is refused.
    huge.cacheTimeShape = {1, 64, 1024, 1024};
    try {
        manager.installModels(plain.models(tokenizer), huge);
        ADD_FAILURE() << "a geometry the encoder refuses loaded";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: Encoder takes cache_time [1, 1, 2, 2], the model geometry gives "
                     "[1, 64, 1024, 1024]");
    }
    // Both failed loads left the plain set and its config installed.
    EXPECT_FALSE(manager.usesFusedDecoder());
    EXPECT_EQ(manager.config(), plain.config());
    // After reset the length cache is back to 1, so the plain script decodes world again.
    manager.reset();
    manager.appendAudio(audio(chunkSamples * 4));
    EXPECT_EQ(manager.finish(), "world");
}

TEST(StreamingNemotronAsrManagerTests, WithoutModelsOnlyQueueingAndResetsWork) {
    // Built without models, yet displayName and mlConfiguration still answer.
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    manager.appendAudio(audio(chunkSamples));
    EXPECT_EQ(manager.getPartialTranscript(), "");
    // Every decoding entry point must refuse with notInitialized.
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
    // process decodes the chunk: it returns empty text while the partial transcript already holds
    // hello.
    EXPECT_EQ(r.manager.process(audio(chunkSamples)), "");
    EXPECT_EQ(r.manager.getPartialTranscript(), "hello");
    // cleanup drops the transcript and the models, so decoding throws again, while the geometry is
    // kept.
    r.manager.cleanup();
    EXPECT_EQ(r.manager.getPartialTranscript(), "");
    EXPECT_THROW(r.manager.processBufferedAudio(), ASRError);
    EXPECT_EQ(r.manager.config(), r.models.config());  // the geometry stays
}

}  // namespace
}  // namespace vocalith
