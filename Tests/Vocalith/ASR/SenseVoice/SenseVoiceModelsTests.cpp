/*
 * Tests SenseVoiceModels against a folder built under a temporary XDG_DATA_HOME, with offline mode
 * on so nothing may be fetched. It checks which precisions count as present, that download returns
 * the complete folder as it is, and the error for an absent encoder. It also checks the compute
 * units each model loads with, and the bucket and raw-value tables.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceConfig.hpp"
#include "Vocalith/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// A one-input model that returns its input as `y`; its content does not matter, only that the
// bundle loads.
void writeBundle(const fs::path& folder) {
    ml::ModelDescription description;
    description.inputs = {{"x", ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"y", ml::DataType::float32, {1}, {}, {}}};
    ml::BundleBuilder::write(folder, "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                                     "    return {\"y\": inputs[\"x\"]}\n",
                             description);
}

TEST(SenseVoiceModelsTest, LoadsThePrecisionsEncoderWithItsComputeUnits) {
    HFClient::setOfflineMode(true);  // nothing here may reach the network
    quillet::test::TempDir temp;
    // The default models folder resolves under this data home, which is why download can return
    // `folder` itself.
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const fs::path folder = temp / "Vocalith" / "Models" / "sensevoice-small";
    writeBundle(folder / "SenseVoicePreprocessor.mlmodelc");
    writeBundle(folder / "SenseVoiceSmall_int8.mlmodelc");
    // The fp32 encoder is a package rather than a compiled folder, and load still finds it.
    writeBundle(folder / "SenseVoiceSmall_fp32.mlpackage");
    std::ofstream(folder / "vocab.json") << R"({"0": "<blank>", "5": "▁a"})";

    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
    // No fp16 encoder was written, so fp16 is reported missing and its load fails.
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), folder) << "complete: no download";
    try {
        SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp16);
        ADD_FAILURE();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall");
    }
    const auto int8 = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(int8.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(int8.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(int8.vocabulary.size(), 2u);
    const auto fp32 = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(fp32.encoder->configuration().computeUnits, ml::ComputeUnits::all);
    HFClient::setOfflineMode(false);
}

TEST(SenseVoiceModelsTest, BucketsAndRawValues) {
    for (const auto& [frames, bucket] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 128}, {128, 128}, {513, 1024}, {1025, 1800}, {1800, 1800}, {4000, 1800}}) {
        EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
    }
    EXPECT_EQ(SenseVoiceEncoderPrecision::fromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_FALSE(SenseVoiceEncoderPrecision::fromRawValue("int4"));
}

}  // namespace
}  // namespace vocalith
