/*
 * Runs the fused flow decoder once, turning one transformer output and one noise row into a latent
 * vector.
 */
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Wraps the values as a {1, n} float32 array.
ml::MultiArray row(std::span<const float> values) {
    ml::MultiArray array({1, static_cast<int64_t>(values.size())}, ml::DataType::float32);
    std::copy(values.begin(), values.end(), array.data<float>());
    return array;
}

}  // namespace

std::vector<float> PocketTtsSynthesizer::flowDecodeWithNoise(const ml::MultiArray& transformerOut, std::span<const float> noise,
                                                             const ml::Model& model) {
    // Read through element access, so a half-precision or strided transformer output is converted, and a short one refused.
    const auto hidden = readFloats(transformerOut, PocketTtsConstants::transformerDim, "flowlm_step transformer output");
    const auto output = model.prediction(ml::FeatureProvider{{"transformer_out", row(hidden)}, {"latent_init", row(noise)}});
    const auto names = output.featureNames();
    // latent_final is preferred; otherwise the first name the set yields is used, and a model with
    // no outputs gives an empty name, left to the null check below.
    const std::string name = names.contains("latent_final") ? "latent_final" : (names.empty() ? "" : *names.begin());
    const ml::MultiArray latent = output.multiArray(name);
    if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
    // Outputs longer than latentDim are cut; shorter ones throw.
    return readFloats(latent, PocketTtsConstants::latentDim, "flow decoder latent_final output");
}

}  // namespace vocalith
