/*
 * Builds the unified encoder's log-mel front end and turns one zero-padded window into the
 * encoder's mel and mel_length inputs. Each mel bin is normalised to zero mean and unit spread
 * over the frames that hold real audio. make must set the extractor up before features is called.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

namespace ml = platform::ml;

UnifiedMelExtractor UnifiedMelExtractor::make(int64_t nMels, int64_t windowSamples) {
    constexpr int hop = 160;
    UnifiedMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(
        16000, static_cast<int>(nMels), 512, hop, 400, AudioMelSpectrogram::defaultPreemph, 1,
        std::ldexp(1.0f, -24), AudioMelSpectrogram::LogFloorMode::additive, false);
    extractor.nMels = nMels;
    extractor.hopLength = hop;
    extractor.windowSamples = windowSamples;
    // Centre padding adds one frame, so a 240000-sample window gives 1501 frames.
    extractor.totalFrames = windowSamples / hop + 1;
    return extractor;
}

std::pair<ml::MultiArray, ml::MultiArray> UnifiedMelExtractor::features(std::span<const float> window,
                                                                        int64_t validCount) const {
    // Rejects a default-constructed extractor, whose fields are all zero.
    if (!mel || nMels < 1 || hopLength < 1 || totalFrames < 1) {
        throw ASRError::processingFailed("Unified mel extractor is not set up");
    }
    const AudioMelSpectrogram::FlatResult flat = mel->computeFlatTransposed(
        window, 0.0f, AudioMelSpectrogram::PaddingMode::center, static_cast<int>(totalFrames));
    const auto bins = static_cast<std::size_t>(nMels);
    const auto frames = static_cast<std::size_t>(totalFrames);
    // A result of any other size would throw off the indexing below, so it is rejected.
    if (flat.mel.size() != bins * frames) {
        throw ASRError::processingFailed("Unified mel front end produced " + std::to_string(flat.mel.size()) +
                                         " values, expected " + std::to_string(bins * frames));
    }
    // Valid frames are whole hops of real audio, so 80000 samples give 500 frames; negative counts
    // give 0, and the result never exceeds totalFrames.
    const auto valid = static_cast<std::size_t>(
        std::clamp<int64_t>(std::max<int64_t>(validCount, 0) / hopLength, 0, totalFrames));

    ml::MultiArray melArray({1, nMels, totalFrames}, ml::DataType::float32);
    float* out = melArray.data<float>();  // zero-filled: frames at or past `valid` stay 0
    if (valid > 0) {
        // The spread divides by valid - 1, as a sample standard deviation does; a single frame
        // divides by 1 instead of 0.
        const double divisor = valid > 1 ? static_cast<double>(valid - 1) : 1.0;
        for (std::size_t m = 0; m < bins; ++m) {
            double sum = 0;
            // The flat result is frame-major (t * bins + m), while each output row holds one bin
            // contiguously (m * frames + t).
            for (std::size_t t = 0; t < valid; ++t) sum += flat.mel[t * bins + m];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0;
            for (std::size_t t = 0; t < valid; ++t) {
                const double deviation = flat.mel[t * bins + m] - mean;
                squares += deviation * deviation;
            }
            // The 1e-5 keeps a constant bin, whose spread is 0, from dividing by zero.
            const double spread = std::sqrt(squares / divisor) + 1e-5;
            float* row = out + m * frames;
            for (std::size_t t = 0; t < valid; ++t) {
                row[t] = static_cast<float>((flat.mel[t * bins + m] - mean) / spread);
            }
        }
    }
    ml::MultiArray length({1}, ml::DataType::int32);
    *length.data<int32_t>() = static_cast<int32_t>(valid);
    return {melArray, length};
}

}  // namespace vocalith
