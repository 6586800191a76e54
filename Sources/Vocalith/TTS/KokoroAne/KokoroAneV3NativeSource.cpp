/*
 * Loads and checks learned source parameters, then turns an F0 curve into a harmonic excitation
 * signal and a short-time spectrum of that signal. waveform spreads each F0 frame over 300 samples
 * and builds nine harmonic sines from a running phase. It mixes them with per-harmonic weights,
 * fixed noise-level offsets and a bias, then bounds the sum with tanh. spectrum pads that signal
 * at both ends and projects 20-sample windows, taken every 5 samples, onto the real and imaginary
 * bases, returning magnitude and phase per bin. The parameters are fixed once constructed, so both
 * methods only read them.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneV3NativeSource.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Vocalith/TTS/KokoroAne/KokoroAneV3Error.hpp"

namespace vocalith {

namespace {

constexpr float sampleRate = 24000.0f;
constexpr int harmonics = 9;
// F0 values above this many Hz count as voiced; a frame at or below it gets only the unvoiced
// offset.
constexpr float voicedThreshold = 10.0f;
constexpr float sineAmplitude = 0.1f;
constexpr float voicedNoise = 0.003f;
constexpr float unvoicedNoise = 0.033333335f;
constexpr float noiseFactor = 0.01f;
// One unit in the last place below the float nearest 2π, as the trained source used it.
constexpr float twoPi = 6.283185f;
// Maps an output sample index back to an F0 frame position, one frame per 300 samples.
constexpr float inverseUpsampling = 0.0033333334f;
constexpr int windowLength = 20;
constexpr int hop = 5;
constexpr int edge = 10;
constexpr int bins = 11;
// Added to the power, so a bin whose real and imaginary parts are both zero still gets a positive
// magnitude.
constexpr float powerFloor = 1e-14f;

// A number beyond float range becomes an infinity, which the finiteness check then refuses.
float narrowed(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double largest = std::numeric_limits<float>::max();
    if (value > largest) return std::numeric_limits<float>::infinity();
    if (value < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

std::vector<float> floats(const nlohmann::json& document, const char* key) {
    // at throws when the key is absent, and get throws unless the value is an array of numbers.
    const auto numbers = document.at(key).get<std::vector<double>>();
    std::vector<float> values(numbers.size());
    std::transform(numbers.begin(), numbers.end(), values.begin(), narrowed);
    return values;
}

bool allFinite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

KokoroAneV3NativeSource::Parameters readParameters(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // An open failure throws std::system_error built from errno and naming the file; JSON parse
    // errors pass through unchanged.
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    const nlohmann::json document = nlohmann::json::parse(in);
    KokoroAneV3NativeSource::Parameters parameters;
    parameters.linearWeights = floats(document, "linear_weights");
    parameters.linearBias = narrowed(document.at("linear_bias").get<double>());
    parameters.realBasis = floats(document, "real_basis");
    parameters.imagBasis = floats(document, "imag_basis");
    return parameters;
}

}  // namespace

KokoroAneV3NativeSource::KokoroAneV3NativeSource(const std::filesystem::path& parametersFile)
    : KokoroAneV3NativeSource(readParameters(parametersFile)) {}

KokoroAneV3NativeSource::KokoroAneV3NativeSource(Parameters parameters) : parameters_(std::move(parameters)) {
    const Parameters& p = parameters_;
    // Both constructors end here: 9 weights, 11 × 20 = 220 values in each basis, and every value
    // including the bias finite, or else invalidInput.
    const bool valid = p.linearWeights.size() == harmonics && p.realBasis.size() == bins * windowLength &&
                       p.imagBasis.size() == bins * windowLength && allFinite(p.linearWeights) &&
                       allFinite(p.realBasis) && allFinite(p.imagBasis) && std::isfinite(p.linearBias);
    if (!valid) throw KokoroAneV3Error::invalidInput("Invalid native source parameters");
}

std::vector<float> KokoroAneV3NativeSource::waveform(std::span<const float> f0) const {
    const std::size_t n = f0.size();
    // Checked before any allocation: a NaN or infinite F0 is refused here, so the loops below only
    // see finite pitch.
    if (n < 1 || n > maxFrames || !allFinite(f0)) {
        throw KokoroAneV3Error::invalidInput("Expected 1...4000 finite F0 frames");
    }
    const std::size_t length = n * samplesPerFrame;
    // Every sample starts at the bias; each harmonic then adds its weighted term.
    std::vector<float> accumulator(length, parameters_.linearBias);
    std::vector<float> framePhase(n);
    std::vector<float> sine(length);
    const float lastFrame = static_cast<float>(n - 1);
    for (int k = 1; k <= harmonics; ++k) {
        // The running phase is kept in double so that long utterances do not drift.
        double total = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // For 100 Hz and k = 1 the increment is 1/240 cycle per sample. Summing it 300 times
            // in float and dividing by 300 gives that increment back with float rounding. total
            // grows by one increment per frame, and framePhase is total × 2π × 300, so after frame
            // 0 it is 2.5π, the 1.25 cycles 100 Hz makes in 300 samples.
            const float increment = (f0[j] * static_cast<float>(k)) / sampleRate;
            float sum = 0;
            for (int s = 0; s < samplesPerFrame; ++s) sum += increment;
            total += static_cast<double>(sum / static_cast<float>(samplesPerFrame));
            framePhase[j] = (static_cast<float>(total) * twoPi) * static_cast<float>(samplesPerFrame);
        }
        for (std::size_t i = 0; i < length; ++i) {
            // Sample centres map to frame positions, and the phase is interpolated linearly
            // between neighbouring frames. Sample 450 gives 450.5 / 300 − 0.5 ≈ 1.0017, which is
            // frame 1 with t ≈ 0.0017. The first 150 samples clamp to frame 0.
            float position = (static_cast<float>(i) + 0.5f) * inverseUpsampling - 0.5f;
            position = std::max(std::min(position, lastFrame), 0.0f);
            const auto i0 = static_cast<std::size_t>(position);
            const std::size_t i1 = std::min(i0 + 1, n - 1);
            const float t = position - static_cast<float>(i0);
            sine[i] = std::sin((1.0f - t) * framePhase[i0] + t * framePhase[i1]);
        }
        const float weight = parameters_.linearWeights[static_cast<std::size_t>(k - 1)];
        for (std::size_t j = 0; j < n; ++j) {
            float* a = accumulator.data() + j * samplesPerFrame;
            // An unvoiced frame adds no sine at all: multiplying it by zero would still let the NaN of an
            // overflowed phase through.
            if (!(f0[j] > voicedThreshold)) {
                // The noise terms are constants: no random value is drawn, so unvoiced samples get
                // the same weighted offset.
                const float term = weight * (unvoicedNoise * noiseFactor);
                for (int i = 0; i < samplesPerFrame; ++i) a[i] += term;
                continue;
            }
            const float noise = voicedNoise * noiseFactor;
            const float* s = sine.data() + j * samplesPerFrame;
            // Voiced samples add the weight times the sum of the voiced noise level and the sine
            // scaled by 0.1.
            for (int i = 0; i < samplesPerFrame; ++i) a[i] += weight * (noise + s[i] * sineAmplitude);
        }
    }
    for (float& value : accumulator) value = std::tanh(value);
    return accumulator;
}

std::vector<float> KokoroAneV3NativeSource::spectrum(std::span<const float> waveform) const {
    // Empty input is refused before the padding reads front() and back().
    if (waveform.empty() || !allFinite(waveform)) {
        throw KokoroAneV3Error::invalidInput("Expected finite nonempty waveform");
    }
    const auto count = static_cast<Eigen::Index>(waveform.size());
    // Ten copies of the first and of the last sample pad the two ends, so every window stays
    // inside the buffer.
    std::vector<float> padded(waveform.size() + 2 * edge);
    std::fill_n(padded.begin(), edge, waveform.front());
    std::copy(waveform.begin(), waveform.end(), padded.begin() + edge);
    std::fill(padded.end() - edge, padded.end(), waveform.back());

    // 300 samples give 300 / 5 + 1 = 61 frames; the last window starts at padded sample 300 and
    // ends at 319, the last index of the 320-sample buffer.
    const Eigen::Index frames = count / hop + 1;
    using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // Rows 0-10 hold the real basis and rows 11-21 the imaginary one, so one product gives both
    // parts for every frame.
    RowMatrix basis(2 * bins, windowLength);
    basis.topRows(bins) = Eigen::Map<const RowMatrix>(parameters_.realBasis.data(), bins, windowLength);
    basis.bottomRows(bins) = Eigen::Map<const RowMatrix>(parameters_.imagBasis.data(), bins, windowLength);
    // Column j of the tap matrix is the window starting at padded sample 5j: a strided view, no copy.
    const Eigen::Map<const Eigen::MatrixXf, 0, Eigen::OuterStride<>> taps(padded.data(), windowLength, frames,
                                                                          Eigen::OuterStride<>(hop));
    const RowMatrix product = basis * taps;

    // Channel-major: magnitudes of bins 0-10 fill channels 0-10 and phases fill channels 11-21,
    // each channel being frames values long.
    std::vector<float> out(static_cast<std::size_t>(channels * frames));
    for (Eigen::Index b = 0; b < bins; ++b) {
        // The first and last bins keep only the real part, so their phase is 0 for a positive
        // value and π for a negative one.
        const bool realOnly = b == 0 || b == bins - 1;
        float* magnitude = out.data() + b * frames;
        float* phase = out.data() + (bins + b) * frames;
        for (Eigen::Index j = 0; j < frames; ++j) {
            const float re = product(b, j);
            const float im = realOnly ? 0.0f : product(bins + b, j);
            magnitude[j] = std::sqrt(re * re + im * im + powerFloor);
            phase[j] = std::atan2(im, re);
        }
    }
    return out;
}

}  // namespace vocalith
