#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace vocalith {

// The harmonic excitation of the v3 fast-vocoder route, computed on the CPU: nine harmonics of the pitch
// curve merged by learned weights into one 24 kHz source signal, and its 22-channel short-time spectrum
// (11 magnitudes, 11 phases per frame) for the source generator. Immutable; safe from any thread.
class KokoroAneV3NativeSource {
public:
    struct Parameters {
        std::vector<float> linearWeights;  // 9: harmonic k at k - 1
        float linearBias = 0;
        std::vector<float> realBasis;  // 11 bins × 20 taps, bin-major
        std::vector<float> imagBasis;
    };

    static constexpr int samplesPerFrame = 300;
    static constexpr int maxFrames = 4000;
    static constexpr int channels = 22;

    // Reads "native-source.json". Read and JSON decoding errors pass through; wrong counts or non-finite
    // values throw KokoroAneV3Error::invalidInput.
    explicit KokoroAneV3NativeSource(const std::filesystem::path& parametersFile);
    // Checks the parameters as loading does.
    explicit KokoroAneV3NativeSource(Parameters parameters);

    const Parameters& parameters() const { return parameters_; }

    // 300 samples per F0 value (Hz). Throws KokoroAneV3Error::invalidInput unless 1...4000 finite values.
    std::vector<float> waveform(std::span<const float> f0) const;
    // 22 × (count / 5 + 1) values, channel-major. Throws KokoroAneV3Error::invalidInput for an empty or
    // non-finite signal.
    std::vector<float> spectrum(std::span<const float> waveform) const;

private:
    Parameters parameters_;
};

}  // namespace vocalith
