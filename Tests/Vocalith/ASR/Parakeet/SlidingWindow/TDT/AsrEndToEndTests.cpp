// The recogniser over tiny TorchScript models in a models folder laid out as the cache keeps it: the
// front end turns loudness into encoder frames, and the joint network spells "Hello world" from the
// first loud frame on, one token per frame.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "Decoder/ScriptedTdtModels.hpp"
#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace platform::ml;
using scripted::feature;

// Builds the interface each scripted bundle declares by moving the two feature lists into a fresh
// description, so every model in the folder states its inputs and outputs.
ModelDescription describe(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs) {
    ModelDescription description;
    description.inputs = std::move(inputs);
    description.outputs = std::move(outputs);
    return description;
}

// Writes four TorchScript bundles and a vocabulary under `repo`. The preprocessor reduces each 160
// samples to one mel value, the peak absolute amplitude, and rounds the length up; for example,
// 32000 samples give 200 mel frames. The encoder takes the peak of each 8 mel frames and repeats
// it across 1024 channels, so one encoder frame covers 1280 samples, which is 0.08 s at 16 kHz.
void writeModels(const fs::path& repo) {
    BundleBuilder::write(repo / "Preprocessor.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = inputs["audio_signal"]
    n = x.size(1) // 160
    mel = x[:, : n * 160].reshape(1, n, 160).abs().amax(2).unsqueeze(1)
    return {"mel": mel, "mel_length": (inputs["audio_length"] + 159) // 160}
)", describe({feature("audio_signal", DataType::float32, {1, 1}, true), feature("audio_length", DataType::int32, {1})},
             {feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})}));

    BundleBuilder::write(repo / "Encoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    mel = inputs["mel"]
    frames = (mel.size(2) + 7) // 8
    padded = torch.cat([mel, torch.zeros([1, 1, frames * 8 - mel.size(2)])], 2)
    energy = padded.reshape(1, frames, 8).amax(2)
    return {"encoder": energy.unsqueeze(1).repeat(1, 1024, 1), "encoder_length": (inputs["mel_length"] + 7) // 8}
)", describe({feature("mel", DataType::float32, {1, 1, 1}, true), feature("mel_length", DataType::int32, {1})},
             {feature("encoder", DataType::float32, {1, 1024, 1}, true), feature("encoder_length", DataType::int32, {1})}));

    // The decoder spreads the id of the last target token across its 640 channels, so the joint
    // network can read the previous token back from `decoder_step`. It adds 1.0 to the hidden
    // state and passes the cell state through unchanged.
    BundleBuilder::write(repo / "Decoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    token = inputs["targets"].float().reshape(1, 1, 1)
    return {"decoder": token.repeat(1, 640, 1), "h_out": inputs["h_in"] + 1.0, "c_out": inputs["c_in"]}
)", describe({feature("targets", DataType::int32, {1, 1}), feature("target_length", DataType::int32, {1}),
              feature("h_in", DataType::float32, {2, 1, 640}), feature("c_in", DataType::float32, {2, 1, 640})},
             {feature("decoder", DataType::float32, {1, 640, 1}), feature("h_out", DataType::float32, {2, 1, 640}),
              feature("c_out", DataType::float32, {2, 1, 640})}));

    // On a frame louder than 0.05, the joint steps blank to 5, 5 to 6 and 6 to 7. It returns blank
    // (8192) on every other frame, including the one after 7. Every step has duration 1, so each
    // frame yields at most one token and the three tokens land on consecutive frames.
    BundleBuilder::write(repo / "JointDecisionv3.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    loud = float(inputs["encoder_step"][0, 0, 0]) > 0.05
    previous = int(inputs["decoder_step"][0, 0, 0])
    token = 8192
    if loud:
        if previous == 8192:
            token = 5
        elif previous == 5:
            token = 6
        elif previous == 6:
            token = 7
    return {"token_id": torch.full([1, 1, 1], float(token)),
            "token_prob": torch.full([1, 1, 1], 0.75),
            "duration": torch.full([1, 1, 1], 1.0)}
)", describe({feature("encoder_step", DataType::float32, {1, 1024, 1}), feature("decoder_step", DataType::float32, {1, 640, 1})},
             {feature("token_id", DataType::int32, {1, 1, 1}), feature("token_prob", DataType::float32, {1, 1, 1}),
              feature("duration", DataType::int32, {1, 1, 1})}));

    // Ids 5, 6 and 7 map to pieces where the leading U+2581 marks a word start. This is how
    // "▁Hello", "▁wor" and "ld" join into "Hello world".
    std::ofstream(repo / "parakeet_vocab.json")
        << quillet::test::parakeetVocabularyJson({{5, "\u2581Hello"}, {6, "\u2581wor"}, {7, "ld"}});
}

// Half a second of silence, then a tone.
std::vector<float> speech(int64_t samples) {
    // The audio starts as silence so that only samples from index 8000 on can make a frame loud.
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    // At 16 kHz, 8000 samples are half a second. The tone's 0.3 amplitude is well above the
    // joint's 0.05 threshold.
    for (std::size_t i = 8000; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.07f * float(i));
    return audio;
}

TEST(AsrEndToEnd, TranscribesFilesAndSamplesThroughTorchScriptModels) {
    quillet::test::TempDir dir;
    // Points the registry at a local port with nothing listening, so any attempt to download
    // models fails instead of passing unseen.
    quillet::test::ScopedEnv registry("REGISTRY_URL", "http://127.0.0.1:9");  // nothing may be fetched
    // The folder name follows the cache layout, which `modelsExist` checks for version 3.
    const fs::path repo = dir / "Models" / "parakeet-tdt-0.6b-v3";
    writeModels(repo);
    ASSERT_TRUE(AsrModels::modelsExist(repo, AsrModelVersion::v3));

    AsrManager manager(ASRConfig::defaults(), AsrModels::load(repo));
    ASSERT_TRUE(manager.isAvailable());

    // The file holds 32000 samples (2 s). The in-memory case below uses 240000 samples (15 s);
    // both give the same tokens because the loud part starts at the same sample.
    quillet::test::writeWavFile(dir / "speech.wav", 16000, 1, speech(32000));
    for (const bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "file" : "samples");
        TdtDecoderState state(manager.decoderLayerCount());
        const ASRResult result = fromFile ? manager.transcribeFile(dir / "speech.wav", state)
                                          : manager.transcribe(speech(240000), state);
        EXPECT_EQ(result.text, "Hello world");
        EXPECT_FLOAT_EQ(result.confidence, 0.75f);
        ASSERT_TRUE(result.tokenTimings);
        // There is one timing per emitted token: 5, 6 and 7, on three consecutive loud frames.
        ASSERT_EQ(result.tokenTimings->size(), 3u);
        // First loud frame is 6 (samples 7680 to 8959); one frame of emission delay.
        const double starts[]{0.40, 0.48, 0.56};
        // Each token sits one 0.08 s frame after the previous one and lasts exactly one frame,
        // because the joint always reports duration 1.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR((*result.tokenTimings)[i].startTime, starts[i], 1e-9);
            EXPECT_NEAR((*result.tokenTimings)[i].endTime, starts[i] + 0.08, 1e-9);
        }
        // The state keeps the last non-blank token, 7, so that a following window would continue
        // from it.
        EXPECT_EQ(state.lastToken, 7);
    }
}

}  // namespace
}  // namespace vocalith
