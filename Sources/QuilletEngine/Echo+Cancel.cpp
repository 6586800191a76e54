/*
 * Removes the echo of a reference track from a microphone track. cancel() reads the microphone in
 * chunks and builds a reference signal matched to each sample through Aligner, which follows the
 * measured lag points and reads the reference through a sliding cache. Each 256-sample block then
 * goes through the adaptive Filter and the Suppressor. Cleaned output is metered against the raw
 * microphone and gathered by Pending, which hands it to the caller's callback in pieces of at
 * least 16000 samples. With no lag points, the microphone is copied through unchanged in large
 * pieces.
 */
#include "QuilletEngine/Echo+Filter.hpp"
#include "QuilletEngine/Echo+ReductionMeter.hpp"
#include "QuilletEngine/Echo+Samples.hpp"
#include "QuilletEngine/Echo+Suppressor.hpp"
#include "QuilletEngine/Echo.hpp"

#include <algorithm>
#include <cmath>

namespace quillet::Echo {

namespace {

// A multiple of `block` (64 × 256), so only the final chunk can leave a tail shorter than a block.
constexpr std::int64_t chunkSamples = 16384;
constexpr std::size_t emitSamples = 16000;
constexpr std::int64_t block = 256;
constexpr double lookAhead = 64.0;  // the reference is taken this far ahead of the measured lag
constexpr std::int64_t glideLimit = 800;
// The cache starts this far before a missed sample, so reads that step back a little as the lag
// changes still hit it.
constexpr std::int64_t cacheBefore = 32768;
constexpr std::int64_t cacheSamples = 131072;
constexpr std::int64_t passThroughPiece = 65536;

// The reference aligned to the microphone, sample by sample, read through a sliding cache.
class Aligner {
public:
    Aligner(const AudioSampleSource& reference, const std::vector<LagPoint>& points) : reference_(reference), points_(points) {}

    // The lag at microphone sample i, gliding between points that differ by at most 50 ms and jumping
    // at the midpoint otherwise. Indices must not go back.
    double lag(std::int64_t i) {
        while (next_ < points_.size() && points_[next_].at <= i) ++next_;
        if (next_ == 0) return static_cast<double>(points_.front().lag);
        if (next_ == points_.size()) return static_cast<double>(points_.back().lag);
        const LagPoint& a = points_[next_ - 1];
        const LagPoint& b = points_[next_];
        const std::int64_t d = b.lag - a.lag;
        // Points at 0 (lag 100) and 1000 (lag 300) differ by 200, so the lag glides to 200 at i =
        // 500. A difference over 800 keeps a's lag up to the midpoint and b's lag from there on.
        if (std::abs(d) <= glideLimit) {
            return static_cast<double>(a.lag) +
                   static_cast<double>(i - a.at) / static_cast<double>(b.at - a.at) * static_cast<double>(d);
        }
        return static_cast<double>(i < (a.at + b.at) / 2 ? a.lag : b.lag);
    }

    float aligned(std::int64_t i) {
        // A fractional position is interpolated linearly: at i = 1000 with a lag of 400.5, the
        // position is 663.5, the mean of samples 663 and 664. Positions outside the reference give
        // silence.
        const double position = static_cast<double>(i) - lag(i) + lookAhead;
        if (!(position >= 0.0) || position >= static_cast<double>(reference_.sampleCount())) return 0.0f;
        const auto p = static_cast<std::int64_t>(std::floor(position));
        // Interpolation needs the following sample, so the reference's last sample also reads as
        // silence.
        if (p + 1 >= reference_.sampleCount()) return 0.0f;
        const auto f = static_cast<float>(position - static_cast<double>(p));
        return (1.0f - f) * sample(p) + f * sample(p + 1);
    }

private:
    float sample(std::int64_t n) {
        // On a miss the cache is refilled, clipped at the end of the reference.
        if (n < start_ || n >= start_ + static_cast<std::int64_t>(cache_.size())) {
            start_ = std::max<std::int64_t>(n - cacheBefore, 0);
            const std::int64_t count = std::min(reference_.sampleCount() - start_, cacheSamples);
            cache_.resize(static_cast<std::size_t>(count));
            detail::read(reference_, cache_.data(), start_, count);
        }
        return cache_[static_cast<std::size_t>(n - start_)];
    }

