#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "TinyNemotronModels.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using quillet::test::TempDir;

// A model folder of the tiny geometry whose metadata leaves the chunk length out (the encoder declares
// 11 mel frames: 3 cached and 8 new). The separate networks say "hello" (token 1) once per stream, the
// fused one "fused" (token 7): the transcript tells which path decoded.
void writeModelFolder(const std::filesystem::path& folder, bool withFused, bool zeroEncoder = false) {
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;
    const ml::Shape state{1, 1, 3};
    ml::ModelDescription encoder;
    encoder.inputs = {{"mel", f32, {1, 4, 11}, {}, {}},
                      {"mel_length", i32, {1}, {}, {}},
                      {"cache_channel", f32, {1, 1, 2, 8}, {}, {}},
                      {"cache_time", f32, {1, 1, 2, 2}, {}, {}},
                      {"cache_len", i32, {1}, {}, {}}};
    encoder.outputs = {{"encoded", f32, {1, 2, 3}, {}, {}}, {"cache_len_out", i32, {1}, {}, {}}};
    ml::BundleBuilder::write(folder / "encoder" / "encoder_int8.mlmodelc",
                             std::string(R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    return {"encoded": torch.)") + (zeroEncoder ? "zeros" : "ones") +
                                 R"((1, 2, 3), "cache_len_out": inputs["cache_len"] + 1}
)",
                             encoder);

    ml::ModelDescription decoder;
    decoder.inputs = {{"token", i32, {1, 1}, {}, {}},
                      {"token_length", i32, {1}, {}, {}},
                      {"h_in", f32, state, {}, {}},
                      {"c_in", f32, state, {}, {}}};
    decoder.outputs = {{"decoder_out", f32, {1, 3, 1}, {}, {}},
                       {"h_out", f32, state, {}, {}},
                       {"c_out", f32, state, {}, {}}};
    ml::BundleBuilder::write(folder / "decoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    out = inputs["token"].float().reshape(1, 1, 1).repeat(1, 3, 1)
    return {"decoder_out": out, "h_out": inputs["h_in"], "c_out": inputs["c_in"]}
)",
                             decoder);

    ml::ModelDescription joint;
    joint.inputs = {{"encoder", f32, {1, 2, 1}, {}, {}}, {"decoder", f32, {1, 3, 1}, {}, {}}};
    joint.outputs = {{"logits", f32, {1, 1, 1, 9}, {}, {}}};
    ml::BundleBuilder::write(folder / "joint.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    logits = torch.zeros(9)
    if float(inputs["decoder"][0, 0, 0]) == 8.0:
        logits[1] = 1.0
    else:
        logits[8] = 1.0
    return {"logits": logits.reshape(1, 1, 1, 9)}
)",
                             joint);

    if (withFused) {
        ml::ModelDescription fused;
        fused.inputs = {{"token", i32, {1, 1}, {}, {}},
                        {"token_length", i32, {1}, {}, {}},
                        {"h_in", f32, state, {}, {}},
                        {"c_in", f32, state, {}, {}},
                        {"encoder", f32, {1, 2, 1}, {}, {}}};
        fused.outputs = {{"logits", f32, {1, 1, 1, 9}, {}, {}},
                         {"h_out", f32, state, {}, {}},
                         {"c_out", f32, state, {}, {}}};
        ml::BundleBuilder::write(folder / "decoder_joint.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    logits = torch.zeros(9)
    if int(inputs["token"][0, 0]) == 8:
        logits[7] = 1.0
    else:
        logits[8] = 1.0
    return {"logits": logits.reshape(1, 1, 1, 9), "h_out": inputs["h_in"], "c_out": inputs["c_in"]}
)",
                                 fused);
    }
    std::ofstream(folder / "tokenizer.json") << R"({"1": "▁hello", "7": "▁fused"})";
    std::ofstream(folder / "metadata.json") << R"({"sample_rate": 16000, "mel_features": 4,
        "pre_encode_cache": 3, "vocab_size": 8, "blank_idx": 8, "encoder_dim": 2, "decoder_hidden": 3,
        "decoder_layers": 1, "cache_channel_shape": [1, 1, 2, 8], "cache_time_shape": [1, 1, 2, 2]})";
}

platform::audio::PcmBuffer oneChunk() {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000), 1280);
    buffer.setFrameLength(1280);
    for (uint32_t i = 0; i < 1280; ++i) buffer.channel(0)[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return buffer;
}

