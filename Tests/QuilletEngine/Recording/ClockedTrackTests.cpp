#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>

#include "QuilletEngine/ClockedTrack.hpp"
#include "QuilletEngine/Resampler.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

using test::TempDir;

std::vector<float> tone(std::size_t n, double rate, double hz = 440, float amplitude = 0.5f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
    return v;
}

std::int64_t total(TrackWriter& writer) {
    std::lock_guard guard(writer.lock());
    return writer.totalSamplesLocked();
}

TEST(Resampler, AveragingPathKeepsUnconsumedInputForTheNextBuffer) {
    Resampler resampler;
    std::vector<float> input(480);
    std::iota(input.begin(), input.end(), 0.0f);
    const auto out = resampler.process(input, 1, 48000, 1);
    ASSERT_EQ(out.size(), 160u);
    EXPECT_FLOAT_EQ(out[0], 0.5f);                              // samples 0 and 1
    EXPECT_FLOAT_EQ(out[1], (1 + 2 + 3 + 4) / 4.0f);            // samples 1 to 4 around position 3
    EXPECT_FLOAT_EQ(out[159], (475 + 476 + 477 + 478) / 4.0f);  // around position 477
    EXPECT_EQ(resampler.history(), (std::vector<float>{478, 479}));
    EXPECT_DOUBLE_EQ(resampler.pos(), 2);
}

TEST(Resampler, ConsecutiveBuffersResampleAsOneStream) {
    // A tone cut into odd-sized buffers must come out as the same 16 kHz samples as in one piece, on
    // both the averaging path (48 kHz) and the cubic one (22.05 kHz, stretched).
    for (const auto& [rate, stretch] : {std::pair{48000.0, 1.0}, std::pair{22050.0, 1.003}}) {
        const auto input = tone(static_cast<std::size_t>(rate), rate);
        Resampler whole;
        const auto reference = whole.process(input, 1, rate, stretch);
        Resampler pieces;
        std::vector<float> joined;
        for (std::size_t at = 0, size = 317; at < input.size(); at += size, size = size * 7 % 1000 + 1) {
            const std::size_t n = std::min(size, input.size() - at);
            const auto out = pieces.process(std::span(input).subspan(at, n), 1, rate, stretch);
            joined.insert(joined.end(), out.begin(), out.end());
        }
        ASSERT_EQ(joined.size(), reference.size()) << rate;
        for (std::size_t i = 0; i < joined.size(); ++i)
            ASSERT_NEAR(joined[i], reference[i], 1e-4f) << rate << " " << i;
    }
}

TEST(Resampler, CubicPathFollowsTheSignalAndMixesChannelsDown) {
    // 44.1 kHz stereo (a tone on the left, its negation plus an offset on the right) upsampled by the
    // cubic path: the mono mix is a constant 0.1 whatever the tone.
    const std::size_t frames = 4410;
    const auto left = tone(frames, 44100, 300);
    std::vector<float> stereo(frames * 2 + 1);  // a trailing partial frame is dropped
    for (std::size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = 0.2f - left[i];
    }
    Resampler resampler;
    const auto out = resampler.process(stereo, 2, 44100, 1);
    EXPECT_NEAR(static_cast<double>(out.size()), frames * 16000.0 / 44100, 3);
    for (const float x : out) ASSERT_NEAR(x, 0.1f, 1e-5f);

    // A mono tone at 8 kHz comes out as the same tone at 16 kHz.
    Resampler up;
    const auto in8k = tone(800, 8000, 250);
    const auto out16k = up.process(in8k, 1, 8000, 1);
    ASSERT_GE(out16k.size(), 1590u);
    for (std::size_t i = 2; i < 1500; ++i)
        ASSERT_NEAR(out16k[i], 0.5f * std::sin(2 * M_PI * 250 * i / 16000.0), 2e-3) << i;
}

