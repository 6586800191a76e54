/*
 * Tests PocketTtsVoiceCloner: turning a recording into a voice prompt with a fake encoder, an
 * optional speaker projection, refusal of unusable encoder outputs and recordings, strided output
 * reading, and the raw voice file format. A voice is 1024 floats per frame and at most 125 frames,
 * from a 240000-sample window (ten seconds at 24 kHz). FakeEncoder writes into each output a value
 * derived from the input sample at frame × 1920, so expectations can trace which audio produced
 * which frame. Recordings are written to temporary WAV files and loaded back through
 * cloneVoiceFile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "PocketTtsFailure.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using Cloner = PocketTtsVoiceCloner;
using quillet::test::processingFailure;

// A Mimi encoder stand-in: frame i, dimension j is the input sample at i * 1920 plus j / 1000, so a test
// can tell which audio the encoder saw. `seen` keeps the last input.
struct FakeEncoder {
    int64_t frames = 125;
    int64_t embDim = 1024;
    ml::DataType type = ml::DataType::float32;
    std::string outputName = "conditioning";
    // Empty means the rank-3 shape {1, frames, embDim}.
    ml::Shape outputShape;  // another rank when set
    float poison = 0;       // written into the first value when not zero
    // Shared so the copy captured by the model writes to the buffer this test reads.
    std::shared_ptr<std::vector<float>> seen = std::make_shared<std::vector<float>>();

    // Copies the encoder into the closure, so the model does not depend on this object staying
    // alive after make returns.
    std::shared_ptr<ml::FunctionModel> make() const {
        const ml::Shape shape = outputShape.empty() ? ml::Shape{1, frames, embDim} : outputShape;
        ml::ModelDescription d;
        d.inputs = {{"audio", ml::DataType::float32, {1, 1, 240000}, {}, {}}};
        d.outputs = {{outputName, type, shape, {}, {}}};
        const FakeEncoder self = *this;
        return ml::FunctionModel::make(d, [self, shape](const ml::FeatureProvider& in, ml::ModelState*) {
            *self.seen = in.multiArray("audio").toFloats();
            ml::MultiArray out(shape, ml::DataType::float32);
            // Only rank-3 outputs are filled; other shapes stay as MultiArray construction left
            // them.
            if (shape.size() == 3) {
                for (int64_t i = 0; i < shape[1]; ++i)
                    for (int64_t j = 0; j < shape[2]; ++j)
                        out.setValue(i * shape[2] + j, (*self.seen)[static_cast<size_t>(i * 1920)] +
                                                           static_cast<double>(j) / 1000);
            }
            if (self.poison != 0) out.setValue(0, self.poison);
            return ml::FeatureProvider{{self.outputName, out}};
        });
    }
};

// A sawtooth from 0 to 0.999 with a period of 1000 samples, so nearby samples differ and a
// misplaced read shows.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 1000) / 1000.0f;
    return samples;
}

TEST(PocketTtsVoiceClonerTest, FramesCoverTheRealAudioOfTheTenSecondWindow) {
    FakeEncoder fake;
    const auto encoder = fake.make();
    // 23999 samples falls just under one second at 24 kHz; the message rounds it to 1.0s.
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(ramp(23999), *encoder, std::nullopt); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");

    struct Case {
        size_t samples;
        int frames;
    };
    // Frame counts round up: 24000 / 1920 = 12.5 gives 13 and 48000 gives 25. 36 seconds is capped
    // to the window's 125.
    for (const Case c : {Case{24000, 13}, Case{48000, 25}, Case{36 * 24000, 125}}) {
        const auto samples = ramp(c.samples);
        const auto voice = Cloner::cloneVoice(samples, *encoder, std::nullopt);
        EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<size_t>(c.frames) * 1024);
        EXPECT_FALSE(voice.cacheSnapshot.has_value());
        // The encoder saw the first ten seconds, padded with silence.
        ASSERT_EQ(fake.seen->size(), 240000u);
        // The last real sample must reach the encoder, and the sample after it must be zero
        // padding.
        const size_t used = std::min<size_t>(c.samples, 240000);
        EXPECT_EQ((*fake.seen)[used - 1], samples[used - 1]);
        if (used < 240000) {
            EXPECT_EQ((*fake.seen)[used], 0.0f);
        }
        const int last = c.frames - 1;
        // For 24000 samples the last frame is 12, so dimension 7 must equal sample 23040 plus
        // 0.007.
        EXPECT_FLOAT_EQ(voice.audioPrompt[static_cast<size_t>(last) * 1024 + 7],
                        samples[static_cast<size_t>(last) * 1920] + 0.007f);
    }

    // Fewer frames from the encoder than the audio covers: only what it produced.
    FakeEncoder few;
    few.frames = 4;
    few.embDim = 16;
    // 48000 samples cover 25 frames, but the encoder returns 4 and the prompt keeps only those.
    EXPECT_EQ(Cloner::cloneVoice(ramp(48000), *few.make(), std::nullopt).promptLength, 4);
}

TEST(PocketTtsVoiceClonerTest, ClonesASineRecordingAndReprojectsIt) {
    quillet::test::TempDir temp("pockettts-clone");
    std::vector<float> sine(2 * 24000);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 24000));
    quillet::test::writeWavFile(temp / "sine.wav", 24000, 1, sine, true);

    Cloner::SpeakerProjection projection;
    // 32768 = 1024 × 32 per matrix; both are read below as 1024 rows of 32 values.
    projection.encoderRecoverPinv.resize(32768);
    projection.targetProj.resize(32768);
    for (size_t i = 0; i < 32768; ++i) {
        projection.encoderRecoverPinv[i] = static_cast<float>(std::cos(0.01 * static_cast<double>(i))) / 64;
        projection.targetProj[i] = static_cast<float>(std::sin(0.003 * static_cast<double>(i)));
    }
    FakeEncoder fake;
    const auto encoder = fake.make();
    const auto plain = Cloner::cloneVoiceFile(temp / "sine.wav", *encoder, std::nullopt);
    const auto projected = Cloner::cloneVoiceFile(temp / "sine.wav", *encoder, projection);
    ASSERT_EQ(plain.promptLength, 25);
    ASSERT_EQ(projected.promptLength, 25);
    ASSERT_EQ(projected.audioPrompt.size(), 25u * 1024);

    // A naive reference of conditioning x pinv x targetProj^T.
    for (const size_t frame : {0u, 12u, 24u}) {
        double latent[32] = {};
        for (int d = 0; d < 32; ++d)
            for (int k = 0; k < 1024; ++k)
                latent[d] += double(plain.audioPrompt[frame * 1024 + size_t(k)]) *
                             projection.encoderRecoverPinv[size_t(k) * 32 + size_t(d)];
        for (const size_t k : {0u, 511u, 1023u}) {
            double expected = 0;
            for (size_t d = 0; d < 32; ++d) expected += latent[d] * projection.targetProj[k * 32 + d];
            // The tolerance scales with the expected value, allowing for float summation order
            // over 1024 and 32 terms.
            EXPECT_NEAR(projected.audioPrompt[frame * 1024 + k], expected, 1e-3 * (1 + std::abs(expected)))
                << frame << " " << k;
        }
    }

    quillet::test::writeWavFile(temp / "empty.wav", 24000, 1, {}, true);
    // The loader's own error, prefix included, is nested inside the cloner's message.
    EXPECT_EQ(processingFailure([&] { Cloner::cloneVoiceFile(temp / "empty.wav", *encoder, std::nullopt); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    EXPECT_EQ(processingFailure([&] {
                  // Only the prefix is pinned, since the rest comes from the file-opening failure.
                  Cloner::cloneVoiceFile(temp / "absent.wav", *encoder, std::nullopt);
              }).rfind("Failed to load audio file: ", 0),
              0u);

    // A projection needs 1024-wide conditioning.
    FakeEncoder narrow;
    narrow.embDim = 16;
    // Conditioning 16 wide cannot be multiplied by the 1024-row projection, so the call is
    // expected to fail; the wording is not pinned.
    EXPECT_NE(
        processingFailure([&] { Cloner::cloneVoiceFile(temp / "sine.wav", *narrow.make(), projection); }),
        "no error");
}

TEST(PocketTtsVoiceClonerTest, EncoderOutputsThatCannotBeAVoiceAreRefused) {
    const auto samples = ramp(48000);
    const std::string noOutput = "Failed to get conditioning output from encoder";
    struct Case {
        std::string name;
        FakeEncoder encoder;
        std::string message;
    };
    std::vector<Case> cases;
    // A missing output, a rank-2 output and zero frames all give the same message; int32 and
    // non-finite values each give their own.
    FakeEncoder missing;
    missing.outputName = "other";
    cases.push_back({"missing", missing, noOutput});
    FakeEncoder flat;
    flat.outputShape = {1, 1024};
    cases.push_back({"rank 2", flat, noOutput});
    FakeEncoder empty;
    empty.frames = 0;
    cases.push_back({"no frames", empty, noOutput});
    FakeEncoder integers;
    integers.type = ml::DataType::int32;
    cases.push_back({"int32", integers, "Unsupported conditioning data type from encoder"});
    FakeEncoder nan;
    nan.poison = NAN;
    cases.push_back({"nan", nan, "Encoder conditioning holds non-finite values"});
    for (const auto& c : cases)
        EXPECT_EQ(processingFailure([&] { Cloner::cloneVoice(samples, *c.encoder.make(), std::nullopt); }),
                  c.message)
            << c.name;

    FakeEncoder half;
    half.type = ml::DataType::float16;
    const auto voice = Cloner::cloneVoice(samples, *half.make(), std::nullopt);
    // Half-precision output is accepted and widened. Frame 3, dimension 100 is sample 5760 plus
    // 0.1, within half-precision error.
    EXPECT_NEAR(voice.audioPrompt[3 * 1024 + 100], samples[3 * 1920] + 0.1f, 1e-3);
}

// Recordings as a user might hand them over: other rates and layouts become 24 kHz mono; samples that are
// not audio give an error, never a voice of non-finite values (also after re-projection, which can
// overflow what the encoder left finite).
TEST(PocketTtsVoiceClonerTest, HostileRecordingsGiveAVoiceOrAnError) {
    quillet::test::TempDir temp("pockettts-clone-hostile");
    Cloner::SpeakerProjection projection;
    // All-ones matrices sum 1024 × 32 products per output value, so large conditioning can
    // overflow to infinity after projection.
    projection.encoderRecoverPinv.assign(32768, 1.0f);
    projection.targetProj.assign(32768, 1.0f);
    const auto encoder = FakeEncoder{}.make();
    const auto tone = [](int rate, int channels, double seconds) {
        std::vector<float> samples(static_cast<size_t>(rate * seconds) * static_cast<size_t>(channels));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        return samples;
    };
    struct Case {
        std::string name;
        int rate, channels;
        std::vector<float> samples;
        int voice;  // 1: a voice, 0: an error, -1: either, as long as a voice is finite
    };
    auto huge = tone(24000, 1, 2.0);
    // Close to the float maximum; the encoder may pass it on finite while the projection
    // overflows, so either outcome is allowed if the voice stays finite.
    huge[0] = 3e38f;
    auto nan = tone(24000, 1, 2.0);
    nan[0] = NAN;
    auto inf = tone(24000, 1, 2.0);
    // Sample 5760 is the one the fake encoder reads for frame 3.
    inf[1920 * 3] = INFINITY;
    const std::vector<Case> cases{
        {"stereo 44.1 kHz", 44100, 2, tone(44100, 2, 2.0), 1},
        {"8 kHz", 8000, 1, tone(8000, 1, 2.0), 1},
        {"odd rate 11025 Hz, 6 channels", 11025, 6, tone(11025, 6, 1.5), 1},
        {"under a second at 96 kHz", 96000, 1, tone(96000, 1, 0.9), 0},
        {"one sample", 24000, 1, {0.5f}, 0},
        {"huge value", 24000, 1, huge, -1},
        {"nan", 24000, 1, nan, 0},
        {"infinity", 24000, 1, inf, 0},
    };
    for (const auto& c : cases) {
        // Each case gets a file named by its index in the vector.
        const fs::path file = temp / (std::to_string(&c - cases.data()) + ".wav");
        quillet::test::writeWavFile(file, c.rate, c.channels, c.samples, true);
        // Every case runs both with and without projection, and both must satisfy the same
        // expectation.
        for (const bool project : {false, true}) {
            try {
                const auto voice = Cloner::cloneVoiceFile(file, *encoder,
                                                          project ? std::optional(projection) : std::nullopt);
                EXPECT_NE(c.voice, 0) << c.name << " gave a voice";
                EXPECT_EQ(voice.audioPrompt.size(), static_cast<size_t>(voice.promptLength) * 1024) << c.name;
                EXPECT_TRUE(std::all_of(voice.audioPrompt.begin(), voice.audioPrompt.end(), [](float v) {
                    return std::isfinite(v);
                })) << c.name;
            } catch (const PocketTTSError& error) {
                // Only PocketTTSError is caught, so any other exception fails the test.
                EXPECT_NE(c.voice, 1) << c.name << ": " << error.what();
            }
        }
    }
}

TEST(PocketTtsVoiceClonerTest, StridedOutputsAreReadElementByElement) {
    // Dimension-major storage: strides [n, 1, embDim] over a [1, 3, 4] array.
    std::vector<float> storage(12);
    for (int f = 0; f < 3; ++f)
        for (int d = 0; d < 4; ++d) storage[size_t(d * 3 + f)] = float(f * 10 + d);
    const auto array = ml::MultiArray::wrap(storage.data(), {1, 3, 4}, ml::DataType::float32, {12, 1, 3});
    // Two frames are read frame-major through the strides.
    EXPECT_EQ(Cloner::extractConditioning(array, 2, 4), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));
    // Asking for 4 frames from a 3-frame output is refused.
    EXPECT_EQ(processingFailure([&] { Cloner::extractConditioning(array, 4, 4); }),
              "Failed to get conditioning output from encoder");
}

TEST(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndBadSizesAreRefused) {
    quillet::test::TempDir temp("pockettts-voicefile");
    std::vector<float> prompt(3 * 1024);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<float>(i) * 0.25f - 100;
    Cloner::saveVoice(PocketTtsVoiceData(prompt, 3, std::nullopt), temp / "voice.bin");
    // 3 frames × 1024 floats × 4 bytes, so the file holds raw floats with no header.
    EXPECT_EQ(fs::file_size(temp / "voice.bin"), 3u * 4096);
    const auto loaded = Cloner::loadVoice(temp / "voice.bin");
    EXPECT_EQ(loaded.audioPrompt, prompt);
    EXPECT_EQ(loaded.promptLength, 3);
    EXPECT_FALSE(loaded.cacheSnapshot.has_value());

    const auto file = [&](size_t bytes) {
        const fs::path path = temp / ("size" + std::to_string(bytes));
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
        return path;
    };
    // The byte count divided by 4, rounded down, must be a positive multiple of 1024. 0 and 3
    // bytes give no floats, 4095 gives 1023 and 8292 gives 2073.
    for (const size_t bytes : {0u, 3u, 4095u, 8292u})
        EXPECT_EQ(processingFailure([&] { Cloner::loadVoice(file(bytes)); }),
                  "Invalid voice file size: " + std::to_string(bytes) +
                      " bytes (not divisible by embedding dim 1024)");
    // 516096 bytes is 126 × 4096, one frame over the limit.
    EXPECT_EQ(processingFailure([&] { Cloner::loadVoice(file(516096)); }),
              "Voice file too large: 126 frames (max 125)");
    // 4099 bytes is still 1024 whole floats, and the 3 extra bytes are ignored; 512000 is exactly
    // 125 frames.
    for (const auto& [bytes, frames] :
         std::vector<std::pair<size_t, int>>{{4096, 1}, {4099, 1}, {512000, 125}})
        EXPECT_EQ(Cloner::loadVoice(file(bytes)).promptLength, frames) << bytes;
    // A missing file surfaces as a filesystem_error rather than a PocketTTSError.
    EXPECT_THROW(Cloner::loadVoice(temp / "absent.bin"), fs::filesystem_error);

    // What is not a regular file is refused before any byte is read: a device would never end, a FIFO
    // would wait for a writer.
    ASSERT_EQ(::mkfifo((temp / "fifo.bin").c_str(), 0600), 0);
    const auto start = quillet::test::threadProcessorSeconds();
    // A device, a FIFO and a directory must each be refused, all within one processor-second.
    for (const fs::path& path : {fs::path("/dev/zero"), temp / "fifo.bin", temp.path()})
        EXPECT_THROW(Cloner::loadVoice(path), fs::filesystem_error) << path;
    // The manager's loader must refuse a device the same way.
    EXPECT_THROW(PocketTtsManager::loadClonedVoice("/dev/zero"), fs::filesystem_error);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 1.0);
}

}  // namespace
}  // namespace vocalith
