#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

namespace vocalith {
namespace {

std::vector<float> tone(std::size_t count, float frequency, float phase = 0) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = 0.3f * std::sin(phase + 2.0f * static_cast<float>(M_PI) * frequency *
                                                 static_cast<float>(i) / 16000);
    }
    return samples;
}

TEST(NemotronMelExtractorTests, FrameCountsOfCentredFraming) {
    const NemotronMelExtractor extractor(128);
    for (const auto& [samples, frames] : {std::pair{35840, 225}, {17920, 113}, {8960, 57}, {47, 1}}) {
        const auto mel = extractor.melSpectrogram(tone(samples, 440));
        EXPECT_EQ(mel.shape(), (platform::ml::Shape{1, 128, frames})) << samples;
    }
}

// Element [0, m, t] must be band m of frame t of the front end's own frame-major output, computed here on
// a separately built front end with the same settings.
TEST(NemotronMelExtractorTests, LaysOutTheFrontEndsFramesMelBinMajor) {
    const int64_t bands = 80;
    const NemotronMelExtractor extractor(bands);
    AudioMelSpectrogram reference(16000, bands, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const std::vector<float> samples = tone(17920, 1000, 0.5f);
    const auto expected = reference.computeFlatTransposed(samples, 0.0f);
    const auto mel = extractor.melSpectrogram(samples);
    ASSERT_EQ(mel.shape()[2], expected.numFrames);
    double largest = 0;
    for (int64_t t = 0; t < expected.numFrames; ++t) {
        for (int64_t m = 0; m < bands; ++m) {
            const float want = expected.mel[static_cast<std::size_t>(t * bands + m)];
            ASSERT_NEAR(mel.value(std::vector<int64_t>{0, m, t}), want, 1e-4 * (1 + std::fabs(want)))
                << "band " << m << " frame " << t;
            largest = std::max(largest, std::fabs(static_cast<double>(want)));
        }
    }
    EXPECT_GT(largest, 1.0);  // real content, not a floor-only spectrum
}

TEST(NemotronMelExtractorTests, EachChunkIsAnalysedOnItsOwn) {
    const NemotronMelExtractor extractor(128);
    const NemotronMelExtractor copy = extractor;
    const std::vector<float> chunk = tone(8960, 300, 1.0f);  // starts on a non-zero sample
    const auto first = extractor.melSpectrogram(chunk).toFloats();
    // Other audio through the shared front end in between carries nothing into the next call.
    (void)copy.melSpectrogram(tone(8960, 3000));
    EXPECT_EQ(copy.melSpectrogram(chunk).toFloats(), first);
    EXPECT_THROW(NemotronMelExtractor(0), std::invalid_argument);
}

}  // namespace
}  // namespace vocalith