TEST(Resampler, PassThroughRateChangesAndBadInput) {
    Resampler resampler;
    const std::vector<float> same = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(resampler.process(same, 1, 16000, 1), same);
    EXPECT_TRUE(resampler.history().empty());
    EXPECT_EQ(resampler.rate(), 0);

    resampler.process(tone(480, 48000), 1, 48000, 1);
    EXPECT_FALSE(resampler.history().empty());
    resampler.process(tone(441, 44100), 1, 44100, 1);  // a new rate starts afresh
    EXPECT_EQ(resampler.rate(), 44100);
    EXPECT_LT(resampler.history().size(), 4u);

    for (const double rate : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_TRUE(resampler.process(same, 1, rate, 1).empty());
    EXPECT_TRUE(resampler.process({}, 1, 48000, 1).empty());
    EXPECT_TRUE(resampler.process(same, 4, 48000, 1).empty());                 // fewer samples than channels
    EXPECT_FALSE(resampler.process(tone(480, 48000), 1, 48000, NAN).empty());  // a broken stretch counts as 1
}

class ClockedTrackTest : public ::testing::Test {
  protected:
    TempDir dir{"clocked"};
    TrackWriter writer{"mic", dir.path()};
    static constexpr double start = 1000.0;
    // The host clock, for the placement tests long past every stamp they use.
    static double later() { return start + 1e6; }
    ClockedTrack track{writer, start, later};
};

TEST_F(ClockedTrackTest, FirstBufferIsPlacedExactlyAndPassesThroughUnchanged) {
    const auto samples = tone(1600, 16000);
    const auto out = track.push(samples, 1, 16000, start + 1.5);
    EXPECT_EQ(out, samples);  // padding leaves the stretch at exactly 1 and the history empty
    EXPECT_EQ(total(writer), 24000 + 1600);
    std::lock_guard guard(writer.lock());
    EXPECT_EQ(writer.meterCountLocked(), 1600);  // the padding is not metered
}

TEST_F(ClockedTrackTest, NonFiniteSamplesFromTheServerAreSilence) {
    // A float output passes what an application plays through as it is, NaN included: it must not
    // turn the track's level into no number, nor spread through the resampler.
    for (const double rate : {16000.0, 48000.0}) {
        TempDir folder("nonfinite");
        TrackWriter w("system", folder.path());
        ClockedTrack t(w, start, later);
        std::vector<float> samples(static_cast<std::size_t>(rate / 10), 0.25f);
        samples[10] = NAN;
        samples[20] = INFINITY;
        samples[30] = -INFINITY;
        const auto out = t.push(samples, 1, rate, start);
        ASSERT_FALSE(out.empty()) << rate;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); })) << rate;
        std::lock_guard guard(w.lock());
        const double level = std::sqrt(w.sumSquaresLocked() / static_cast<double>(w.meterCountLocked()));
        EXPECT_NEAR(level, 0.25, 0.01) << rate;
    }
}

TEST_F(ClockedTrackTest, AudioFromBeforeTheStartIsCut) {
    const auto out = track.push(tone(4800, 48000), 1, 48000, start - 0.05);  // 800 samples too early
    EXPECT_NEAR(static_cast<double>(out.size()), 1600 - 800, 2);
    EXPECT_EQ(total(writer), static_cast<std::int64_t>(out.size()));
    // A buffer that lies wholly before what is written, after a gap, leaves nothing.
    EXPECT_TRUE(track.push(tone(480, 48000), 1, 48000, start - 5).empty());
}

TEST_F(ClockedTrackTest, GapsAreJumpsOfMoreThanFiftyMilliseconds) {
    track.push(tone(1600, 16000), 1, 16000, start);
    // 30 ms late is no gap: the 480-sample error is left to the stretch.
    track.push(tone(1600, 16000), 1, 16000, *track.nextHostTime() + 0.03);
    EXPECT_LT(total(writer), 3200 + 10);
    EXPECT_GT(track.smoothedError(), 0);
    // 60 ms late is a gap: held until the stream shows where it reaches back to, then placed to start
    // exactly at its stamp.
    const double at = *track.nextHostTime() + 0.06;
    const std::int64_t before = total(writer);
    EXPECT_TRUE(track.push(tone(1600, 16000), 1, 16000, at).empty());
    EXPECT_EQ(total(writer), before);
    EXPECT_EQ(track.smoothedError(), 0);
    track.pad(at);
    EXPECT_NEAR(static_cast<double>(total(writer)), (at - start) * 16000 + 1600, 2);
}

