#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "QuilletEngine/HostClock.hpp"
#include "QuilletEngine/Resampler.hpp"
#include "QuilletEngine/TrackWriter.hpp"

namespace quillet {

// Turns one stream of capture buffers, each stamped with the host time of its first sample, into a
// 16 kHz mono track whose sample n lies n / 16000 s after the recording's start: missing audio becomes
// silence, audio overlapping what is written is cut, and small placement errors are absorbed by
// stretching the resampling ratio by at most 0.5 %. The host clock is the reference: the track never
// runs past the present, and it keeps the stretches it fills with silence for want of captured audio,
// so that what is said to be missing can be said exactly. Pushed from one capture context only.
class ClockedTrack {
  public:
    static constexpr double trackRate = 16000;
    // A host-time jump larger than this is a gap, placed exactly instead of absorbed.
    static constexpr double gapSeconds = 0.05;
    static constexpr double maxStretch = 0.005;
    // Input rates outside this range are not audio a capture device delivers.
    static constexpr double minRate = 1000;
    static constexpr double maxRate = 768000;

    // Samples [from, to) of the track; `unkept` when it stands for audio that the server held back for a
    // client that did not read, and could not keep.
    struct Span {
        std::int64_t from = 0;
        std::int64_t to = 0;
        bool unkept = false;
        bool operator==(const Span&) const = default;
    };

    // `now` reads the host clock on which buffers are stamped.
    ClockedTrack(TrackWriter& writer, double startedAt, std::function<double()> now = HostClock::now)
        : writer_(writer), startedAt_(startedAt), now_(std::move(now)) {}

    // Interleaved samples with their channel count, rate and host time of the first frame; returns the
    // 16 kHz mono samples written to the track for them.
    std::vector<float> push(std::span<const float> samples, int channels, double rate, double at);
    // Places what is held and writes silence so that the track reaches host time `until`: at the finish,
    // once the capture has stopped.
    void pad(double until);
    // The capture was lost (its server away or frozen) until host time `at`. What a server hands over
    // once it is back, from before then, is audio it made up or kept back, not audio of that time: it is
    // cut, and the loss stays silence. From the pushing context.
    void resumedAt(double at) { capturedFrom_ = std::max(capturedFrom_, at); }
    // Writes silence so that the track holds at least `samples` samples.
    void padToLength(std::int64_t samples);
    std::int64_t length();

    // The first buffer stamped in the future, described for the session to report; handed out once.
    std::optional<std::string> takeReport();
    // The stretches, in order, that the track filled with silence for want of captured audio: the wait
    // for the first buffer, gaps, what a backlog lacked, and the end when the audio stopped before the
    // finish.
    std::vector<Span> silences();
    // Where the first captured sample lies, once there is one.
    std::optional<std::int64_t> firstHeard();

    double smoothedError() const { return smoothedError_; }
    const std::optional<double>& nextHostTime() const { return nextHostTime_; }
    const Resampler& resampler() const { return resampler_; }

    // Audio after a gap is held until it has come at the pace of the clock for `steadySeconds`; a
    // buffer that comes sooner than that (by more than `backlogTolerance`) is more of a backlog. At
    // most `maxHeldSeconds` are held: more than a sound server keeps for a client that does not read
    // (4 MB, a minute of 16 kHz float).
    static constexpr double steadySeconds = 0.25;
    static constexpr double backlogTolerance = 0.005;
    // A backlog that goes on from where its stream left off, rather than a new stream's first blocks.
    static constexpr double minBacklogSeconds = 0.25;
    static constexpr double maxHeldSeconds = 120;

  private:
    // Caller holds the writer's lock.
    void padToLocked(std::int64_t target);
    // The same for silence in place of audio that was not captured, which is kept among the silences.
    void fillGapLocked(std::int64_t target, bool unkept = false);
    // Writes captured samples, less what would lie past the present.
    void writeCapturedLocked(std::vector<float>& out, double present);
    // Adds captured samples to the meter as they come, held or not, so that levels and speech keep time.
    void meter(const std::vector<float>& samples);
    std::vector<float> placeHeld(double present);

    TrackWriter& writer_;
    double startedAt_;
    std::function<double()> now_;
    // Guarded by the writer's lock.
    std::optional<std::string> report_;
    bool aheadSeen_ = false;
    std::optional<std::int64_t> firstHeard_;
    std::vector<Span> silences_;
    Resampler resampler_;
    double smoothedError_ = 0;
    std::optional<double> nextHostTime_;
    // Audio after a gap, held until the stream shows where it reaches back to. A server whose client was
    // held up hands over what it kept in pieces stamped as they come: the first looks like audio after a
    // gap, the rest lie on top of it. What came sooner than the clock runs is that backlog: it goes on
    // from where the stream left off. A server that could not keep it all dropped the newest, so what it
    // lacks lies after it, before the audio that came live. Audio that comes at the pace of the clock for
    // `steadySeconds` ends the hold.
    struct HeldRun {
        std::vector<float> samples;  // at 16 kHz
        double end = 0;              // host times: of its last arrival,
        double start = 0;            // of the earliest start its length and end have implied,
        double steadySince = 0;      // and of the end when that start last moved back
        std::size_t backlog = 0;     // the samples held when it last moved back
    };
    std::optional<HeldRun> held_;
    double capturedFrom_ = -1e300;  // host time before which nothing is placed
};

}  // namespace quillet
