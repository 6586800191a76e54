/*
 * Streams audio rendered by ToyTransducer through a recogniser and checks that text, token timings
 * and partials come out the same however the audio is cut, whichever decode path the set carries,
 * and whether work is prefetched, speculative or retried after a failure. script holds one token
 * per frame; ToyTransducer::audio turns frames into samples, models(...) returns a set for
 * loadFromShared, and the toy records the cache lengths and encoder threads it saw and can be made
 * to fail. feedInOddPieces and stream push audio in pieces that never align with chunks.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "ToyTransducer.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::CaptureFd;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::writeFile;
using test::ToyTransducer;
using Manager = StreamingNemotronMultilingualAsrManager;

// Frame tokens of 3.5 chunks (14 frames a chunk): the language tag, then words, with silence between.
const std::vector<int> script = {7, 0, 1, 1, 0, 2, 0, 0, 3, 3, 3, 0, 4, 0,  //
                                 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
                                 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0,  //
                                 0, 0, 0, 2, 0, 0, 0};
// Token 0 is silence, 7 is the <fr> tag, which adds no text, and token n reads as the word for n.
// A run of one token is a single word stamped at its first frame, so frames 2 and 3 give one 'one'
// at frame 2, and frames 27 and 28 give one 'one' at frame 27.
const std::string expectedText = "one two three four five one two six two";
// The frames at which each word token starts.
const std::vector<double> expectedStarts = {2, 5, 8, 12, 16, 27, 29, 39, 45};

// 5001 samples divide neither a 1280-sample frame nor a 17920-sample chunk, so boundaries fall
// inside calls. process itself must return empty text; the transcript arrives only through
// partials and finish.
void feedInOddPieces(Manager& manager, const std::vector<float>& audio, std::size_t piece = 5001) {
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        const std::size_t end = std::min(audio.size(), at + piece);
        EXPECT_EQ(manager.process(std::span<const float>(audio.data() + at, end - at)), "");
    }
}

TEST(NemotronMultilingualStreamingTest, StreamsOddPiecesToTheSameTranscriptOnEveryDecodePath) {
    for (const auto path : {ToyTransducer::Path::b3b1, ToyTransducer::Path::b2, ToyTransducer::Path::b1,
                            ToyTransducer::Path::bare}) {
        SCOPED_TRACE(static_cast<int>(path));
        TempDir dir;
        ToyTransducer toy(dir);
        Manager manager;
        // Only the b1 path gets float16 logits, so one path also covers half-precision output.
        manager.loadFromShared(toy.models(path, /*float16Logits=*/path == ToyTransducer::Path::b1));
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });

        feedInOddPieces(manager, ToyTransducer::audio(script));
        EXPECT_EQ(manager.detectedLanguage(), "fr");
        // Before finish, the last half chunk (frames 42 to 48) is still buffered, so its 'two' is
        // missing.
        EXPECT_EQ(manager.getPartialTranscript(), "one two three four five one two six");
        const auto [text, timings] = manager.finishWithTokenTimings();
        EXPECT_EQ(text, expectedText);
        ASSERT_EQ(timings.size(), expectedStarts.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            // A frame is 1280 samples at 16 kHz, 0.08 s, so the first word at frame 2 starts at
            // 0.16 s and ends at 0.24 s.
            EXPECT_NEAR(timings[i].startTime, expectedStarts[i] * 0.08, 1e-9) << i;
            EXPECT_NEAR(timings[i].endTime, expectedStarts[i] * 0.08 + 0.08, 1e-9) << i;
            EXPECT_EQ(timings[i].confidence, 1.0f);
        }
        EXPECT_EQ(timings[0].token, "\u2581one");
        // One partial per chunk that emitted tokens, each the whole transcript so far.
        EXPECT_EQ(partials, (std::vector<std::string>{"one two three four", "one two three four five one",
                                                      "one two three four five one two six", expectedText}));
        // Ten tokens, the nine words plus the <fr> tag, and four processed chunks, the last of
        // them partial.
        EXPECT_EQ(manager.lastDecodeStats(), (Manager::DecodeStats{10, "fr", 4}));
        // After finishWithTokenTimings the recogniser holds no timings.
        EXPECT_TRUE(manager.getTokenTimings().empty());
        EXPECT_EQ(manager.chunkCount(), 4);
        EXPECT_EQ(toy.cacheLengthsSeen(), (std::vector<int>{1, 2, 3, 4})) << "caches carried from chunk to chunk";
    }
}

