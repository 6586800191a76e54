/*
 * Checks that AudioWAV::data writes a 44-byte RIFF/WAVE header for 16-bit mono PCM followed by the
 * samples. Samples are scaled by 32767, truncated toward zero and clipped, with optional peak
 * normalisation, and rates the header cannot hold are rejected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Vocalith/Shared/AudioWAV.hpp"

using vocalith::AudioWAV;

namespace {

uint32_t u32(const std::vector<uint8_t>& d, size_t at) {
    // The top byte is widened to uint32_t before the shift by 24, since on a promoted int that
    // shift could reach the sign bit.
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (uint32_t{d[at + 3]} << 24);
}

std::vector<int16_t> pcm(const std::vector<uint8_t>& d) {
    // Samples start after the fixed 44-byte header, two bytes each, copied in host byte order.
    std::vector<int16_t> out((d.size() - 44) / 2);
    std::memcpy(out.data(), d.data() + 44, out.size() * 2);
    return out;
}

}  // namespace

TEST(AudioWAV, HeaderOfAnEmptyFile) {
    // The rate 24000.7 comes out as 24000 below, so the rate is truncated rather than rounded.
    const auto d = AudioWAV::data({}, 24000.7, true);
    ASSERT_EQ(d.size(), 44u);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "RIFF");
    // The RIFF size is the file size minus 8, so a file with no samples gives 44 - 8 = 36.
    EXPECT_EQ(u32(d, 4), 36u);
    EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(d, 16), 16u);
    EXPECT_EQ(u32(d, 20), 1u | (1u << 16));  // PCM, one channel
    EXPECT_EQ(u32(d, 24), 24000u);
    // Byte rate is 24000 × 1 channel × 2 bytes = 48000; the next field packs block align 2 with 16
    // bits per sample.
    EXPECT_EQ(u32(d, 28), 48000u);
    EXPECT_EQ(u32(d, 32), 2u | (16u << 16));
    EXPECT_EQ(std::string(d.begin() + 36, d.begin() + 40), "data");
    EXPECT_EQ(u32(d, 40), 0u);
}

TEST(AudioWAV, SamplesAreScaledTruncatedAndClipped) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto d = AudioWAV::data(std::vector<float>{1.5f, -1.5f, 0.5f, -0.5f, 0.0f, nan}, 16000, false);
    // Six two-byte samples give a data size of 12. Scaling 0.5 gives 0.5 × 32767 = 16383.5, which
    // truncates to 16383, and ±1.5 clip to ±32767.
    EXPECT_EQ(u32(d, 4), 36u + 12u);
    EXPECT_EQ(u32(d, 40), 12u);
    // A NaN is silence, not full scale.
    EXPECT_EQ(pcm(d), (std::vector<int16_t>{32767, -32767, 16383, -16383, 0, 0}));
}

TEST(AudioWAV, NormalisationMakesThePeakFullScale) {
    // The peak 0.5 maps to 32767, so 0.25 gives 16383.5, which truncates to 16383. An all-zero
    // signal stays zero rather than being divided by a zero peak.
    EXPECT_EQ(pcm(AudioWAV::data(std::vector<float>{0.25f, -0.5f}, 16000, true)), (std::vector<int16_t>{16383, -32767}));
    EXPECT_EQ(pcm(AudioWAV::data(std::vector<float>{0.0f, 0.0f}, 16000, true)), (std::vector<int16_t>{0, 0}));
    const float inf = std::numeric_limits<float>::infinity();
    // An infinite sample does not set the peak: 0.25 becomes full scale and infinity clips to
    // 32767.
    EXPECT_EQ(pcm(AudioWAV::data(std::vector<float>{0.25f, inf}, 16000, true)), (std::vector<int16_t>{32767, 32767}));
}

TEST(AudioWAV, RejectsRatesTheHeaderCannotHold) {
    EXPECT_THROW(AudioWAV::data({}, 0, false), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, std::nan(""), false), std::invalid_argument);
    // 3e9 is below 2^32, but its byte rate of 6e9 is not.
    EXPECT_THROW(AudioWAV::data({}, 3e9, false), std::invalid_argument);
}