TEST(NemotronModelFolderTests, LoadsAFolderAndAReloadDropsAFusedNetworkTheNewFolderLacks) {
    TempDir dir;
    writeModelFolder(dir / "fused", true);
    writeModelFolder(dir / "plain", false);
    StreamingNemotronAsrManager manager;

    manager.loadModels(dir / "fused");
    // The chunk length comes from the encoder, not from a default of another model set.
    EXPECT_EQ(manager.config(), test::tinyConfig());
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (80ms)");
    manager.appendAudio(oneChunk());
    EXPECT_EQ(manager.finish(), "fused");

    manager.loadModels(dir / "plain");
    EXPECT_FALSE(manager.usesFusedDecoder());
    manager.appendAudio(oneChunk());
    EXPECT_EQ(manager.finish(), "hello");
}

TEST(NemotronModelFolderTests, LoadsTheRequestedChunkSizeThroughTheHubFromAFilledCache) {
    for (const auto requested :
         {std::optional<NemotronChunkSize>(NemotronChunkSize::ms560), std::optional<NemotronChunkSize>()}) {
        TempDir dir;
        const Repo expected = requested ? requested->repo() : Repo(Repo::nemotronStreaming2240);
        writeModelFolder(dir / "models" / expected.folderName(), false);
        StreamingNemotronAsrManager manager(std::nullopt, requested);
        platform::ml::ModelConfiguration cpu;
        cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
        manager.loadModels(dir / "models", cpu);
        EXPECT_EQ(manager.mlConfiguration(), cpu);
        manager.appendAudio(oneChunk());
        EXPECT_EQ(manager.finish(), "hello") << expected.folderName();
    }
}

// An encoder that answers zeros is a bad file: the load fetches fresh copies of the files that differ from
// the hub and loads once more, and only a second failure reaches the caller.
TEST(NemotronModelFolderTests, AnEncoderThatAnswersZerosIsFetchedAgain) {
    TempDir dir;
    quillet::test::TestHub hub;
    const quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    const quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    const Repo repo = NemotronChunkSize::ms560.repo();
    const auto serve = [&](bool zeroEncoder) {
        const std::filesystem::path source = dir / (zeroEncoder ? "zero" : "good");
        // The repository as the catalogue knows it, a fused network and a preprocessor included.
        writeModelFolder(source, true, zeroEncoder);
        quillet::test::writePassThroughModel(source / "preprocessor.mlmodelc", "y");
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
            if (!entry.is_regular_file()) continue;
            std::ostringstream bytes;
            bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
            hub.addFile(repo.remotePath(),
                        *repo.subPath() + "/" + entry.path().lexically_relative(source).generic_string(),
                        bytes.str(), {}, repo.revision());
        }
    };
    const auto hubFile = [&](const std::string& name) {
        return hub.resolvePath(repo.remotePath(), repo.revision(), *repo.subPath() + "/" + name);
    };
    const std::string encoderFile = hubFile("encoder/encoder_int8.mlmodelc/model.pt");
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;

    // A cached set (without the fused network) whose encoder answers zeros; the hub has a good one. Only
    // the encoder is replaced: the set's own networks decode.
    writeModelFolder(dir / "models" / repo.folderName(), false, true);
    serve(false);
    StreamingNemotronAsrManager manager(std::nullopt, NemotronChunkSize::ms560);
    manager.loadModels(dir / "models", cpu);
    EXPECT_EQ(hub.requestsFor(encoderFile).size(), 1u);
    EXPECT_TRUE(hub.requestsFor(hubFile("decoder_joint.mlmodelc/model.pt")).empty());
    manager.appendAudio(oneChunk());
    EXPECT_EQ(manager.finish(), "hello");

    // The hub's copy is no better: it fills the empty cache once and is not fetched again, since the files
    // that failed are the hub's own; the error of the second load is the probe's own.
    TempDir other;
    serve(true);
    hub.clearRequests();
    StreamingNemotronAsrManager second(std::nullopt, NemotronChunkSize::ms560);
    try {
        second.loadModels(other / "models", cpu);
        ADD_FAILURE() << "an encoder that answers zeros loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
        EXPECT_TRUE(error.description().starts_with("Encoder failed to instantiate: Nemotron int8"));
    }
    EXPECT_EQ(hub.requestsFor(encoderFile).size(), 1u);
}

}  // namespace
}  // namespace vocalith