TEST(NemotronMultilingualStreamingTest, FinishDecodesEveryBufferedChunk) {
    TempDir dir;
    ToyTransducer toy(dir);
    Manager manager;
    manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
    const auto audio = ToyTransducer::audio(script);
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000), uint32_t(audio.size()));
    std::copy(audio.begin(), audio.end(), buffer.channel(0));
    buffer.setFrameLength(uint32_t(audio.size()));
    // All 49 frames arrive in one PcmBuffer through appendAudio with no process call; finish must
    // decode the three whole chunks and the partial fourth.
    manager.appendAudio(buffer);
    EXPECT_EQ(manager.finish(), expectedText);
    EXPECT_EQ(manager.lastDecodeStats().processedChunks, 4);
}

TEST(NemotronMultilingualStreamingTest, AFailedChunkIsCommittedNotAtAll) {
    TempDir dir;
    ToyTransducer toy(dir);
    Manager manager;
    manager.loadFromShared(toy.models(ToyTransducer::Path::b2));
    const auto audio = ToyTransducer::audio(script);
    // 17920 samples make one 14-frame chunk at 1280 samples a frame.
    const std::size_t chunk = 17920;
    manager.process(std::span<const float>(audio.data(), chunk));
    const auto before = manager.slots();
    const std::string partial = manager.getPartialTranscript();

    toy.fail(true);
    // The second chunk fails, and its audio is never fed again below, so it must stay buffered.
    EXPECT_ANY_THROW(manager.process(std::span<const float>(audio.data() + chunk, chunk)));
    EXPECT_EQ(manager.getPartialTranscript(), partial) << "no token of the failed chunk stays";
    EXPECT_TRUE(manager.slots().cacheLen.isSameArray(before.cacheLen)) << "the caches are those before the chunk";
    EXPECT_EQ(manager.slots().lastToken, before.lastToken);

    toy.fail(false);
    // Feeding resumes at the third chunk, yet the text comes out complete: the failed chunk was
    // kept and retried first.
    manager.process(std::span<const float>(audio.data() + 2 * chunk, audio.size() - 2 * chunk));
    EXPECT_EQ(manager.finish(), expectedText) << "the failed chunk is decoded again as if nothing had happened";
    // The failed attempt and its retry both saw cache length 2, so the retry started from the
    // caches as they were before the failure.
    EXPECT_EQ(toy.cacheLengthsSeen(), (std::vector<int>{1, 2, 2, 3, 4}));

    // A prefetch that fails does not fail the chunk it ran beside: that chunk stays decoded, and the
    // next one computes its own encoder output.
    ToyTransducer second(dir);
    Manager prefetching;
    prefetching.loadFromShared(second.models(ToyTransducer::Path::b2));
    // With the whole audio in one call, encoder call 2 is the prefetch of the second chunk, and
    // that is the one made to fail.
    second.failEncoderCall(2);
    EXPECT_NO_THROW(prefetching.process(audio));
    EXPECT_EQ(prefetching.finish(), expectedText);
}

