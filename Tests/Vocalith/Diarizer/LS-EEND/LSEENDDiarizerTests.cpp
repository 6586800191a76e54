/*
 * Exercises LSEENDDiarizer end to end against the tiny test model. Tests steer that model through
 * its activeSlot, quieterSlot and failAtCall knobs. Small helpers build audio as leading silence
 * and a tone, read the kind of LSEENDError an action throws, and count segments across a
 * timeline's speakers. The tests cover a diarizer with no model, how model and configuration
 * together shape the timeline, warm-up dropping, one finalization per session, streaming matching
 * whole-recording runs, and several diarizers sharing one model across threads. They also cover
 * enrollment rules and recovery after a model call throws, mostly by comparing timeline, queues
 * and model state before and after an operation.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/Diarizer/TinyLSEENDModel.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDDiarizer.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {
namespace {

using quillet::test::CaptureFd;
using test::lseendTones;
using test::tinyLSEENDMetadata;

// Tiny settings (see TinyLSEENDModel): a model chunk is 128 samples and 4 frames of 4 ms; the first
// chunk needs 256 samples; the first 2 output frames of a session are warm-up.

// Silence, then a tone: louder than the session's running mean, so the tiny model hears a speaker.
std::vector<float> speech(std::int64_t silence, std::int64_t tone, std::int64_t trailing = 0) {
    // The leading silence keeps the session's running mean low, so the tone stands above it. With
    // no trailing silence the audio ends while the tone is still sounding.
    std::vector<float> samples(static_cast<std::size_t>(silence), 0.0f);
    const auto voiced = lseendTones(tone);
    samples.insert(samples.end(), voiced.begin(), voiced.end());
    samples.insert(samples.end(), static_cast<std::size_t>(trailing), 0.0f);
    return samples;
}

// An enrollment sample: the voice ends before the sample does, so its segment is finalized.
std::vector<float> voice() { return speech(256, 600, 400); }

// Returns the kind of the LSEENDError the action throws. If nothing is thrown, it records a test
// failure and returns initializationFailed so the function still yields a value.
LSEENDError::Kind errorKind(const std::function<void()>& action) {
    try {
        action();
    } catch (const LSEENDError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no LSEENDError thrown";
    return LSEENDError::Kind::initializationFailed;
}

// Members initialise in declaration order, so tiny and model exist before the diarizer's
// initializer reads model. Tests keep tiny here so they can turn its knobs after construction, and
// the shared model sees the change.
struct Installed {
    test::TinyLSEENDModel tiny;
    std::shared_ptr<LSEENDModel> model = std::make_shared<LSEENDModel>(tiny.make());
    LSEENDDiarizer diarizer{model, std::nullopt};
};

// Adds up the segment counts of every speaker in the timeline, whatever slot it sits in.
std::size_t segmentCount(const DiarizerTimeline& timeline) {
    std::size_t count = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) count += speaker->segmentCount();
    return count;
}

// A default-constructed diarizer still exposes a timeline: one speaker and 0.1 s frames. It has no
// target sample rate and has processed zero frames.
TEST(LSEENDDiarizer, WithoutAModelOnlyEmptyAudioIsAccepted) {
    LSEENDDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_FALSE(diarizer.targetSampleRate());

    // Empty audio is accepted with no model. A single sample is already enough to need one, so
    // each call below that would feed or run the model throws notInitialized, while reset and
    // cleanup do not.
    EXPECT_NO_THROW(diarizer.addAudio({}, std::nullopt));
    const std::vector<float> one{0.5f};
    using K = LSEENDError::Kind;
    EXPECT_EQ(errorKind([&] { diarizer.addAudio(one, std::nullopt); }), K::notInitialized);
    EXPECT_EQ(errorKind([&] { diarizer.process(); }), K::notInitialized);
    EXPECT_EQ(errorKind([&] { diarizer.processComplete(one, std::nullopt, std::nullopt, true, {}); }), K::notInitialized);
    EXPECT_EQ(errorKind([&] { diarizer.enrollSpeaker(one, std::nullopt, "A", false); }), K::notInitialized);
    EXPECT_EQ(errorKind([&] { diarizer.finalizeSession(); }), K::notInitialized);
    EXPECT_NO_THROW(diarizer.reset());
    EXPECT_NO_THROW(diarizer.cleanup());
}

TEST(LSEENDDiarizer, TheModelSetsSlotsAndFrameDurationAndTheRestComesFromTheConfiguration) {
    // The configuration asks for 2 speakers and 0.5 s frames. The checks below show the model's
    // metadata overrides both, to 3 slots and 4 ms, while a setting the model has no say in, the
    // onset threshold, passes through.
    auto config = DiarizerTimelineConfig::defaults(2, 0.5f);
    config.onsetThreshold = 0.7f;
    test::TinyLSEENDModel tiny;
    LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(tiny.make()), config);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline()->config().numSpeakers, 3);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().frameDurationSeconds, 0.004f);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
    // modelFrameHz is checked against the float literal widened to double, so the expected value
    // matches to the last bit; a double 1.0 / 0.004 would differ slightly.
    EXPECT_EQ(diarizer.modelFrameHz(), 1.0 / static_cast<double>(0.004f));
    EXPECT_EQ(diarizer.targetSampleRate(), 8000);
    EXPECT_EQ(diarizer.numSpeakers(), 3);

    // An installation into an existing diarizer keeps its own configuration and replaces the timeline.
    diarizer.process(speech(256, 512), std::nullopt);
    // Finalizing gives the old timeline segments, so the count check below shows that cleanup
    // leaves them in place.
    diarizer.finalizeSession();
    const auto old = diarizer.timeline();
    diarizer.cleanup();
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.numSpeakers());
    EXPECT_EQ(diarizer.timeline(), old);
    EXPECT_GT(segmentCount(*old), 0u) << "cleanup keeps the timeline's segments";
    // Installing a new model builds a fresh, empty timeline from the configuration the diarizer
    // kept, which is why the 0.7 onset threshold survives.
    diarizer.initialize(std::make_shared<LSEENDModel>(tiny.make()));
    EXPECT_NE(diarizer.timeline(), old);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_FLOAT_EQ(diarizer.timeline()->config().onsetThreshold, 0.7f);
}

// Each 128-sample step after the first 256 samples runs one model chunk of 4 frames, and the
// convDelay warm-up frames are dropped from the first chunks only. With convDelay 2, the first
// chunk keeps 2 of its 4 frames. With convDelay 6, the first chunk is all warm-up and the second
// keeps 2. Either way the 12 frames fed leave 12 - convDelay.
TEST(LSEENDDiarizer, WarmupFramesAreDroppedOnceFromTheStartOfTheStream) {
    struct Case {
        std::int64_t convDelay;
        std::vector<std::int64_t> framesPerChunk;  // frames each 128-sample step adds after the first 256
    };
    for (const auto& c : std::vector<Case>{{2, {2, 4, 4}}, {6, {0, 2, 4}}}) {
        SCOPED_TRACE(c.convDelay);
        auto m = tinyLSEENDMetadata();
        m.convDelay = c.convDelay;
        test::TinyLSEENDModel tiny;
        LSEENDDiarizer diarizer(std::make_shared<LSEENDModel>(tiny.make(m)), std::nullopt);
        // Nothing is buffered yet, so process() without audio yields no update.
        EXPECT_FALSE(diarizer.process());
        const auto audio = speech(256, 512);
        // 255 samples are one short of the 256 the first chunk needs, so there is no update yet.
        EXPECT_FALSE(diarizer.process(std::span(audio).first(255), std::nullopt));
        std::int64_t offset = 255;
        for (std::size_t i = 0; i < c.framesPerChunk.size(); ++i) {
            // The first step adds only the one missing sample; each later step adds a whole
            // 128-sample chunk.
            const std::int64_t take = i == 0 ? 1 : 128;
            const auto update = diarizer.process(std::span(audio).subspan(static_cast<std::size_t>(offset), take), std::nullopt);
            offset += take;
            const std::int64_t frames = c.framesPerChunk[i];
            ASSERT_EQ(update.has_value(), frames > 0) << i;
            if (update) {
                // Each finalized frame carries one value per speaker slot, and the tiny model has
                // 3 slots.
                EXPECT_EQ(update->chunkResult.finalizedPredictions.size(), static_cast<std::size_t>(frames * 3));
            }
            // framesFedToModel counts all 4 frames of every chunk, warm-up frames included, unlike
            // numFramesProcessed.
            EXPECT_EQ(diarizer.framesFedToModel(), 4 * static_cast<std::int64_t>(i + 1));
        }
        EXPECT_EQ(diarizer.numFramesProcessed(), 12 - c.convDelay);
    }
}

TEST(LSEENDDiarizer, FinalizeRunsOncePerSession) {
    Installed s;
    // speech(256, 300) is 556 samples, which ends on the tone; only finalizeSession drains the
    // tail.
    s.diarizer.addAudio(speech(256, 300), std::nullopt);
    const auto update = s.diarizer.finalizeSession();
    ASSERT_TRUE(update);
    EXPECT_TRUE(s.diarizer.finalized());
    const auto frames = s.diarizer.numFramesProcessed();
    // 556 samples and 128 of silence pad to 6 audio chunks (48 feature frames); behind the 3 + 2 frames of
    // context they make 5 model chunks of 4 frames, less the 2 of warm-up.
    EXPECT_EQ(frames, 18);
    // A second finalize in the same session returns no update and leaves the frame count
    // unchanged.
    EXPECT_FALSE(s.diarizer.finalizeSession());
    EXPECT_EQ(s.diarizer.numFramesProcessed(), frames);
    // reset zeroes the count and starts a new session, which may be finalized once again.
    s.diarizer.reset();
    EXPECT_EQ(s.diarizer.numFramesProcessed(), 0);
    s.diarizer.addAudio(speech(256, 300), std::nullopt);
    EXPECT_TRUE(s.diarizer.finalizeSession());
}

TEST(LSEENDDiarizer, StreamingInPiecesEqualsTheWholeRecording) {
    const auto audio = speech(400, 1500);
    Installed whole;
    std::vector<std::array<std::int64_t, 3>> progress;
    // The callback receives, per model chunk, a done count, a total and the number of chunks run
    // so far; each call is stored for the checks at the end.
    const auto timeline = whole.diarizer.processComplete(audio, std::nullopt, std::nullopt, true,
                                                         [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                                                             progress.push_back({done, total, chunks});
                                                         });
    EXPECT_EQ(timeline, whole.diarizer.timeline());

    Installed streamed;
    // 77-sample pieces do not divide 128, so chunk boundaries fall inside pieces and the queues
    // must carry the leftovers. The finalized predictions and segments must still match the
    // one-shot run exactly.
    for (std::size_t offset = 0; offset < audio.size(); offset += 77) {
        streamed.diarizer.process(std::span(audio).subspan(offset, std::min<std::size_t>(77, audio.size() - offset)),
                                  std::nullopt);
    }
    // Finalizing drains the tail, so the streamed run covers the same frames as processComplete.
    streamed.diarizer.finalizeSession();
    const auto& a = *whole.diarizer.timeline();
    const auto& b = *streamed.diarizer.timeline();
    ASSERT_GT(a.numFinalizedFrames(), 0);
    EXPECT_EQ(a.finalizedPredictions(), b.finalizedPredictions());
    ASSERT_EQ(a.speakers().size(), b.speakers().size());
    for (const auto& [slot, speaker] : a.speakers()) {
        EXPECT_EQ(speaker->finalizedSegments(), b.speakers().at(slot)->finalizedSegments()) << slot;
    }
    EXPECT_GT(segmentCount(a), 0u);

    // One call per chunk, all with the same total, which the last call reaches.
    // 1900 samples and 128 of silence pad to 16 audio chunks (128 frames): 15 model chunks fit behind the context.
    ASSERT_EQ(progress.size(), 15u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // Done grows by 128 per call: 128, 256, … up to 1920 at the fifteenth call. 1920 is also
        // the total that every call reports.
        EXPECT_EQ(progress[i][0], 128 * static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(progress[i][1], progress.back()[0]);
        EXPECT_EQ(progress[i][2], static_cast<std::int64_t>(i + 1));
    }
}

// Three diarizers share one model instance and run at the same time; each must match a diarizer
// that ran alone. Per-session results therefore must not leak between diarizers through the shared
// model.
TEST(LSEENDDiarizer, DiarizersSharingOneModelRunAtOnceAsAlone) {
    test::TinyLSEENDModel tiny;
    const auto model = std::make_shared<LSEENDModel>(tiny.make());
    const auto audio = speech(400, 3000, 800);
    LSEENDDiarizer alone(model, std::nullopt);
    alone.processComplete(audio, std::nullopt, std::nullopt, true, {});

    std::vector<std::unique_ptr<LSEENDDiarizer>> diarizers;
    for (int i = 0; i < 3; ++i) diarizers.push_back(std::make_unique<LSEENDDiarizer>(model, std::nullopt));
    {
        std::vector<std::jthread> threads;
        for (auto& diarizer : diarizers) {
            threads.emplace_back([&] { diarizer->processComplete(audio, std::nullopt, std::nullopt, true, {}); });
        }
    }
    for (const auto& diarizer : diarizers) {
        EXPECT_EQ(diarizer->timeline()->finalizedPredictions(), alone.timeline()->finalizedPredictions());
    }
}

// The WAV is written at the model's 8000 Hz in one channel, so the file run reads the same
// samples. Frame and segment counts must agree between the two runs.
TEST(LSEENDDiarizer, WholeRecordingRunsAFileAsItRunsSamples) {
    quillet::test::TempDir temp;
    const auto audio = speech(400, 1500);
    const auto path = temp / "voice.wav";
    quillet::test::writeWavFile(path, 8000, 1, audio, true);
    Installed fromFile, fromSamples;
    fromFile.diarizer.processCompleteFile(path, std::nullopt, true, {});
    fromSamples.diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {});
    EXPECT_GT(fromFile.diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(fromFile.diarizer.numFramesProcessed(), fromSamples.diarizer.numFramesProcessed());
    EXPECT_EQ(segmentCount(*fromFile.diarizer.timeline()), segmentCount(*fromSamples.diarizer.timeline()));
}

TEST(LSEENDDiarizer, WholeRecordingKeepsOnlyEnrolledSpeakersByDefault) {
    Installed s;
    *s.tiny.activeSlot = 1;
    ASSERT_TRUE(s.diarizer.enrollSpeaker(voice(), std::nullopt, "Ada", false));
    // The timeline has no segments yet, so this run with the third argument unset keeps the
    // enrolled name.
    s.diarizer.processComplete(speech(256, 600), std::nullopt, std::nullopt, true, {});
    ASSERT_TRUE(s.diarizer.timeline()->speakers().count(1));
    EXPECT_EQ(s.diarizer.timeline()->speakers().at(1)->name(), "Ada");
    ASSERT_TRUE(s.diarizer.timeline()->hasSegments());

    // Now the timeline has segments, so without a say its speakers go.
    s.diarizer.processComplete(speech(256, 600), std::nullopt, std::nullopt, true, {});
    // Slot 1 comes back from its own speech in the new run, but without the enrolled name.
    EXPECT_EQ(s.diarizer.timeline()->speakers().count(1), 1u);
    EXPECT_FALSE(s.diarizer.timeline()->speakers().at(1)->name());
    // With the third argument true, the run ends with exactly one speaker.
    s.diarizer.processComplete(speech(256, 600), std::nullopt, true, true, {});
    EXPECT_EQ(s.diarizer.timeline()->speakers().size(), 1u);
}

// Sets up a session with finalized frames plus audio that is buffered but not yet a chunk.
// Enrolling 800 zeros finds no voice and returns null, and every piece of state read beforehand
// must compare equal afterwards.
TEST(LSEENDDiarizer, EnrollingSilenceChangesNothing) {
    Installed s;
    s.diarizer.process(speech(256, 1000), std::nullopt);
    s.diarizer.addAudio(lseendTones(100, 700, 1000), std::nullopt);  // buffered, not yet a chunk
    const auto timeline = s.diarizer.timeline();
    const auto predictions = timeline->finalizedPredictions();
    const auto speakers = timeline->speakers();
    const auto audioQueue = s.diarizer.session()->audioQueue().buffer();
    const auto fed = s.diarizer.framesFedToModel();
    // The first value of encRetScale changes each time the tiny model runs a chunk, so equality
    // shows that no chunk ran and none was kept.
    const double state = s.diarizer.session()->input().state().encRetScale.value(0);

    EXPECT_FALSE(s.diarizer.enrollSpeaker(std::vector<float>(800, 0.0f), std::nullopt, "Ada", false));
    EXPECT_EQ(s.diarizer.timeline(), timeline);
    EXPECT_EQ(timeline->finalizedPredictions(), predictions);
    EXPECT_EQ(timeline->speakers(), speakers);
    EXPECT_EQ(s.diarizer.session()->audioQueue().buffer(), audioQueue);
    EXPECT_EQ(s.diarizer.framesFedToModel(), fed);
    EXPECT_EQ(s.diarizer.session()->input().state().encRetScale.value(0), state);
}

TEST(LSEENDDiarizer, EnrollmentBindsTheActiveSlotAndRespectsNamedSpeakers) {
    Installed s;
    *s.tiny.activeSlot = 1;
    const auto ada = s.diarizer.enrollSpeaker(voice(), std::nullopt, "Ada", false);
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->index(), 1);
    EXPECT_EQ(ada->name(), "Ada");
    // Enrolling into an empty session leaves framesFedToModel and the timeline at zero: the
    // enrollment sample is not counted as session audio.
    EXPECT_EQ(s.diarizer.framesFedToModel(), 0);
    EXPECT_EQ(s.diarizer.timeline()->numFrames(), 0);
    EXPECT_FALSE(s.diarizer.timeline()->hasSegments());

    // Only slot 1 speaks, and it is Ada's: another name may take it only when overwriting is allowed.
    EXPECT_FALSE(s.diarizer.enrollSpeaker(voice(), std::nullopt, "Bea", false));
    EXPECT_EQ(ada->name(), "Ada");
    // With overwriting allowed, the same speaker object is renamed rather than replaced, so bea
    // and ada compare equal.
    const auto bea = s.diarizer.enrollSpeaker(voice(), std::nullopt, "Bea", true);
    EXPECT_EQ(bea, ada);
    EXPECT_EQ(bea->name(), "Bea");

    // Without a name the speaker at the slot is returned and keeps the name it has.
    const auto unnamed = s.diarizer.enrollSpeaker(voice(), std::nullopt, std::nullopt, false);
    EXPECT_EQ(unnamed, ada);
    EXPECT_EQ(unnamed->name(), "Bea");

    // Ada's slot is the louder, but a free slot wins over a taken one.
    *s.tiny.quieterSlot = 2;
    const auto cy = s.diarizer.enrollSpeaker(voice(), std::nullopt, "Cy", false);
    ASSERT_TRUE(cy);
    EXPECT_EQ(cy->index(), 2);
    EXPECT_EQ(s.diarizer.timeline()->speakers().size(), 2u);
    EXPECT_EQ(s.diarizer.timeline()->speakers().at(1)->name(), "Bea");
    // Both slots are taken now, so the louder one wins.
    EXPECT_EQ(s.diarizer.enrollSpeaker(voice(), std::nullopt, "Di", true), ada);
    EXPECT_EQ(ada->name(), "Di");
}

// The session has finalized segments before enrollment, and activeSlot 2 makes enrollment bind a
// slot no one holds.
TEST(LSEENDDiarizer, EnrollingMidSessionWarnsAndClearsTheSegments) {
    Installed s;
    s.diarizer.process(speech(256, 1000), std::nullopt);
    s.diarizer.finalizeSession();
    ASSERT_TRUE(s.diarizer.timeline()->hasSegments());
    *s.tiny.activeSlot = 2;

    // CaptureFd collects the log output written during enrollment; finish() returns it as a
    // string.
    CaptureFd capture;
    const auto speaker = s.diarizer.enrollSpeaker(voice(), std::nullopt, "Ada", false);
    const std::string log = capture.finish();
    ASSERT_TRUE(speaker);
    const std::string warning = "Enrolling speaker mid session. The timeline will be reset if successful.";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // Searching again from one past the first hit proves the warning was written only once.
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << "warned once";
    // A successful mid-session enrollment resets the timeline to no segments and no frames, with
    // the new name at slot 2.
    EXPECT_FALSE(s.diarizer.timeline()->hasSegments());
    EXPECT_EQ(s.diarizer.timeline()->numFrames(), 0);
    EXPECT_EQ(s.diarizer.timeline()->speakers().at(2)->name(), "Ada");
}

TEST(LSEENDDiarizer, AFailedChunkKeepsTheFramesBeforeItInStep) {
    // 256 + 1500 + 400 = 2156 samples.
    const auto audio = speech(256, 1500, 400);  // 15 chunks at once, 2 more when the tail is drained
    Installed reference;
    reference.diarizer.process(audio, std::nullopt);
    reference.diarizer.finalizeSession();
    const auto expected = reference.diarizer.timeline()->finalizedPredictions();

    // The third chunk fails, and fails again when it is run again; later the first chunk of the tail fails.
    Installed s;
    *s.tiny.failAtCall = 3;
    EXPECT_ANY_THROW(s.diarizer.process(audio, std::nullopt));
    // The two chunks the model state has already moved past are in the timeline: 2 + 4 frames.
    EXPECT_EQ(s.diarizer.numFramesProcessed(), 6);
    EXPECT_EQ(s.diarizer.framesFedToModel(), 8);
    *s.tiny.failAtCall = 4;
    EXPECT_ANY_THROW(s.diarizer.process());
    EXPECT_EQ(s.diarizer.numFramesProcessed(), 6);
    // An enrollment that finds no voice first runs what the failure left, then undoes only itself.
    EXPECT_FALSE(s.diarizer.enrollSpeaker(std::vector<float>(800, 0.0f), std::nullopt, "Ada", false));
    // Running the 15 buffered chunks gives 15 x 4 - 2 warm-up = 58 frames. That equals what the
    // reference run had before its tail was drained.
    EXPECT_EQ(s.diarizer.numFramesProcessed(), 58);
    EXPECT_FALSE(s.diarizer.process());
    *s.tiny.failAtCall = *s.tiny.calls + 1;
    EXPECT_ANY_THROW(s.diarizer.finalizeSession());
    EXPECT_FALSE(s.diarizer.finalized());
    EXPECT_TRUE(s.diarizer.finalizeSession());

    // Every frame sits where the run without failures put it; the second drain only adds silence after them.
    const auto frames = s.diarizer.timeline()->finalizedPredictions();
    ASSERT_GE(frames.size(), expected.size());
    // Only the prefix as long as the reference's output is compared; the extra frames come from
    // the second drain's silence.
    EXPECT_EQ(std::vector<float>(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

TEST(LSEENDDiarizer, AFailedEnrollmentLeavesTheSessionAsItWas) {
    Installed s;
    s.diarizer.process(speech(256, 1000), std::nullopt);
    s.diarizer.addAudio(lseendTones(100, 700, 1000), std::nullopt);
    const auto predictions = s.diarizer.timeline()->finalizedPredictions();
    const auto audioQueue = s.diarizer.session()->audioQueue().buffer();
    const auto melQueue = s.diarizer.session()->melQueue().buffer();
    const double state = s.diarizer.session()->input().state().encRetScale.value(0);
    const auto fed = s.diarizer.framesFedToModel();

    *s.tiny.failAtCall = *s.tiny.calls + 3;  // fails while the enrollment sample runs
    EXPECT_ANY_THROW(s.diarizer.enrollSpeaker(voice(), std::nullopt, "Ada", false));
    EXPECT_EQ(s.diarizer.timeline()->finalizedPredictions(), predictions);
    // Either no speaker exists or the first one has no name, so Ada's name was not kept.
    EXPECT_TRUE(s.diarizer.timeline()->speakers().empty() || !s.diarizer.timeline()->speakers().begin()->second->name());
    EXPECT_EQ(s.diarizer.session()->audioQueue().buffer(), audioQueue);
    EXPECT_EQ(s.diarizer.session()->melQueue().buffer(), melQueue);
    EXPECT_EQ(s.diarizer.session()->input().state().encRetScale.value(0), state);
    EXPECT_EQ(s.diarizer.framesFedToModel(), fed);
}

}  // namespace
}  // namespace vocalith
