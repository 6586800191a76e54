/*
 * Locates the unified model set, downloads it when needed, loads it, and runs the encoder on one
 * window. loadThroughHub resolves the model folder and hands it to a caller-supplied loader
 * through ModelHub. load fills an UnifiedModels in place, in order: encoder, decoder, joint,
 * tokenizer. encodeWindow feeds UnifiedMelExtractor::features into the encoder and checks its
 * output.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderFeatureProvider.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

ml::ModelConfiguration UnifiedModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

void UnifiedModels::loadThroughHub(const std::optional<std::filesystem::path>& directory,
                                   const std::string& encoderFile, const std::optional<std::string>& variant,
                                   const DownloadProgressHandler& progressHandler,
                                   const std::function<void(const std::filesystem::path&)>& load) {
    // With no directory, the default models directory is the root, and the repo's folder sits
    // under it.
    const std::filesystem::path root =
        directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::filesystem::path folder = root / Repo::parakeetUnified.folderName();
    // All four files are required: the encoder file for the chosen precision plus the decoder,
    // joint and vocabulary.
    const ModelNames::NameSet required{encoderFile, std::string(ModelNames::ParakeetUnified::decoderFile),
                                       std::string(ModelNames::ParakeetUnified::jointDecisionFile),
                                       std::string(ModelNames::ParakeetUnified::vocab)};
    // ModelHub is given the root and the required names; the loader it calls receives the repo
    // folder beneath that root.
    ModelHub::loadWithRecovery(Repo::parakeetUnified, root, required, variant, DownloadConfig::defaults(),
                               progressHandler, [&] { load(folder); });
}

ml::ModelConfiguration UnifiedModels::encoderConfiguration(UnifiedEncoderPrecision precision,
                                                           const ml::ModelConfiguration& configuration) {
    // An int8 encoder asked to run on all compute units moves to CPU and Neural Engine on a fresh
    // configuration, so any other settings in the given one are dropped. fp16, or any other unit
    // choice, passes through unchanged.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == ml::ComputeUnits::all) {
        ml::ModelConfiguration fallback;
        fallback.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
        return fallback;
    }
    return configuration;
}

void UnifiedModels::load(const std::filesystem::path& folder, const std::string& encoderFile,
                         UnifiedEncoderPrecision precision, const ml::ModelConfiguration& configuration,
                         const AppLogger& logger, UnifiedModels& into) {
    ml::ModelConfiguration small;
    // Decoder and joint are loaded on the CPU only, whatever configuration is given; only the
    // encoder uses it.
    small.computeUnits = ml::ComputeUnits::cpuOnly;
    try {
        // If this load throws, into.encoder is not assigned and nothing after it is loaded.
        into.encoder = ml::Model::load(folder / encoderFile, encoderConfiguration(precision, configuration));
    } catch (...) {
        // Only int8 failures get the extra hint; every failure is rethrown unchanged.
        if (precision == UnifiedEncoderPrecision::int8) {
            logger.error(
                "int8 unified encoder failed to load. The model runtime may be unable to run an int8 encoder "
                "even from an intact download — retry with encoderPrecision: .fp16. Underlying error: " +
                describeError(std::current_exception()));
        }
        throw;
    }
    // Each assignment replaces the old model as soon as it succeeds, so a later throw leaves
    // `into` holding a mix of new and earlier models.
    into.decoder = ml::Model::load(folder / ModelNames::ParakeetUnified::decoderFile, small);
    into.jointDecision = ml::Model::load(folder / ModelNames::ParakeetUnified::jointDecisionFile, small);
    into.tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
}

UnifiedModels::EncodedWindow UnifiedModels::encodeWindow(const ml::Model& encoder,
                                                         const UnifiedMelExtractor& melExtractor,
                                                         std::span<const float> window, int64_t validCount) {
    // The mel array and its valid frame count both come from the extractor, so the encoder sees
    // the same valid length that the normalisation used.
    const auto [mel, melLength] = melExtractor.features(window, validCount);
    const ml::FeatureProvider output =
        encoder.prediction(UnifiedEncoderFeatureProvider{mel, melLength}.provider());
    const ml::MultiArray encoded = output.multiArray("encoder");
    const ml::MultiArray length = output.multiArray("encoder_length");
    if (!encoded || !length) throw ASRError::processingFailed("Unified encoder failed to produce output");
    // The output must be rank 3 with a non-empty first dimension and at least one length value;
    // frames are read from dimension 2.
    if (encoded.shape().size() != 3 || encoded.shape()[0] < 1 || length.count() < 1) {
        throw ASRError::processingFailed("Unified encoder output has shape " +
                                         ml::describeShape(encoded.shape()) +
                                         ", expected [1, hidden, frames]");
    }
    // The length is read as a double, so a NaN or infinity is rejected before conversion to an
    // integer.
    const double reported = length.value(int64_t{0});
    if (!std::isfinite(reported))
        throw ASRError::processingFailed("Unified encoder gave a non-finite length");
    const int64_t frames = encoded.shape()[2];
    // Clamped into the output's frame count: a reported 200 with 188 frames gives 188, and a
    // negative one gives 0.
    const auto valid = static_cast<int64_t>(std::clamp(reported, 0.0, static_cast<double>(frames)));
    return {encoded, valid};
}

}  // namespace vocalith