TEST(NemotronMultilingualStreamingTest, LogitsWithoutAComparableMaximumDecodeAsBlank) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> row;
        std::string text;
        int64_t tokens;
    };
    // The tie between ids 1 and 4 resolves to the lower id, 'one'; NaN beside a finite maximum is
    // passed over, so id 3 at 5 wins; rows with no comparable maximum decode as blank and emit
    // nothing.
    const std::vector<Case> cases = {
        {"all NaN", std::vector<float>(9, nan), "", 0},
        {"all -inf", std::vector<float>(9, -inf), "", 0},
        {"NaN around the maximum", {nan, nan, 1, 5, nan, 0, 0, 0, 0}, "three", 1},
        {"a tie", {0, 2, 0, 0, 2, 0, 0, 0, 0}, "one", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ToyTransducer toy(dir);
        auto set = toy.models(ToyTransducer::Path::b1);
        // From the blank the step answers with the row under test, from any other token with a clear
        // blank: a chunk can emit one token at most.
        const auto row = c.row;
        // Replaces the fused step with one that keeps its description, passes h_in and c_in back
        // unchanged, and returns a [1, 9] logits row.
        set.decoderJoint = ml::FunctionModel::make(set.decoderJoint->description(), [row](const ml::FeatureProvider& in,
                                                                                          ml::ModelState*) {
            ml::MultiArray logits(ml::Shape{1, 9}, ml::DataType::float32);
            const bool fromBlank = in.multiArray("token").value(int64_t{0}) == double(ToyTransducer::blank);
            for (int64_t v = 0; v < 9; ++v) logits.setValue(v, fromBlank ? row[std::size_t(v)] : (v == 8 ? 1.0 : 0.0));
            return ml::FeatureProvider{{"logits", logits}, {"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
        });
        Manager manager;
        manager.loadFromShared(set);
        // 17920 silent samples make one chunk, which finish decodes.
        manager.process(std::vector<float>(17920, 0.0f));
        EXPECT_EQ(manager.finish(), c.text);
        // An all-NaN or all -inf row counts no token at all.
        EXPECT_EQ(manager.lastDecodeStats().tokenCount, c.tokens);
    }
}

// The encoder keeps its caches in a state of its own; the state counts the chunks it has encoded.
TEST(NemotronMultilingualStreamingTest, AStatefulEncoderStreamsAndAFailedChunkLeavesItsStateAsBefore) {
    // The encoder is wrapped so that its explicit cache tensors are hidden and a chunk counter
    // lives in state instead, which shows how many encodings the recogniser kept.
    TempDir dir;
    ToyTransducer toy(dir);
    auto set = toy.models(ToyTransducer::Path::b1);
    const auto stateless = set.encoder;
    ml::ModelDescription d = stateless->description();
    const auto explicitCache = [](const ml::FeatureDescription& f) {
        return f.name.starts_with("cache_channel") || f.name.starts_with("cache_time");
    };
    // Removes every cache_channel and cache_time input and output, so the description offers only
    // the 'chunks' state.
    std::erase_if(d.inputs, explicitCache);
    std::erase_if(d.outputs, explicitCache);
    d.states = {{"chunks", ml::DataType::float32, {1}, {}, {}}};
    set.encoder = ml::FunctionModel::make(d, [stateless](const ml::FeatureProvider& in, ml::ModelState* state) {
        // Fails loudly if the manager calls this encoder without a state.
        if (!state) throw std::runtime_error("called without its state");
        auto inputs = in.features();
        // The inner stateless encoder still needs its cache inputs, so arrays of their shapes are
        // supplied on every call.
        inputs.emplace("cache_channel", ml::MultiArray(ml::Shape{1, 2, 3, 4}, ml::DataType::float32));
        inputs.emplace("cache_time", ml::MultiArray(ml::Shape{1, 2, 4, 3}, ml::DataType::float32));
        auto out = stateless->prediction(ml::FeatureProvider(std::move(inputs)));
        // Each encode adds one to the counter, and a chunk that fails must put it back.
        const auto chunks = state->array("chunks");
        chunks.setValue(int64_t{0}, chunks.value(int64_t{0}) + 1);
        return out;
    });
    Manager manager;
    manager.loadFromShared(set);
    const auto chunksEncoded = [&] { return manager.slots().encoderState->array("chunks").value(int64_t{0}); };
    const auto audio = ToyTransducer::audio(script);
    const std::size_t chunk = 17920;
    manager.process(std::span<const float>(audio.data(), chunk));
    EXPECT_EQ(chunksEncoded(), 1);

    toy.fail(true);
    EXPECT_ANY_THROW(manager.process(std::span<const float>(audio.data() + chunk, chunk)));
    EXPECT_EQ(chunksEncoded(), 1) << "the failed chunk's encoding is taken back";
    toy.fail(false);
    manager.process(std::span<const float>(audio.data() + 2 * chunk, audio.size() - 2 * chunk));
    EXPECT_EQ(manager.finish(), expectedText);
    // Three whole chunks and the partial fourth make four encodings; the failed attempt is not
    // counted.
    EXPECT_EQ(chunksEncoded(), 4);
    EXPECT_EQ(toy.cacheLengthsSeen(), (std::vector<int>{1, 2, 2, 3, 4})) << "cache_len carried beside the state";
}

// Adoption, reset and finish racing a stream on one recogniser: each call sees the recogniser whole, and
// after the race a fresh stream decodes as on a recogniser that never raced.
TEST(NemotronMultilingualStreamingTest, AdoptionResetAndFinishRacingAStreamLeaveAUsableRecogniser) {
    TempDir dir;
    ToyTransducer toy(dir);
    const auto set = toy.models(ToyTransducer::Path::b3b1);
    Manager manager;
    manager.loadFromShared(set);
    manager.setPartialCallback([](const std::string&) {});
    const auto audio = ToyTransducer::audio(script);
    std::atomic<bool> done{false};
    // Six full rounds stream in 7001-sample pieces on one thread, while the main thread keeps
    // adopting, resetting, finishing and setting the language on the same recogniser.
    std::thread streamer([&] {
        for (int round = 0; round < 6; ++round) {
            feedInOddPieces(manager, audio, 7001);
            manager.finish();
        }
        done = true;
    });
    // The loop stops once the streamer is done, so how many calls interleave depends on timing.
    for (int i = 0; !done; ++i) {
        switch (i % 4) {
            case 0: manager.loadFromShared(set); break;
            case 1: manager.reset(); break;
            case 2: manager.finish(); break;
            default: manager.setLanguage("fr"); break;
        }
    }
    streamer.join();
    // After the race, a reset and a fresh stream must give exactly the transcript of an
    // undisturbed run.
    manager.reset();
    feedInOddPieces(manager, audio);
    EXPECT_EQ(manager.finish(), expectedText);
}

TEST(NemotronMultilingualStreamingTest, SessionControlsPromptsAndForcedPrefix) {
    TempDir dir;
    ToyTransducer toy(dir);
    Manager manager;
    // Before anything is loaded the prompt is 101, the transcript is empty, the stats are default
    // and processing throws.
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.lastDecodeStats(), Manager::DecodeStats{});
    EXPECT_THROW(manager.process(std::vector<float>(10)), ASRError);
    manager.setForcedPrefix(true);  // nothing loaded: only remembered

    auto models = toy.models(ToyTransducer::Path::bare);
    // Prompt ids per language: fr maps to 3 and en to 4.
    models.config.promptDictionary = {{"fr", 3}, {"en", 4}};
    manager.loadFromShared(models);
    manager.setLanguage("fr");
    // Choosing fr takes its prompt id and seeds the decoder with the tag, so detectedLanguage is
    // fr before any audio.
    EXPECT_EQ(manager.promptId(), 3);
    EXPECT_EQ(manager.slots().lastToken, 7) << "seeded with the <fr> tag by the bare decoder";
    EXPECT_EQ(manager.detectedLanguage(), "fr");
    manager.setLanguage(std::nullopt);
    // Clearing the language goes back to prompt 101.
    EXPECT_EQ(manager.promptId(), 101);
    manager.setPromptId(int64_t{1} << 40);  // cannot reach a 32-bit input
    // An out-of-range prompt is ignored, and 101 stays.
    EXPECT_EQ(manager.promptId(), 101);

    manager.setLanguage("en");  // no <en> tag: reset leaves the decoder at blank
    manager.reset();
    EXPECT_EQ(manager.slots().lastToken, ToyTransducer::blank);
    EXPECT_EQ(manager.detectedLanguage(), std::nullopt);

    // After cleanup the recogniser refuses to process or finish, but reset still returns normally.
    manager.cleanup();
    EXPECT_THROW(manager.process(std::vector<float>(10)), ASRError);
    EXPECT_THROW(manager.finish(), ASRError);
    manager.reset();
}

// What one stream produced, gathered so that two runs can be compared field by field.
struct RunResult {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<std::string> partials;
};

// Installs a partial callback that records into the result, feeds audio in uneven pieces, then
// finishes and returns text, timings and partials together.
RunResult stream(Manager& manager, const std::vector<float>& audio, std::size_t piece = 5001) {
    RunResult result;
    manager.setPartialCallback([&](const std::string& text) { result.partials.push_back(text); });
    feedInOddPieces(manager, audio, piece);
    std::tie(result.text, result.timings) = manager.finishWithTokenTimings();
    return result;
}

TEST(NemotronMultilingualStreamingTest, PrefetchAndSpeculativeSkippingChangeNothingButTheWork) {
    const auto audio = ToyTransducer::audio(script);
    TempDir dir;
    ToyTransducer inlineToy(dir);
    Manager inlineManager;
    inlineManager.loadFromShared(inlineToy.models(ToyTransducer::Path::bare));
    // Whole chunks arrive together, so that each step is offered the next one.
    const std::size_t piece = 2 * 17920 + 11;
    // 2 × 17920 + 11 samples a piece means every call brings at least two whole chunks.
    RunResult inlineRun;
    {
        // Even set to an empty value, this variable switches prefetching off, so every chunk is
        // encoded on one thread.
        ScopedEnv noPrefetch{"VOCALITH_DISABLE_TRIPLE_STAGE", ""};
        inlineRun = stream(inlineManager, audio, piece);
    }
    EXPECT_EQ(inlineRun.text, expectedText);
    EXPECT_EQ(inlineToy.encoderThreads(), 1u) << "switched off, every chunk is encoded in line";

    ToyTransducer prefetchToy(dir);
    // A slow decoder leaves time for the next chunk's encoding to run beside it.
    prefetchToy.slowDecoder(true);
    Manager prefetching;
    prefetching.loadFromShared(prefetchToy.models(ToyTransducer::Path::bare));
    const auto prefetchRun = stream(prefetching, audio, piece);
    EXPECT_EQ(prefetchRun.text, inlineRun.text);
    // Timings and partials must match the in-line run exactly, not only the text.
    EXPECT_EQ(prefetchRun.timings, inlineRun.timings);
    EXPECT_EQ(prefetchRun.partials, inlineRun.partials);
    EXPECT_GT(prefetchToy.encoderThreads(), 1u) << "the next chunk was encoded beside the decode";
    EXPECT_EQ(prefetchToy.cacheLengthsSeen(), inlineToy.cacheLengthsSeen());

    // K of 4 uses float16 logits and K of 8 float32; both must reproduce the in-line text and
    // timings.
    for (const int64_t k : {int64_t{4}, int64_t{8}}) {
        SCOPED_TRACE(k);
        ToyTransducer toy(dir);
        Manager speculative;
        speculative.loadFromShared(toy.models(ToyTransducer::Path::bare, /*float16Logits=*/k == 4, k));
        const auto run = stream(speculative, audio);
        EXPECT_EQ(run.text, inlineRun.text);
        EXPECT_EQ(run.timings, inlineRun.timings);
        // The script has silent stretches, so some windows are expected to be all blank.
        EXPECT_GT(speculative.specWindowsAllBlank(), 0);
        EXPECT_EQ(speculative.specWindowsHitNonBlank(), 10) << "one window hit per emitted token";
        EXPECT_EQ(speculative.specWindowsTotal(), speculative.specWindowsAllBlank() + speculative.specWindowsHitNonBlank());
    }
    ToyTransducer offToy(dir);
    Manager switchedOff;
    switchedOff.loadFromShared(offToy.models(ToyTransducer::Path::bare, false, 4));
    // The switch is set after adoption and still stops every window, so it is read while
    // streaming.
    ScopedEnv off{"VOCALITH_ENABLE_SMART_SPECULATIVE", "No"};
    EXPECT_EQ(stream(switchedOff, audio).text, expectedText);
    EXPECT_EQ(switchedOff.specWindowsTotal(), 0);
}

// Switches read once per process are tried in a child process of their own.
TEST(NemotronMultilingualStreamingTest, SilenceGateSkipsQuietChunksAfterTheHangover) {
    // The threadsafe style re-runs the test binary for the child, so the environment set inside
    // takes effect before the recogniser is built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Frames: three script chunks (0 to 41), three quiet chunks (42 to 83), then 0, 0, 3, 0, so
    // 'three' lies at frame 86, 6.88 s. Of the quiet chunks the first is still decoded and the
    // next two are skipped, which gives vadSkipCount 2.
    EXPECT_EXIT(
        {
            ::setenv("VOCALITH_VAD_RMS_THRESHOLD", "0.001", 1);
            TempDir dir;
            ToyTransducer toy(dir);
            Manager manager;
            manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
            auto frames = std::vector<int>(script.begin(), script.begin() + 42);  // three whole chunks
            frames.insert(frames.end(), 3 * 14, 0);                              // three quiet chunks
            frames.insert(frames.end(), {0, 0, 3, 0});
            const auto result = stream(manager, ToyTransducer::audio(frames));
            const bool ok = result.text == "one two three four five one two six three" &&
                            manager.vadSkipCount() == 2 && std::abs(result.timings.back().startTime - 86 * 0.08) < 1e-9;
            if (!ok) std::fprintf(stderr, "text '%s' skips %lld\n", result.text.c_str(), (long long)manager.vadSkipCount());
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NemotronMultilingualStreamingTest, BiasFlipsAreLoggedWhenTheSwitchIsOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected stderr line shows the unbiased scores, blank at 5.0 and '▁one' at 0.0, so the
    // flip comes from the weight alone.
    EXPECT_EXIT(
        {
            ::setenv("VOCALITH_BIAS_LOG", "yes", 1);
            TempDir dir;
            ToyTransducer toy(dir);
            Manager manager;
            manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
            // "one" at weight 6 outscores the blank's 5 wherever nothing else is said.
            manager.setCustomVocabulary({CustomVocabularyTerm("one", 6.0f)});
            manager.process(ToyTransducer::audio(std::vector<int>(14, 0)));
            std::exit(manager.getPartialTranscript().starts_with("one one") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "bias-flip: '<blank>'\\(5.0\\) -> '▁one'\\(0.0\\)");
}

// "two", then the same word again, which the decoder (still remembering "two") hears as nothing; then
// "three". The repeated word is a speech span that decoded to blanks.
const std::vector<int> repeatScript = {2, 0, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// repeatScript is two chunks: 'two' at frame 0, the repeat heard as blanks at frames 5 to 7, and
// 'three' at frame 13.
TEST(NemotronMultilingualStreamingTest, ASpanDecodedToBlanksIsDecodedAgainAndSplicedInPlace) {
    TempDir dir;
    ToyTransducer toy(dir);
    Manager manager;
    manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
    const auto run = stream(manager, ToyTransducer::audio(repeatScript));
    EXPECT_EQ(run.text, "two two three");
    ASSERT_EQ(run.timings.size(), 3u);
    // The rescued token sits at frame 5, 0.4 s, and 'three' at frame 13, 1.04 s.
    EXPECT_NEAR(run.timings[1].startTime, 5 * 0.08, 1e-9) << "stamped where the repeated word was spoken";
    EXPECT_NEAR(run.timings[2].startTime, 13 * 0.08, 1e-9);
    EXPECT_EQ(manager.detectedBlankSpanCount(), 1);
    EXPECT_EQ(manager.blankRescueCount(), 1);
    // The last partial already includes the rescued word.
    EXPECT_EQ(run.partials.back(), "two two three");
    // reset clears the rescue count.
    manager.reset();
    EXPECT_EQ(manager.blankRescueCount(), 0);
}

TEST(NemotronMultilingualStreamingTest, ASpanWhoseAudioPassesTheLimitIsNotDecodedAgain) {
    // The repeated word's span holds two silent windows of pre-roll, its speech and the two silent
    // windows that close it, 1280 samples each; up to 240000 samples are kept, so 183 windows of speech
    // fit and 184 do not.
    for (const auto& [speech, text, rescued] : {std::tuple{183, "two two", 1}, std::tuple{184, "two", 0}}) {
        SCOPED_TRACE(speech);
        // A first 'two' and four silent frames, then speech that repeats 'two'.
        std::vector<int> frames{2, 0, 0, 0, 0};
        frames.insert(frames.end(), std::size_t(speech), 2);
        frames.insert(frames.end(), 30, 0);
        TempDir dir;
        ToyTransducer toy(dir);
        Manager manager;
        manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
        EXPECT_EQ(stream(manager, ToyTransducer::audio(frames)).text, text);
        EXPECT_EQ(manager.detectedBlankSpanCount(), rescued);
        EXPECT_EQ(manager.blankRescueCount(), rescued);
    }
}

TEST(NemotronMultilingualStreamingTest, AFailedRescueLeavesTheStreamAsBeforeItsChunk) {
    TempDir dir;
    ToyTransducer toy(dir);
    Manager manager;
    manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
    const auto audio = ToyTransducer::audio(repeatScript);
    // Both chunks at once: the first step also prefetches the second. Call 1 encodes the first chunk,
    // call 2 prefetches the second, call 3 is the re-decode of the span.
    toy.failEncoderCall(3);
    // The whole step rolls back: even the first chunk's 'two', decoded before the failure, is
    // gone.
    EXPECT_ANY_THROW(manager.process(audio));
    EXPECT_EQ(manager.getPartialTranscript(), "") << "neither the chunk nor the failed re-decode left tokens";
    EXPECT_TRUE(manager.getTokenTimings().empty());
    EXPECT_EQ(manager.blankRescueCount(), 0);

    // Retried, the first chunk must not take the second chunk's prefetched encoder output.
    manager.process({});
    // The empty process call above retries the buffered audio, and the result must match a clean
    // run, with 'three' still at frame 13.
    const auto [text, timings] = manager.finishWithTokenTimings();
    EXPECT_EQ(text, "two two three");
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_NEAR(timings[2].startTime, 13 * 0.08, 1e-9);
}

// The span opens in the first chunk and closes in the second, whose re-decode fails: the second chunk is
// put back whole, the span's audio from the first chunk included, so that its retry finds what a run
// without the failure finds.
TEST(NemotronMultilingualStreamingTest, AFailedRescueInALaterChunkKeepsTheSpansEarlierAudio) {
    // Frames: 'two' at 0, silence to 11, the repeat at 12 to 15 across the 13|14 chunk boundary,
    // silence, 'three' at 24, silence to 27, two chunks in all.
    std::vector<int> frames{2};
    frames.insert(frames.end(), 11, 0);
    frames.insert(frames.end(), {2, 2, 2, 2});  // frames 12 to 15, across the chunk boundary
    frames.insert(frames.end(), 8, 0);
    frames.push_back(3);
    frames.insert(frames.end(), 3, 0);
    const auto audio = ToyTransducer::audio(frames);
    TempDir dir;
    ToyTransducer cleanToy(dir);
    Manager clean;
    clean.loadFromShared(cleanToy.models(ToyTransducer::Path::b1));
    clean.process(audio);
    // A clean run on its own toy gives the reference text and timings.
    const auto expected = clean.finishWithTokenTimings();
    ASSERT_EQ(expected.first, "two two three");
    ASSERT_EQ(clean.blankRescueCount(), 1);

    ToyTransducer toy(dir);
    Manager manager;
    manager.loadFromShared(toy.models(ToyTransducer::Path::b1));
    // Call 1 encodes the first chunk, call 2 prefetches the second, call 3 is the span's re-decode.
    toy.failEncoderCall(3);
    EXPECT_ANY_THROW(manager.process(audio));
    EXPECT_EQ(manager.getPartialTranscript(), "two") << "the first chunk stays committed";
    // The retry must rebuild the span from the first chunk's audio as well, matching the clean
    // run's timings.
    manager.process({});
    const auto [text, timings] = manager.finishWithTokenTimings();
    EXPECT_EQ(text, expected.first);
    ASSERT_EQ(timings.size(), expected.second.size());
    for (std::size_t i = 0; i < timings.size(); ++i)
        EXPECT_NEAR(timings[i].startTime, expected.second[i].startTime, 1e-9) << i;
}

TEST(NemotronMultilingualStreamingTest, BufferCopiesHonourStridesAndElementTypes) {
    // A [1, 3, 4] source stored with padding between rows and in float16.
    std::vector<float> storage(3 * 6, -99.0f);
    // Row i holds 10i + j in its first four slots; the two padding slots hold -99, which would
    // show up in any result that ignored the strides.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) storage[i * 6 + j] = float(10 * i + j);
    }
    // Strides {18, 6, 1} step six floats per row, skipping the padding.
    const auto padded = ml::MultiArray::wrap(storage.data(), {1, 3, 4}, ml::DataType::float32, {18, 6, 1});
    const auto half = padded.converted(ml::DataType::float16);
    // The same checks run on a float16 copy; every value here, up to 23, is exact in half
    // precision.
    for (const auto& source : {padded, half}) {
        // Column 2 of every row: 2, 12, 22.
        const auto step = Manager::extractEncoderStep(source, 2);
        EXPECT_EQ(step.toFloats(), (std::vector<float>{2, 12, 22}));
        // Column 0 of every row.
        const auto slice = Manager::sliceDecoderOutput(source);
        EXPECT_EQ(slice.toFloats(), (std::vector<float>{0, 10, 20}));
        // Row 1 across its four columns.
        const auto projected = Manager::extractEncoderProjStep(source, 1);
        EXPECT_EQ(projected.toFloats(), (std::vector<float>{10, 11, 12, 13}));
        // Mel: 3 rows, a cache of the last 2 frames, placed in front of the next chunk at column 2.
        const auto cache = Manager::extractMelCachePure(source, 3, 2);
        // The last two columns of each of the three rows.
        EXPECT_EQ(cache.toFloats(), (std::vector<float>{2, 3, 12, 13, 22, 23}));
        // Each output row is the two cached columns followed by the first three source columns,
        // five in all.
        const auto input = Manager::prependMelCachePure(cache, source, 5, 3, 2);
        EXPECT_EQ(input.toFloats(), (std::vector<float>{2, 3, 0, 1, 2, 12, 13, 10, 11, 12, 22, 23, 20, 21, 22}));
        // Without a cache, the first two columns of each row are zero.
        const auto first = Manager::prependMelCachePure({}, source, 5, 3, 2);
        EXPECT_EQ(first.toFloats(), (std::vector<float>{0, 0, 0, 1, 2, 0, 0, 10, 11, 12, 0, 0, 20, 21, 22}));
    }
}

TEST(NemotronMultilingualStreamingTest, TidiesTerminalPunctuation) {
    // Text is trimmed, its first letter upper-cased and a full stop added unless it already ends
    // in '?' or an ellipsis; whitespace-only text comes back as it was.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
        {"  hello world ", "en", "Hello world."},
        {"what?", std::nullopt, "What?"},
        {"\u3053\u3093\u306b\u3061\u306f", "ja", "\u3053\u3093\u306b\u3061\u306f\u3002"},
        {"ni hao", "ZH", "Ni hao."},
        {" \n ", "en", " \n "},
        {"done\u2026", "en", "Done\u2026"},
        {"\u00e9lan\u3000", "fr", "\u00c9lan."},
        {"\u00dfe", std::nullopt, "SSe."},
    };
    // Japanese text with 'ja' ends in U+3002 rather than '.', a trailing U+3000 is trimmed like
    // other space, and 'ß' upper-cases to 'SS'.
    for (const auto& [text, language, expected] : cases)
        EXPECT_EQ(Manager::tidyTerminalPunctuation(text, language), expected) << text;
}

}  // namespace
}  // namespace vocalith