TEST_F(ClockedTrackTest, SmallErrorsOnlyStretchLargeOnesArePlacedAtOnce) {
    // Every buffer stamped 40 ms later than the previous one ends: never a gap, so the track falls
    // behind by 640 samples a buffer. Up to one second behind only the stretch (at most 1.005) acts;
    // beyond it the track is padded at once.
    track.push(tone(1600, 16000), 1, 16000, start);
    bool padded = false;
    for (int i = 0; i < 40 && !padded; ++i) {
        const double at = *track.nextHostTime() + 0.04;
        const std::int64_t before = total(writer);
        const double behind = (at - start) * 16000 - static_cast<double>(before);
        const auto out = track.push(tone(1600, 16000), 1, 16000, at);
        const std::int64_t grew = total(writer) - before;
        if (behind > 16000) {
            EXPECT_NEAR(static_cast<double>(grew), behind + static_cast<double>(out.size()), 1) << i;
            padded = true;
        } else {
            ASSERT_LE(static_cast<double>(out.size()), 1600 * 1.005 + 3) << i;
            ASSERT_EQ(grew, static_cast<std::int64_t>(out.size())) << i;
        }
    }
    EXPECT_TRUE(padded);
    EXPECT_NEAR(track.smoothedError(), 0, 1e-9);

    // Ahead by more than a second without a gap: the overlap is cut at once.
    {
        std::lock_guard guard(writer.lock());
        const std::vector<float> extra(20000, 0.0f);
        writer.writeLocked(extra);
    }
    const std::int64_t before = total(writer);
    EXPECT_TRUE(track.push(tone(1600, 16000), 1, 16000, *track.nextHostTime()).empty());
    EXPECT_EQ(total(writer), before);
}

TEST_F(ClockedTrackTest, EmptyOrUnplaceableBuffersChangeNothing) {
    EXPECT_TRUE(track.push({}, 1, 16000, start).empty());
    EXPECT_TRUE(track.push(tone(10, 16000), 1, 0, start).empty());
    EXPECT_TRUE(track.push(tone(10, 16000), 1, 16000, NAN).empty());
    EXPECT_TRUE(track.push(tone(10, 16000), 1, 1e300, start).empty());
    EXPECT_FALSE(track.nextHostTime().has_value());
    EXPECT_EQ(total(writer), 0);
}

TEST_F(ClockedTrackTest, AStampAheadOfTheClockPadsNoMoreThanTheTimeThatPassed) {
    // Ten seconds into the recording a buffer claims to start an hour later: it is placed to end at the
    // present, not after an hour of silence, and the session hears of it once.
    TempDir folder("ahead");
    TrackWriter w("system", folder.path());
    ClockedTrack t(w, start, [] { return start + 10; });
    t.push(tone(1600, 16000), 1, 16000, start);
    t.push(tone(1600, 16000), 1, 16000, start + 3600);
    t.pad(start + 10);
    EXPECT_EQ(total(w), 10 * 16000);
    EXPECT_EQ(t.silences(), (std::vector<ClockedTrack::Span>{{1600, 10 * 16000 - 1600}}));
    const auto report = t.takeReport();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(
        *report,
        "Track system: a buffer was stamped 3590.0 s ahead of the clock and was placed at the present time");
    t.push(tone(1600, 16000), 1, 16000, start + 7200);
    EXPECT_FALSE(t.takeReport().has_value()) << "reported once";
    // A buffer stamped in the present is not stamped ahead.
    ClockedTrack u(w, start, [] { return start + 10; });
    u.push(tone(1600, 16000), 1, 16000, start + 10);
    EXPECT_FALSE(u.takeReport().has_value());
}

TEST_F(ClockedTrackTest, PadReachesATimeAndNeverMovesBack) {
    track.pad(start + 0.25);
    EXPECT_EQ(total(writer), 4000);
    track.pad(start + 0.1);
    EXPECT_EQ(total(writer), 4000);
    track.pad(NAN);
    EXPECT_EQ(total(writer), 4000);
    std::lock_guard guard(writer.lock());
    EXPECT_EQ(writer.meterCountLocked(), 0);
}