    const AudioSampleSource& reference_;
    const std::vector<LagPoint>& points_;
    std::size_t next_ = 0;
    std::int64_t start_ = 0;
    std::vector<float> cache_;
};

// Collects cleaned samples and hands them on in large pieces.
class Pending {
public:
    // Keeps a reference to the caller's function, so a Pending must not outlive it.
    explicit Pending(const std::function<void(const std::vector<float>&)>& emit) : emit_(emit) {
        samples_.reserve(emitSamples + chunkSamples);
    }
    void append(std::span<const float> samples) {
        samples_.insert(samples_.end(), samples.begin(), samples.end());
        // Pieces hold at least 16000 samples; only the final flush may hand on fewer.
        if (samples_.size() >= emitSamples) flush();
    }
    void flush() {
        if (samples_.empty()) return;
        emit_(samples_);
        samples_.clear();
    }

private:
    const std::function<void(const std::vector<float>&)>& emit_;
    std::vector<float> samples_;
};

Result passThrough(const AudioSampleSource& mic, const std::function<void(const std::vector<float>&)>& emit) {
    std::vector<float> piece;
    // Pieces of 65536 samples, the last one shorter; the result keeps its defaults.
    for (std::int64_t g = 0; g < mic.sampleCount(); g += passThroughPiece) {
        piece.resize(static_cast<std::size_t>(std::min(passThroughPiece, mic.sampleCount() - g)));
        detail::read(mic, piece.data(), g, static_cast<std::int64_t>(piece.size()));
        emit(piece);
    }
    return Result{};
}

}  // namespace

Result cancel(const AudioSampleSource& mic, const AudioSampleSource& reference, const std::vector<LagPoint>& points,
              const std::function<void(const std::vector<float>&)>& emit) {
    // Without points there is no lag to align by, and the median below would have nothing to work
    // on.
    if (points.empty()) return passThrough(mic, emit);

    Filter filter;
    Suppressor suppressor;
    ReductionMeter meter;
    Aligner aligner(reference, points);
    Pending pending(emit);
    std::vector<float> previousMic;
    std::vector<float> previousReference;
    std::vector<float> chunk;
    std::vector<float> aligned;

    const std::int64_t total = mic.sampleCount();
    for (std::int64_t g = 0; g < total; g += chunkSamples) {
        const std::int64_t length = std::min(chunkSamples, total - g);
        chunk.resize(static_cast<std::size_t>(length));
        aligned.resize(static_cast<std::size_t>(length));
        detail::read(mic, chunk.data(), g, length);
        // Computed in increasing index order, as lag() requires.
        for (std::int64_t i = 0; i < length; ++i) aligned[i] = aligner.aligned(g + i);

        std::int64_t offset = 0;
        for (; offset + block <= length; offset += block) {
            const std::span<const float> m(chunk.data() + offset, block);
            const std::span<const float> r(aligned.data() + offset, block);
            const Filter::Step step = filter.step(m, r);
            // The suppressor's output belongs to the block before, so it is metered against the
            // previous block's microphone and reference, which are saved only afterwards.
            if (const auto out = suppressor.push(step.residual, step.echo)) {
                meter.add(previousMic, *out, previousReference);
                pending.append(*out);
            }
            previousMic.assign(m.begin(), m.end());
            previousReference.assign(r.begin(), r.end());
        }
        // Only the final chunk gets here; clearing `previousMic` keeps the end of the loop from
        // emitting `last()` a second time.
        if (offset < length) {
            // The last block's residual leaves unsuppressed, and the few samples after it raw.
            if (!previousMic.empty()) {
                meter.add(previousMic, suppressor.last(), previousReference);
                pending.append(suppressor.last());
            }
            const std::span<const float> tailMic(chunk.data() + offset, static_cast<std::size_t>(length - offset));
            const std::span<const float> tailReference(aligned.data() + offset, tailMic.size());
            meter.add(tailMic, tailMic, tailReference);
            pending.append(tailMic);
            previousMic.clear();
        }
    }
    // After the loop, the last full block's output is still held in the suppressor.
    if (!previousMic.empty()) {
        meter.add(previousMic, suppressor.last(), previousReference);
        pending.append(suppressor.last());
    }
    pending.flush();

    std::vector<std::int64_t> lags;
    lags.reserve(points.size());
    for (const LagPoint& p : points) lags.push_back(p.lag);
    Result result;
    // The median lag in samples at 16 kHz, in milliseconds: 480 samples give 30 ms.
    result.lagMs = static_cast<double>(*median(lags)) * 1000.0 / 16000.0;
    result.reductionDb = meter.reductionDb();
    result.points = points;
    return result;
}

}  // namespace quillet::Echo
