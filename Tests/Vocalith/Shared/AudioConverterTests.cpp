/*
 * Checks that AudioConverter turns audio files, PCM buffers and float arrays into mono float
 * samples at a target rate, 16 kHz by default. Fixture helpers encode sine files with the given
 * encoder options, and fitSine measures the result, so most file cases check length, amplitude and
 * residual rather than exact samples. Other tests pin down exact behaviour: a file already at 16
 * kHz mono is returned bit for bit, extra channels are averaged and linearly interpolated, damaged
 * files raise AudioError, and AudioConverterError descriptions have fixed wording.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioWAV.hpp"

using platform::audio::AudioError;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;
using quillet::test::TempDir;
using vocalith::AudioConverter;
using vocalith::AudioConverterError;
namespace fx = quillet::test::audio;

namespace {

// Fills each channel with a sine of amplitude 0.5 plus 0.01 times the channel index. Averaging six
// channels therefore adds (0 + 0.01 + … + 0.05) / 6 = 0.025 to the sine.
PcmBuffer makeBuffer(double rate, uint32_t channels, uint32_t frames, double frequency) {
    PcmBuffer buffer(AudioFormat::floatPlanar(rate, channels), frames);
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            buffer.channel(c)[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * i / rate) + 0.01 * c);
    // The buffer is created with room for `frames`, and its valid length is set only after
    // filling.
    buffer.setFrameLength(frames);
    return buffer;
}

// One file format under test: the rate, channel count and encoder options used to write the sine,
// and the allowed error in output length, fitted amplitude and residual.
struct FileCase {
    const char* name;
    int rate;
    int channels;
    const char* codec;
    int lengthTolerance;
    double amplitude;
    double residual;
};

}  // namespace

TEST(AudioConverter, FilesOfEveryKindBecome16kHzMonoWithTheSameSine) {
    const FileCase cases[] = {
        {"u8.wav", 8000, 1, "-c:a pcm_u8", 2, 0.01, 0.01},
        {"s16.wav", 22050, 2, "-c:a pcm_s16le", 2, 1e-3, 1e-3},
        {"s24.wav", 44100, 2, "-c:a pcm_s24le", 2, 1e-3, 1e-3},
        {"s32.wav", 48000, 6, "-c:a pcm_s32le", 2, 1e-3, 1e-3},
        {"f32.wav", 32000, 1, "-c:a pcm_f32le", 2, 1e-3, 1e-3},
        {"stereo.mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", 2, 0.04, 0.02},
        {"mono.m4a", 48000, 1, "-c:a aac -b:a 96k", 2, 0.02, 0.02},
        {"stereo.m4a", 22050, 2, "-c:a aac -b:a 96k", 2, 0.02, 0.02},
    };
    TempDir dir;
    const AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each file holds one second of a 440 Hz sine at amplitude 0.5, so the output should be
        // about 16000 samples. Lossy codecs get wider tolerances.
        fx::makeSine(dir / c.name, c.rate, c.channels, 1.0, c.codec);
        const auto samples = converter.resampleAudioFile(dir / c.name);
        EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, c.lengthTolerance);
        const auto fit = fx::fitSine(samples, 16000, 440);
        EXPECT_NEAR(fit.amplitude, 0.5, c.amplitude);
        EXPECT_LT(fit.residualRms, c.residual);
    }
}

TEST(AudioConverter, A16kHzMonoFileIsReturnedExactlyAsStored) {
    TempDir dir;
    fx::makeSine(dir / "a.wav", 16000, 1, 0.25, "-c:a pcm_s16le -fflags +bitexact -map_metadata -1");
    const std::string bytes = quillet::test::readFile(dir / "a.wav");
    // A 44-byte WAV header plus 4000 16-bit samples (0.25 s at 16 kHz) is 8000 data bytes.
    // Bit-exact flags and stripped metadata keep the header at exactly 44 bytes.
    ASSERT_EQ(bytes.size(), 44u + 8000u);
    const auto samples = AudioConverter().resampleAudioFilePath((dir / "a.wav").string());
    ASSERT_EQ(samples.size(), 4000u);
    for (size_t i = 0; i < samples.size(); ++i) {
        int16_t value;
        std::memcpy(&value, bytes.data() + 44 + 2 * i, 2);
        // Each sample must equal its stored int16 divided by 32768, so no resampling or filtering
        // touches a file already in the target format.
        ASSERT_EQ(samples[i], value / 32768.0f) << i;
    }
}

TEST(AudioConverter, OtherTargetRatesAndEmptyFiles) {
    TempDir dir;
    fx::makeSine(dir / "a.wav", 44100, 2, 0.5, "-c:a pcm_s16le");
    // A 24000 Hz target turns 0.5 s into about 12000 samples.
    const auto at24k = AudioConverter(24000.0, false).resampleAudioFile(dir / "a.wav");
    EXPECT_NEAR(static_cast<double>(at24k.size()), 12000.0, 2);
    EXPECT_NEAR(fx::fitSine(at24k, 24000, 440).amplitude, 0.5, 0.01);

    // A WAV with no samples gives an empty result, not an error.
    const auto empty = vocalith::AudioWAV::data({}, 16000, false);
    quillet::test::writeFile(dir / "empty.wav", std::string(empty.begin(), empty.end()));
    EXPECT_TRUE(AudioConverter().resampleAudioFile(dir / "empty.wav").empty());
}

TEST(AudioConverter, DamagedFilesFailInsteadOfReturningPartOfTheAudio) {
    TempDir dir;
    fx::makeSine(dir / "long.mp3", 44100, 1, 3.0, "-c:a libmp3lame -b:a 64k");
    // Cuts the file to half its size, so decoding runs out partway. The converter must report
    // truncation rather than return the first half.
    std::filesystem::resize_file(dir / "long.mp3", std::filesystem::file_size(dir / "long.mp3") / 2);
    try {
        AudioConverter().resampleAudioFile(dir / "long.mp3");
        FAIL() << "a truncated file converted";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioError::Kind::truncated);
        EXPECT_NE(std::string(error.what()).find("truncated"), std::string::npos) << error.what();
    }
    // 4096 bytes that form no known format also raise AudioError.
    quillet::test::writeFile(dir / "junk.mp3", std::string(4096, '\x01'));
    EXPECT_THROW(AudioConverter().resampleAudioFile(dir / "junk.mp3"), AudioError);
}

TEST(AudioConverter, ALengthTheFileClaimsReservesNoMemory) {
    TempDir dir;
    fx::makeFlacClaiming(dir / "claims.flac", uint64_t{1} << 30);  // four gigabytes of float samples
    // Decodes once beforehand, so the decoder's one-time allocations are already counted in VmPeak
    // before the measurement starts.
    fx::warmUpDecoding(dir / "claims.flac");
    const long before = fx::statusKilobytes("VmPeak");
    try {
        AudioConverter().resampleAudioFile(dir / "claims.flac");
        ADD_FAILURE() << "half a second decoded as a whole file of 2^30 frames";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.kind(), AudioError::Kind::truncated) << error.what();
    }
    // Peak virtual memory may grow by less than 64 MiB (64 * 1024 kB), far below the 4 GiB that
    // reserving the claimed length would take.
    EXPECT_LT(fx::statusKilobytes("VmPeak") - before, 64 * 1024);
}

TEST(AudioConverter, BuffersInTheTargetFormatAreCopiedAndOthersConverted) {
    const AudioConverter converter;
    const auto target = makeBuffer(16000, 1, 1000, 440);
    const auto copy = converter.resampleBuffer(target);
    ASSERT_EQ(copy.size(), 1000u);
    // A buffer already at 16 kHz mono is copied byte for byte.
    EXPECT_EQ(0, std::memcmp(copy.data(), target.channel(0), 1000 * sizeof(float)));

    const auto stereo = makeBuffer(44100, 2, 44100, 440);
    // One second of 44.1 kHz stereo becomes about 16000 mono samples.
    const auto converted = converter.resampleBuffer(stereo);
    EXPECT_NEAR(static_cast<double>(converted.size()), 16000.0, 1);
    EXPECT_NEAR(fx::fitSine(converted, 16000, 440).amplitude, 0.5, 0.005);
}

TEST(AudioConverter, ThreeOrMoreChannelsAreAveragedAndLinearlyInterpolated) {
    const AudioConverter converter;
    const auto six = makeBuffer(48000, 6, 4800, 440);
    std::vector<float> mix(4800);
    for (int i = 0; i < 4800; ++i) {
        float sum = 0;
        for (int c = 0; c < 6; ++c) sum += six.channel(c)[i];
        // The reference mixdown is the plain average of the six channels.
        mix[i] = sum * (1.0f / 6.0f);
    }
    const auto out = converter.resampleBuffer(six);
    ASSERT_EQ(out.size(), 1600u);
    // Going from 48000 to 16000 Hz is a step of exactly 3 frames, so output i lands on input frame
    // 3i with no interpolation. That gives 4800 / 3 = 1600 samples.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], mix[3 * i]) << i;

    const auto sameRate = converter.resampleBuffer(makeBuffer(16000, 6, 100, 440));
    ASSERT_EQ(sameRate.size(), 100u);
    // At the same rate only averaging happens, so sample 10 is the sine plus the 0.025 mean of the
    // channel offsets.
    EXPECT_FLOAT_EQ(sameRate[10], 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * 10 / 16000.0)) + 0.025f);

    // 3 frames at 3 Hz to 2 Hz: step 1.5, positions 0 and 1.5 (between frames 1 and 2).
    PcmBuffer tiny(AudioFormat::floatPlanar(3, 3), 3);
    for (uint32_t c = 0; c < 3; ++c) {
        tiny.channel(c)[0] = 0;
        tiny.channel(c)[1] = 1;
        tiny.channel(c)[2] = 3;
    }
    tiny.setFrameLength(3);
    EXPECT_EQ(converter.linearResample(tiny, 2), (std::vector<float>{0.0f, 2.0f}));
    // The last position falls on the last frame, which is copied.
    const auto stretched = converter.linearResample(tiny, 3.0 / 0.7);
    // The step is 3 / (3 / 0.7) = 0.7 frames. Position 0.7 is 0.7 of the way from 0 to 1, and
    // position 1.4 is 0.4 of the way from 1 to 3, giving 1 + 0.4 × 2 = 1.8.
    ASSERT_EQ(stretched.size(), 4u);
    EXPECT_NEAR(stretched[1], 0.7f, 1e-6);
    EXPECT_NEAR(stretched[2], 1.8f, 1e-6);
    EXPECT_EQ(stretched[3], 3.0f);
}

TEST(AudioConverter, ArraysWithNothingToDoAreReturnedUnchanged) {
    const AudioConverter converter;
    // Empty input comes back empty whatever the source rate.
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    const std::vector<float> samples{0.1f, -0.2f, 0.3f};
    // A source rate equal to the target returns the input unchanged.
    EXPECT_EQ(converter.resample(samples, 16000), samples);
    std::vector<float> second(8000);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(std::sin(2 * M_PI * 300 * i / 8000.0));
    // Upsampling 8 kHz to 16 kHz doubles 8000 samples to about 16000 and keeps the amplitude.
    const auto up = converter.resample(second, 8000);
    EXPECT_NEAR(static_cast<double>(up.size()), 16000.0, 1);
    EXPECT_NEAR(fx::fitSine(up, 16000, 300).amplitude, 1.0, 0.01);
    // A source rate of zero throws AudioConverterError.
    EXPECT_THROW(converter.resample(samples, 0), AudioConverterError);
}

TEST(AudioConverterError, DescriptionsNameTheCause) {
    // Without a cause, the description ends in "Unknown error".
    EXPECT_STREQ(AudioConverterError::conversionFailed().what(), "Audio conversion failed: Unknown error");
    EXPECT_EQ(AudioConverterError::conversionFailed("bad input").description(), "Audio conversion failed: bad input");
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).description(),
              "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_EQ(AudioConverterError::sampleBufferFormatMissing().description(),
              "Sample buffer is missing a valid audio format description.");
}