TEST_F(ClockedTrackTest, DriftingSourceStaysOnTheClock) {
    // A 48 kHz source whose clock runs 0.3 % fast: its stamps say 0.1 s per buffer, but each buffer
    // holds 0.1003 s of samples. Over a minute the track must stay on the host clock, less the steady
    // offset a proportional correction keeps (5 s × the drift, 240 samples here).
    double at = start;
    for (int i = 0; i < 600; ++i) {
        track.push(tone(4814, 48000), 1, 48000, at);
        at += 0.1;
    }
    const double expected = (at - start) * 16000;
    EXPECT_NEAR(static_cast<double>(total(writer)), expected, 320);
}

// A source at 16 kHz whose samples count up, so that where each one landed can be read back, handed
// over in pieces stamped as they arrive, on a clock the test moves. The times are binary fractions, so
// that the pieces of a steady stream meet exactly and pass the resampler unchanged.
class PacedTrackTest : public ::testing::Test {
  protected:
    static constexpr double start = 1024.0;
    static constexpr double piece = 1.0 / 64;  // 250 samples
    static constexpr double soon = 1.0 / 262144;

    // Pieces of the source arriving every `every` seconds from now.
    void arrive(int pieces, double every = piece) {
        for (int i = 0; i < pieces; ++i) {
            clock += every;
            std::vector<float> samples(250);
            for (float& x : samples) x = (static_cast<float>(1 + next++ % 30000) + 0.5f) / 32767.0f;
            track.push(samples, 1, 16000, clock - piece);
        }
    }
    static std::int64_t at(double time) { return std::llround((time - start) * 16000); }
    // The finished track's samples as the source's counts (0 for silence).
    std::vector<std::int64_t> finished() {
        const std::string wav = test::readFile(writer.finish());
        std::vector<std::int64_t> counts;
        for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
            counts.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                                       static_cast<unsigned char>(wav[i + 1]) << 8));
        }
        return counts;
    }

    TempDir dir{"paced"};
    TrackWriter writer{"mic", dir.path()};
    double clock = start;
    std::int64_t next = 0;
    ClockedTrack track{writer, start, [this] { return clock; }};
};

TEST_F(PacedTrackTest, WhatTheServerKeptWhileTheEngineWasHeldUpIsPlacedWhereItBegan) {
    arrive(64);
    // Held up for three seconds; the server keeps the audio, and hands it over at once in its pieces, each
    // stamped as it comes, the first of them after what looks like a gap.
    clock += 3;
    arrive(192, soon);
    arrive(32);
    track.pad(clock);
    for (const auto& silence : track.silences())
        EXPECT_LE(silence.to - silence.from, 16) << "only the spread of the arrivals";
    // Every sample the source gave, in order, at its place on the clock.
    const auto counts = finished();
    EXPECT_NEAR(static_cast<double>(counts.size()), static_cast<double>(at(clock)), 1);
    std::size_t silent = 0, outOfOrder = 0;
    std::int64_t last = 0;
    for (const std::int64_t count : counts) {
        if (count == 0)
            ++silent;
        else if (last != 0 && count != last % 30000 + 1)
            ++outOfOrder;
        if (count != 0) last = count;
    }
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_LE(silent, 16u) << "only the spread of the arrivals";
}

