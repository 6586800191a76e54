#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace quillet {
class SampleFile;
}

namespace quillet::Echo {

// Read access to a decoded 16 kHz mono track: a sample array, or anything with `sampleCount()` and
// `copySamples(into, offset, count)` (the engine's sample files, the library's sample sources). A view
// only: the track must outlive it.
class Track {
public:
    Track(std::span<const float> samples);
    Track(const std::vector<float>& samples) : Track(std::span<const float>(samples)) {}

    template <class Source>
        requires requires(const Source& s, float* destination) {
            { s.sampleCount() } -> std::convertible_to<std::int64_t>;
            s.copySamples(destination, std::int64_t{}, std::int64_t{});
        }
    Track(const Source& source)
        : count_(static_cast<std::int64_t>(source.sampleCount())),
          source_(&source),
          copy_([](const void* s, float* destination, std::int64_t offset, std::int64_t count) {
              static_cast<const Source*>(s)->copySamples(destination, offset, count);
          }) {}

    std::int64_t sampleCount() const { return count_; }

    // Copies min(count, sampleCount - max(offset, 0)) samples from max(offset, 0) to the start of
    // `destination`; an empty range copies nothing. Throws whatever the source throws.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const;

private:
    std::int64_t count_ = 0;
    const void* source_ = nullptr;
    void (*copy_)(const void*, float*, std::int64_t, std::int64_t) = nullptr;
};

struct LagPoint {
    std::int64_t at = 0;   // sample index of the centre of the measuring window
    std::int64_t lag = 0;  // samples by which the echo trails the reference; a multiple of 16
    float score = 0.0f;
};

struct Result {
    std::optional<double> lagMs;
    double reductionDb = 0.0;
    std::vector<LagPoint> points;

    // Lag in seconds at a time in seconds on the common timeline; absent without points or for a
    // time that is not finite.
    std::optional<double> lag(double at) const;
};

struct Correlation {
    std::int64_t lag = 0;  // in contour points
    float score = 0.0f;
};

// Lag along the recording, from 1 ms energy contours; empty for tracks too short or too quiet.
std::vector<LagPoint> lagPoints(const Track& mic, const Track& reference);

// Log-energy contour with a 50-point running mean removed; one value per whole hop.
std::vector<float> contour(const Track& track, int hop);

// Best alignment of `window` (the reference contour from point `at`) within `mic`, trying lags
// lo ... hi points.
std::optional<Correlation> correlate(std::span<const float> mic, std::span<const float> window, std::int64_t at,
                                     std::int64_t lo, std::int64_t hi);

// Drops points whose lag disagrees with their 60 s neighbourhood.
std::vector<LagPoint> consistent(const std::vector<LagPoint>& points);

// The element at index count / 2 of the sorted values (the upper median).
std::optional<std::int64_t> median(std::vector<std::int64_t> values);

// Cleans the echo out of `mic`, handing the cleaned samples to `emit` in order, in pieces of 16,000
// samples or more and a shorter last one; together exactly as many as `mic` holds. Without points the
// microphone passes through unchanged.
Result cancel(const Track& mic, const Track& reference, const std::vector<LagPoint>& points,
              const std::function<void(const std::vector<float>&)>& emit);

struct Cleaned {
    Result result;
    std::vector<float> samples;  // as many as the microphone track
};

// The whole clean-up in memory: measures the lag, then cancels.
Cleaned clean(const Track& mic, const Track& reference);

struct CleanedFile {
    Result result;
    std::shared_ptr<SampleFile> track;  // the cleaned microphone track, unclamped
};

// Cancels the echo and writes the cleaned microphone to the 16-bit WAV file `wav` and to a new sample
// file. Without points the WAV holds the microphone as it is and the track handed back is `mic` itself.
// The WAV file appears only once complete (see Audio::write), so `wav` may name one of the inputs.
CleanedFile clean(const std::shared_ptr<SampleFile>& mic, const std::shared_ptr<SampleFile>& reference,
                  const std::vector<LagPoint>& points, const std::filesystem::path& wav);

}  // namespace quillet::Echo
