/*
 * Estimates how far the microphone's echo trails the reference along the recording. Both tracks
 * become 1 ms log-energy contours with their running mean removed. Overlapping windows of the
 * reference contour are slid across the mic contour, searched first widely and then narrowly
 * around the last lag. Accepted lags are filtered against their 60 s neighbours. Result::lag reads
 * a lag at any time by interpolating or switching between these points.
 */
#include "QuilletEngine/Echo.hpp"

#include "QuilletEngine/Echo+Samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillet::Echo {

namespace {

constexpr int hop = 16;             // samples per contour point (1 ms)
constexpr std::int64_t blockPoints = 4096;
constexpr int meanPoints = 50;
// Windows of 10000 points (10 s) advanced by 5000, so neighbouring windows overlap by half.
constexpr std::int64_t windowPoints = 10000;
constexpr std::int64_t stepPoints = 5000;
constexpr std::int64_t minimumSamples = 2048;
constexpr std::int64_t minimumReferencePoints = 5000;
constexpr float acceptScore = 0.2f;
constexpr std::int64_t neighbourhood = 960000;  // 60 s
constexpr std::int64_t tolerance = 1280;        // 80 ms
constexpr float loneScore = 0.35f;
constexpr std::int64_t glideLimit = 800;        // 50 ms

// c[k] = sum over j of a[k + j] * w[j] for k < count. Sixteen lags at a time with the reference value
// broadcast, so each sum still runs in order of j and the loop needs no reassociation to vectorise.
void slidingCorrelation(const float* a, const float* w, std::size_t n, std::size_t count, float* c) {
    typedef float v4 __attribute__((vector_size(16)));
    auto load = [](const float* p) {
        v4 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    std::size_t k = 0;
    // Sixteen lags per pass in four 4-wide accumulators; the loop below handles the remaining
    // fewer than 16 lags one at a time.
    for (; k + 16 <= count; k += 16) {
        v4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
        const float* base = a + k;
        for (std::size_t j = 0; j < n; ++j) {
            const v4 wj = {w[j], w[j], w[j], w[j]};
            s0 += load(base + j) * wj;
            s1 += load(base + j + 4) * wj;
            s2 += load(base + j + 8) * wj;
            s3 += load(base + j + 12) * wj;
        }
        std::memcpy(c + k, &s0, sizeof s0);
        std::memcpy(c + k + 4, &s1, sizeof s1);
        std::memcpy(c + k + 8, &s2, sizeof s2);
        std::memcpy(c + k + 12, &s3, sizeof s3);
    }
    for (; k < count; ++k) {
        float s = 0.0f;
        for (std::size_t j = 0; j < n; ++j) s += a[k + j] * w[j];
        c[k] = s;
    }
}

}  // namespace

std::optional<double> Result::lag(double at) const {
    if (points.empty() || !std::isfinite(at)) return std::nullopt;
    // Far beyond any recording, and small enough that the products below cannot overflow.
    constexpr double bound = 1e15;
    // Seconds become 16 kHz sample indices: at = 2.5 gives s = 40000.
    const auto s = static_cast<std::int64_t>(std::clamp(at * 16000.0, -bound, bound));
    const auto next = std::find_if(points.begin(), points.end(), [s](const LagPoint& p) { return p.at > s; });
    std::int64_t lag = 0;
    if (next == points.end()) {
        lag = points.back().lag;
    } else if (next == points.begin()) {
        lag = points.front().lag;
    } else {
        const LagPoint& a = *(next - 1);
        const LagPoint& b = *next;
        const std::int64_t d = b.lag - a.lag;
        // Small lag changes glide linearly. Example: points at 100000 (lag 3200) and 180000 (lag
        // 3520), d = 320, s = 140000 give 3200 + 40000 * 320 / 80000 = 3360. Larger changes switch
        // lag at the midpoint between the points.
        if (std::abs(d) <= glideLimit) {
            lag = a.lag + (s - a.at) * d / std::max<std::int64_t>(b.at - a.at, 1);
        } else {
            lag = s < (a.at + b.at) / 2 ? a.lag : b.lag;
        }
    }
    return static_cast<double>(lag) / 16000.0;
}

std::vector<float> contour(const AudioSampleSource& track, int hopSize) {
    if (hopSize < 1) return {};
    const std::int64_t h = hopSize;
    // A trailing partial hop gets no contour point.
    const std::int64_t n = track.sampleCount() / h;
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), 0.0f);
    if (n <= 0) return out;

    // Reads 4096 points of samples at a time, so memory stays bounded for long tracks; the running
    // mean carries across chunks.
    std::vector<float> block(static_cast<std::size_t>(blockPoints * h));
    float ring[meanPoints] = {};
    float sum = 0.0f;
    for (std::int64_t first = 0; first < n; first += blockPoints) {
        const std::int64_t points = std::min(blockPoints, n - first);
        detail::read(track, block.data(), first * h, points * h);
        for (std::int64_t q = 0; q < points; ++q) {
            const std::int64_t p = first + q;
            const float* x = block.data() + q * h;
            float magnitude = 0.0f;
            for (std::int64_t i = 0; i < h; ++i) magnitude += std::fabs(x[i]);
            const float m = magnitude / static_cast<float>(h);
            // The offset keeps silence at log10(1e-5) = -5 instead of minus infinity.
            const float g = std::log10(m + 0.00001f);
            sum += g;
            // Ring running sum of the last 50 values; for the first 50 points the mean is over the
            // p + 1 seen so far.
            if (p > meanPoints - 1) sum -= ring[p % meanPoints];
            ring[p % meanPoints] = g;
            out[static_cast<std::size_t>(p)] = g - sum / static_cast<float>(std::min<std::int64_t>(p + 1, meanPoints));
        }
    }
    return out;
}

