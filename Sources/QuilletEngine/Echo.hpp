#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace quillet {
class SampleFile;
}

namespace quillet::Echo {

// The tracks are decoded 16 kHz mono: the engine's sample files, or any other sample source.
using vocalith::AudioSampleSource;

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
std::vector<LagPoint> lagPoints(const AudioSampleSource& mic, const AudioSampleSource& reference);

// Log-energy contour with a 50-point running mean removed; one value per whole hop.
std::vector<float> contour(const AudioSampleSource& track, int hop);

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
Result cancel(const AudioSampleSource& mic, const AudioSampleSource& reference, const std::vector<LagPoint>& points,
              const std::function<void(const std::vector<float>&)>& emit);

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