TEST_F(PacedTrackTest, ABacklogGoesOnFromWhereTheStreamLeftOff) {
    arrive(64);
    // Held up for forty seconds, all of which the server kept.
    clock += 40;
    arrive(2560, soon / 16);
    arrive(32);
    const std::int64_t keptUntil = at(clock) + 16000;
    // Held up for three seconds: the server kept the first and dropped the newest two, which the stream
    // shows nowhere.
    clock += 3;
    arrive(64, soon);
    next += 2 * 16000;
    arrive(32);
    track.pad(clock);

    // Every sample the source gave at its place on the clock, but for the spread of the arrivals; only
    // what was dropped is silence, and it is told apart from the meeting's own.
    const auto counts = finished();
    EXPECT_NEAR(static_cast<double>(counts.size()), static_cast<double>(at(clock)), 1);
    std::size_t misplaced = 0, silent = 0;
    for (std::size_t p = 0; p < counts.size(); ++p) {
        // How far the sample lies from where its count belongs, the counts going round every 30000.
        const std::int64_t off =
            (counts[p] - 1 - static_cast<std::int64_t>(p % 30000) + 45000) % 30000 - 15000;
        if (counts[p] == 0)
            ++silent;
        else if (std::abs(off) > 16)
            ++misplaced;
    }
    // The resampler blends the few samples on either side of what the server dropped.
    EXPECT_LE(misplaced, 4u);
    EXPECT_NEAR(static_cast<double>(silent), 2 * 16000, 32);
    std::vector<ClockedTrack::Span> unkept;
    for (const auto& silence : track.silences()) {
        if (silence.unkept)
            unkept.push_back(silence);
        else
            EXPECT_LE(silence.to - silence.from, 16) << "only the spread of the arrivals";
    }
    ASSERT_EQ(unkept.size(), 1u);
    EXPECT_NEAR(static_cast<double>(unkept[0].from), static_cast<double>(keptUntil), 16);
    EXPECT_NEAR(static_cast<double>(unkept[0].to), static_cast<double>(keptUntil + 2 * 16000), 16);
}

TEST_F(PacedTrackTest, TheTrackNeverRunsPastThePresent) {
    // Pieces that come faster than the clock runs, with no gap before them (a source that hands over
    // ahead of time, or a backlog that began early enough): nothing is written past the present.
    arrive(64);
    for (int round = 0; round < 5; ++round) {
        arrive(40, piece / 8);
        EXPECT_LE(total(writer), at(clock)) << round;
        arrive(10);
        EXPECT_LE(total(writer), at(clock)) << round;
    }
}

TEST_F(PacedTrackTest, SilenceForWantOfAudioIsKeptExactly) {
    clock += 0.5;  // a wait for the first piece
    arrive(32);
    clock += 2;  // nothing for two seconds
    arrive(64);
    // The server was away, then hands over what it made up meanwhile before live audio comes again: that
    // is no audio of that time, and the time stays silence.
    const double lost = clock;
    clock += 1.5;
    track.resumedAt(clock);
    arrive(96, soon);
    arrive(32);
    const double last = clock;
    clock += 0.03;
    track.pad(clock);  // a finish 30 ms after the last piece
    using Span = ClockedTrack::Span;
    const auto spans = track.silences();
    const std::vector<Span> expected{{0, at(start + 0.5)},
                                     {at(start + 1), at(start + 3)},
                                     {at(lost), at(lost + 1.5)},
                                     {at(last), at(clock)}};
    ASSERT_EQ(spans.size(), expected.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(spans[i].from), static_cast<double>(expected[i].from), 1) << i;
        EXPECT_NEAR(static_cast<double>(spans[i].to), static_cast<double>(expected[i].to), 1) << i;
    }
    EXPECT_EQ(track.firstHeard(), at(start + 0.5));
    // The track is silent exactly there, and ends where the clock does.
    const auto counts = finished();
    EXPECT_NEAR(static_cast<double>(counts.size()), static_cast<double>(at(clock)), 1);
    for (const Span& span : spans) {
        EXPECT_TRUE(
            std::all_of(counts.begin() + span.from, counts.begin() + span.to, [](auto x) { return x == 0; }));
        // Audio on both sides, where there is a side.
        if (span.from > 0) {
            EXPECT_NE(counts[static_cast<std::size_t>(span.from) - 1], 0);
        }
        if (span.to < static_cast<std::int64_t>(counts.size())) {
            EXPECT_NE(counts[static_cast<std::size_t>(span.to)], 0);
        }
    }

    // A capture that stopped delivering well before the finish leaves silence to the end.
    TempDir folder("tail");
    TrackWriter w("system", folder.path());
    ClockedTrack t(w, start, [this] { return clock; });
    t.push(std::vector<float>(1600, 0.1f), 1, 16000, start);
    t.pad(start + 1);
    EXPECT_EQ(t.silences(), (std::vector<Span>{{1600, 16000}}));
}

}  // namespace
}  // namespace quillet