std::optional<Correlation> correlate(std::span<const float> a, std::span<const float> w, std::int64_t at,
                                     std::int64_t lo, std::int64_t hi) {
    const auto aCount = static_cast<std::int64_t>(a.size());
    const auto wCount = static_cast<std::int64_t>(w.size());
    const std::int64_t nl = hi - lo + 1;
    // Tests count <= e - lo + 1, so the last lag tried still keeps the whole window inside the mic
    // contour.
    const std::int64_t e = aCount - wCount - at;
    const std::int64_t count = std::min(e - lo + 1, nl);
    if (count <= 0) return std::nullopt;
    // A window start before the mic contour is refused; lagPoints clamps lo to -s so that its
    // searches pass this test.
    if (at + lo < 0) return std::nullopt;

    const std::int64_t base = at + lo;
    std::vector<float> c(static_cast<std::size_t>(count));
    slidingCorrelation(a.data() + base, w.data(), w.size(), c.size(), c.data());

    std::size_t best = 0;
    for (std::size_t k = 1; k < c.size(); ++k) {
        if (c[k] > c[best]) best = k;
    }
    // Without a positive peak there is no alignment to report.
    if (!(c[best] > 0.0f)) return std::nullopt;
    const float ew = detail::sumOfSquares(w.data(), w.size());
    const float ea = detail::sumOfSquares(a.data() + base + static_cast<std::int64_t>(best), w.size());
    // A normalised score: 1 when the mic slice is a positive multiple of the window, lower as they
    // differ.
    return Correlation{lo + static_cast<std::int64_t>(best), c[best] / std::max(std::sqrt(ew * ea), 1e-9f)};
}

std::vector<LagPoint> lagPoints(const AudioSampleSource& mic, const AudioSampleSource& reference) {
    if (mic.sampleCount() < minimumSamples || reference.sampleCount() < minimumSamples) return {};
    const std::vector<float> micContour = contour(mic, hop);
    const std::vector<float> refContour = contour(reference, hop);
    const auto refCount = static_cast<std::int64_t>(refContour.size());
    // At least 5000 points, i.e. 5 s of reference contour.
    if (refCount < minimumReferencePoints) return {};

    std::int64_t s = 0;
    bool wide = true;
    int misses = 0;
    std::int64_t last = 0;
    std::vector<LagPoint> points;
    do {
        const std::int64_t end = std::min(refCount, s + windowPoints);
        const std::span<const float> window(refContour.data() + s, static_cast<std::size_t>(end - s));
        // Skips reference windows whose mean square is not above 0.001, as near-flat contours
        // align with anything.
        if (detail::sumOfSquares(window.data(), window.size()) > 0.001f * static_cast<float>(window.size())) {
            // The wide search covers -1000 to 4000 points (-1 s to 4 s). The narrow one covers
            // ±650 points around the last accepted lag.
            std::int64_t lo = wide ? -1000 : last - 650;
            const std::int64_t hi = wide ? 4000 : last + 650;
            lo = std::max(lo, -s);
            if (const auto r = correlate(micContour, window, s, lo, hi)) {
                if (r->score >= acceptScore) {
                    // Points become samples: s = 0 and end = 10000 give at = 5000 * 16 = 80000,
                    // and lag is multiplied by 16 too.
                    points.push_back({(s + end) / 2 * hop, r->lag * hop, r->score});
                    last = r->lag;
                    misses = 0;
                    wide = false;
                } else if (!wide && ++misses > 2) {
                    last = 0;
                    wide = true;
                }
            }
        }
        s += stepPoints;
    } while (s + stepPoints <= refCount);
    return consistent(points);
}

std::vector<LagPoint> consistent(const std::vector<LagPoint>& points) {
    std::vector<LagPoint> kept;
    std::vector<std::int64_t> lags;
    for (const LagPoint& p : points) {
        lags.clear();
        for (const LagPoint& q : points) {
            if (std::abs(q.at - p.at) <= neighbourhood) lags.push_back(q.lag);
        }
        bool keep = false;
        // Fewer than three points within 60 s, counting the point itself, leaves too few for a
        // median, so only a score of 0.35 or more keeps the point.
        if (lags.size() < 3) {
            keep = p.score >= loneScore;
        } else {
            // The median includes the point itself; it must lie within 1280 samples (80 ms).
            keep = std::abs(p.lag - *median(lags)) <= tolerance;
        }
        if (keep) kept.push_back(p);
    }
    return kept;
}

// Taken by value, so nth_element reorders only the copy. For {1, 2, 3, 4} it returns index 2, i.e.
// 3.
std::optional<std::int64_t> median(std::vector<std::int64_t> values) {
    if (values.empty()) return std::nullopt;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace quillet::Echo
