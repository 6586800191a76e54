#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The unified model set as both recognisers load it: an encoder (streaming or offline), the prediction
// network, the single-step joint and the token vocabulary.
struct UnifiedModels {
    std::shared_ptr<const platform::ml::Model> encoder;
    std::shared_ptr<const platform::ml::Model> decoder;
    std::shared_ptr<const platform::ml::Model> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;

    // CPU and Neural Engine with low-precision GPU accumulation allowed: the recognisers' default.
    static platform::ml::ModelConfiguration defaultConfiguration();

    // The unified repository in `directory` (else the default models folder): fetches what is missing of the
    // encoder file and the shared files, then runs `load` on the repository folder, with the hub's recovery.
    static void loadThroughHub(const std::optional<std::filesystem::path>& directory,
                               const std::string& encoderFile, const std::optional<std::string>& variant,
                               const DownloadProgressHandler& progressHandler,
                               const std::function<void(const std::filesystem::path&)>& load);

    // The int8 encoder cannot use every compute unit, so "all" becomes CPU and Neural Engine for it.
    static platform::ml::ModelConfiguration encoderConfiguration(
        UnifiedEncoderPrecision precision, const platform::ml::ModelConfiguration& configuration);

    // Loads the encoder, the decoder, the joint and the vocabulary of `folder` in that order, storing each
    // in `into` as soon as it is loaded; the first error passes on (after logging a hint for an int8
    // encoder).
    static void load(const std::filesystem::path& folder, const std::string& encoderFile,
                     UnifiedEncoderPrecision precision, const platform::ml::ModelConfiguration& configuration,
                     const AppLogger& logger, UnifiedModels& into);

    struct EncodedWindow {
        platform::ml::MultiArray encoded;  // float [1, hidden, frames]
        int64_t validFrames = 0;           // at most the output's frame count
    };
    // Features of a zero-padded window whose first `validCount` samples are audio, through the encoder.
    // Throws ASRError::processingFailed when the encoder's outputs are missing or malformed.
    static EncodedWindow encodeWindow(const platform::ml::Model& encoder,
                                      const UnifiedMelExtractor& melExtractor, std::span<const float> window,
                                      int64_t validCount);
};

}  // namespace vocalith
