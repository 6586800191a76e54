/*
 * Declares, per model family, the names of compiled model bundles (`.mlmodelc` folders), their
 * bare model names and companion files, each family in its own nested namespace. Constants are
 * `inline constexpr std::string_view`, so every translation unit shares one definition and no
 * string is built at start-up; a caller needing a `std::string` must convert. The declared
 * functions return owning strings or `NameSet`s, some of them chosen by a precision, variant,
 * chunk, capacity or length argument. Sortformer and LSEEND add small enumerations on
 * `RawValueEnumeration` whose values select sub-folders and bundle names.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vocalith/ASR/Canary/CanaryPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoChunk.hpp"
#include "Vocalith/Enhancement/Serenvo/SerenvoVariant.hpp"
#include "Vocalith/ParakeetEncoderPrecision.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPrecision.hpp"

namespace vocalith {

// Only declared here, which is enough for the Sortformer declarations that take or return it; any
// file that calls those functions needs the full definition.
struct SortformerConfig;

// The one table of model file names: every family's models and companion files, and the set a download of
// each repository must bring. Names are relative to the repository folder; nothing here touches the disk.
namespace ModelNames {

using NameSet = std::unordered_set<std::string>;

// The set of files a repository needs; `variant` is whatever the family's loader passes through.
NameSet getRequiredModelNames(const Repo& repo, const std::optional<std::string>& variant);

namespace ASR {
// Bare names without the `.mlmodelc` suffix are kept as separate constants from the bundle names
// below, so editing one spelling leaves the other unchanged.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// Three encoder bundles share the `Encoder` prefix but are distinct folders in the repository.
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// A second joint bundle beside `jointFile`, told apart only by the `v3` suffix.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// The ASR vocabulary has a family prefix, unlike the plain `vocab.json` used by most other
// namespaces here.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// Returned as a const reference, so callers cannot edit the set and must copy it to add names.
const NameSet& requiredModels();
const NameSet& requiredModelsFused();
// Returned by value, unlike the two sets above, because its contents are a function of
// `precision`.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// Unlike the fixed `vocabularyFile`, this name is computed from the `Repo` argument and returned
// as an owning string.
std::string vocabulary(const Repo& repo);
}  // namespace ASR

namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
// The decoder and joint carry a `v2` suffix here, and the joint is spelled `Jointerv2`, so these
// are not interchangeable with the ASR namespace's constants of the same name.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
// Plain `vocab.json`, not the prefixed `parakeet_vocab.json` of the ASR namespace.
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
// This family uses a `Path` suffix instead of `File`; the values are still names relative to the
// repository folder, not full paths.
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace ParakeetEOU {
// All names in this family are lower-case with underscores; on a case-sensitive volume
// `Decoder.mlmodelc` from the ASR namespace would not match `decoder.mlmodelc`.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The only name in this namespace with a folder part: the int8 encoder sits under `encoder/`, so a
// joined path has two levels below the repository.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// A single combined decoder-and-joint bundle, named alongside the separate decoder and joint
// bundles.
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// Uncompiled `.mlpackage` forms of the same four models; Core ML must compile a package to a
// `.mlmodelc` before it can be loaded.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// The streaming encoders differ from the offline ones by the `_streaming_` part and fixed numeric
// suffix; int8 and fp16 differ only by the trailing `_int8`.
inline constexpr std::string_view streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// The set depends on the optional variant string; `std::nullopt` is a valid argument.
NameSet requiredModels(const std::optional<std::string>& variant);
// Builds an owning string from a precision and a context suffix, whereas the four encoder
// constants above name fixed bundles.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
}  // namespace ParakeetUnified

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view encoder = "Encoder";
// Encoder and decoder each have a plain, int4 and int8 bare name; unlike preprocessor and
// projection, none of the six has a `File` constant in this namespace.
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The set depends on `precision`, passed by const reference and returned by value.
NameSet requiredModels(const CanaryPrecision& precision);
}  // namespace Canary

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
// The `_v2` decoder is a separate bundle from the one above; both have compiled-file constants
// below.
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
// A second fixed set beside `requiredModels`, also returned as a const reference.
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
// Int8 forms exist for the encoder and decoder only; the preprocessor and CIF alphas model have
// one form each.
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Takes no precision, so the returned set is the same on every call.
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
// The encoder's bare name is the model name itself, with `_int8` and `_fp32` suffixes for the
// other two precisions.
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Calling `requiredModels()` with no argument always selects this overload, since the other has no
// default argument.
const NameSet& requiredModels();
// Passing `std::nullopt` selects this overload, not the no-argument one; the result is a fresh set
// by value.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

namespace Diarizer {
// Two bundles, one for segmentation and one for speaker embedding, named after their models rather
// than their role.
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// Each `Path` constant holds the same string as its `File` twin; changing one without the other
// would make the two spellings name different bundles.
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
// A JSON parameter file, not a bundle, so it has no `Path` twin and no bare name.
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {

// Weight format of a Sortformer bundle; each lives in its own sub-folder of the repository.
class ModelPrecision : public RawValueEnumeration<ModelPrecision> {
public:
    // Two kinds only; `rawValue` and `subdirectory` test for `fp16` and treat every other kind as
    // `palettized`.
    enum class Kind { fp16, palettized };

    using RawValueEnumeration::RawValueEnumeration;

    // Declared `const` inside the class and defined `inline constexpr` after it, because a static
    // member of the class's own type can only be initialised once the class is complete.
    static const ModelPrecision fp16, palettized;

    // A function-local static array, so the returned reference stays valid for the program's life;
    // order is fp16 then palettized.
    static const std::array<ModelPrecision, 2>& allCases() {
        static constexpr std::array<ModelPrecision, 2> cases{Kind::fp16, Kind::palettized};
        return cases;
    }

    // A third `Kind` added without updating this line would map to "palettized".
    std::string rawValue() const { return kind() == Kind::fp16 ? "fp16" : "palettized"; }
    // Both sub-folders sit under `v3/`; for example fp16 gives "v3/fp16", the same string as
    // `modelsSubdirectory` below.
    std::string subdirectory() const { return kind() == Kind::fp16 ? "v3/fp16" : "v3/palettized"; }
};

// The out-of-class definitions that give the in-class declarations their values, built from `Kind`
// by the inherited constructor.
inline constexpr ModelPrecision ModelPrecision::fp16{Kind::fp16};
inline constexpr ModelPrecision ModelPrecision::palettized{Kind::palettized};

// A trained Sortformer build; each expects its own streaming geometry.
class Variant : public RawValueEnumeration<Variant> {
public:
    // Seven builds; `allCases` below lists them in this declaration order.
    enum class Kind { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };

    using RawValueEnumeration::RawValueEnumeration;

    // Declared here and defined `inline constexpr` after the class, for the same reason as
    // ModelPrecision's statics.
    static const Variant fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1;

    // Built once as a function-local constexpr array; its size of 7 must equal the number of
    // `Kind` values.
    static const std::array<Variant, 7>& allCases() {
        static constexpr std::array<Variant, 7> cases{Kind::fastV2,        Kind::fastV2_1,        Kind::balancedV2,
                                                      Kind::balancedV2_1,  Kind::highContextV2,   Kind::highContextV2_1,
                                                      Kind::efficientV2_1};
        return cases;
    }

    // Base name of the model bundle.
    std::string name() const;
    // "<precision sub-folder>/<name>.mlmodelc"
    std::string fileName(ModelPrecision precision) const;
    // The no-argument form uses the fp16 precision, so its result has the form
    // "v3/fp16/<name>.mlmodelc".
    std::string fileName() const { return fileName(ModelPrecision::fp16); }
    // The streaming configuration this build was exported for.
    SortformerConfig defaultConfiguration() const;
    // Whether a configuration's window, FIFO and speaker cache fit this build.
    bool isCompatible(const SortformerConfig& config) const;
};

inline constexpr Variant Variant::fastV2{Kind::fastV2};
inline constexpr Variant Variant::fastV2_1{Kind::fastV2_1};
inline constexpr Variant Variant::balancedV2{Kind::balancedV2};
inline constexpr Variant Variant::balancedV2_1{Kind::balancedV2_1};
inline constexpr Variant Variant::highContextV2{Kind::highContextV2};
inline constexpr Variant Variant::highContextV2_1{Kind::highContextV2_1};
inline constexpr Variant Variant::efficientV2_1{Kind::efficientV2_1};

// A separate literal holding the same text as `ModelPrecision::fp16.subdirectory()`; the two are
// not linked, so editing one leaves the other as it is.
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
// A constexpr copy of the static `fastV2_1`, usable in constant expressions because that static is
// defined `inline constexpr` above.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
// A fixed literal, not computed from `defaultVariant` or `modelsSubdirectory`, so editing either
// leaves this string as it is.
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
// A bare name with no sub-folder or suffix; the precision-specific bundle comes from
// `offlineBundle`.
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
const NameSet& requiredModels();
std::string bundle(Variant variant);
// The one-argument overload takes no precision; this one takes an explicit precision.
std::string bundle(Variant variant, ModelPrecision precision);
// The result is optional, so callers must handle the empty case instead of assuming every
// configuration maps to a bundle.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);

}  // namespace Sortformer

namespace LSEEND {

// Analysis step lengths for LSEEND bundles, each a multiple of 100 ms.
class StepSize : public RawValueEnumeration<StepSize> {
public:
    // Values start at 1 and count 100 ms steps, so `rawValue` of `step300ms` is 3 and of
    // `step500ms` is 5.
    enum class Kind { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
    using RawValueEnumeration::RawValueEnumeration;
    // Casts the enumerator straight to `int`, so the result is the number written in `Kind` above.
    constexpr int rawValue() const { return static_cast<int>(kind()); }
    std::string description() const;
    // Returns an optional, so an integer that matches no step can give no value.
    static std::optional<StepSize> fromRawValue(int rawValue);
    // Returned by value as a vector, unlike Sortformer's `allCases`, which returns a reference to
    // a fixed array.
    static std::vector<StepSize> allCases();
};

class Variant : public RawValueEnumeration<Variant> {
public:
    // Four variants; none has a named static constant, so callers construct them from `Kind`.
    enum class Kind { ami, callhome, dihard2, dihard3 };
    using RawValueEnumeration::RawValueEnumeration;
    // Returns a view; `description` copies it into an owning string.
    std::string_view name() const;
    std::string description() const { return std::string(name()); }
    // The repository is a property of each variant, not of the LSEEND namespace.
    Repo repo() const;
    // Overloads `name()` with a step, so the step-specific name is a separate call from the plain
    // variant name.
    std::string name(StepSize step) const;
    std::string fileName(StepSize step) const;
    static std::vector<Variant> allCases();
};

// Built directly from a `Kind`, since this Variant declares no static instances; `defaultStep` is
// formed the same way.
inline constexpr Variant defaultVariant = Variant::Kind::dihard3;
inline constexpr StepSize defaultStep = StepSize::Kind::step100ms;
// A list of names rather than one string, unlike Sortformer's single `defaultBundle`.
const std::vector<std::string>& defaultBundle();
const NameSet& requiredModels();
// Returned by value, so each call builds its own vector for the given variant and step.
std::vector<std::string> bundle(Variant variant, StepSize step);

}  // namespace LSEEND

namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
// The name starts with a dot, so the file is hidden from ordinary directory listings on the
// platform.
inline constexpr std::string_view weightsVersionFile = ".vocalith-nemotron3-weights";
// Named `requiredAssets` rather than `requiredModels`; the constants in this namespace are `.bin`
// files and plain strings, not bundles.
const NameSet& requiredAssets();
}  // namespace Nemotron3

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
// Bare name and bundle differ only by `.mlmodelc`; both embed the full release tag, so changing
// the model means editing both.
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
// A two-stage pair: a preprocessor bundle and a scorer bundle, each with a bare name and a file
// name.
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace CampPlus {
// Same two-stage shape as FsmnVad: a preprocessor and one model bundle.
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace Serenvo {
// A fixed set of every Serenvo model, separate from the per-variant `requiredModels` below.
const NameSet& allModels();
std::string modelFile(const SerenvoVariant& variant, const SerenvoChunk& chunk);
// Takes the same variant and chunk pair as `modelFile` but returns a key string rather than a file
// name.
std::string variantKey(const SerenvoVariant& variant, const SerenvoChunk& chunk);
// Chooses by an optional string, not by the `SerenvoVariant` and `SerenvoChunk` types the two
// functions above take.
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace Serenvo

namespace ToviS1Forms {
// Bare name and bundle differ only by the `.mlmodelc` suffix.
inline constexpr std::string_view model = "tovi_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "tovi_s1_forms_fp16_options32.mlmodelc";
const NameSet& requiredModels();
}  // namespace ToviS1Forms

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
// The bare vocabulary name has no `.json`; `vocabularyFile` is the file on disk.
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
// Encoder and decoder only; this namespace names no vocabulary file.
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace KokoroAne {
// These constants already carry `.mlmodelc`; the namespace has no separate bare names.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The default voice sits at the repository root, while the Chinese and Japanese defaults below sit
// under `voices/`.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
// A bundle inside a `g2pw/` sub-folder, named with the `Zh` suffix like the Chinese default voice.
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// A fixed set returned by const reference; the three `requiredModels` functions below return fresh
// sets by value on each call.
const NameSet& requiredCoreMLModels();
NameSet requiredModels();
NameSet requiredModelsZh();
NameSet requiredModelsJa();
}  // namespace KokoroAne

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
// The fused sampler is one bundle combining several steps; its length-specific forms follow below.
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
// Fixed-length forms of the BERT bundle for 64, 128 and 256; the plain `bertFile` carries no
// length suffix.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
// Fixed-length forms of the fused sampler for the same three lengths as the BERT bundles.
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
const NameSet& requiredModels();
// A fixed set returned by const reference beside `requiredModels`.
const NameSet& allModels();
// Takes a signed 64-bit length `t`; the per-length bundles declared above exist for 64, 128 and
// 256 only.
NameSet bucketModels(int64_t t);
}  // namespace StyleTTS2

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
// `flowlmStep` has no `File` constant; its bundle name comes from `flowlmStepFile` below.
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
// The bare encoder name already carries the `v2` suffix, and `mimiEncoderV3` is a distinct bundle.
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
// A folder name, not a file; the two `.bin` names after it are plain names with no folder part.
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";
namespace StateFunction {
// Plain strings with no file extension, kept in their own nested namespace apart from the bundle
// names.
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
// Without a precision: the fp16 step model.
std::string flowlmStepFile();
// Chooses the step bundle's name by precision and returns an owning string.
std::string flowlmStepFile(PocketTtsPrecision precision);
// The set depends on precision alone; the next overload also takes a model placement.
NameSet requiredModels(PocketTtsPrecision precision);
NameSet requiredModels(PocketTtsPrecision precision, const PocketTtsModelPlacement& placement);
// The no-argument form returns a fixed set by const reference, unlike the two precision forms.
const NameSet& requiredModels();
}  // namespace PocketTTS

namespace Chatterbox {
// Bundle names include fixed shape numbers; changing the exported shapes means changing these
// strings.
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
// Tables, voice and tokenizer files live in sub-folders `tables/` and `tokenizer/` of the
// repository.
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const NameSet& requiredModels();
// A vector, not a `NameSet`, so it keeps an order and may hold repeated names, which a `NameSet`
// would drop.
const std::vector<std::string>& auxFiles();
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
// Same string as `Chatterbox::vocoderFile`; the two are separate constants, each naming a file in
// its own repository.
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
// Larger counterparts of the flow and vocoder bundles; the default pair above keeps the smaller
// numbers.
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
const NameSet& requiredModels();
// Chooses the set by output capacity and returns a fresh set by value.
NameSet requiredModels(const ChatterboxNanoOutputCapacity& capacity);
const std::vector<std::string>& auxFiles();
}  // namespace ChatterboxNano

namespace NeuTts {
// LM prefill and decode bundles plus a codec decoder; the tokenizer is a single JSON at the
// repository root.
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
const NameSet& requiredModels();
}  // namespace NeuTts

namespace LuxTts {
// The two variant strings passed to `textEncoderFile` and `fmDecoderFile` below.
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
// Two vocoder bundles under `vocoder/`, with different numbers in their names.
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// Read from the environment on every call.
std::optional<std::string> variantOverride();
// A function, not a constant, returning an owning string.
std::string defaultVariant();
// Takes a variant as a view, such as `gpuVariant` or `aneVariant`, and returns an owning name.
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
// Chooses by an optional variant string and returns a fresh set by value.
NameSet requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
// A sub-folder name, not a file.
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// Ascending, and fixed at compile time; a caller choosing a bucket from it gets 128, 256 or 512.
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
const NameSet& requiredModels();
// Calling `requiredFiles()` with no argument always selects this overload, since the other has no
// default argument.
const NameSet& requiredFiles();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// With neither a suffix nor a bucket these name the plain "VectorEstimator" model.
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int64_t> bucket = std::nullopt);
// Default arguments appear on the declaration, so every caller gets `std::nullopt` for an omitted
// suffix or bucket.
std::string vectorEstimatorFile(const std::optional<std::string>& precisionSuffix = std::nullopt,
                                std::optional<int64_t> bucket = std::nullopt);
// Passing `std::nullopt` selects this overload rather than the no-argument one; the result is a
// fresh set by value.
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace Tamsel {
// Two bundles and a vocabulary; all three names sit at the repository root.
inline constexpr std::string_view textFile = "TamselText.mlmodelc";
inline constexpr std::string_view acousticFile = "TamselAcoustic.mlmodelc";
inline constexpr std::string_view vocabFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace Tamsel

namespace Mirova {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// Chooses the synthesizer's bundle name from a frame count and returns an owning string;
// `encoderFile` is fixed.
std::string synthesizerFile(int64_t frames);
const NameSet& requiredModels();
}  // namespace Mirova

}  // namespace ModelNames
}  // namespace vocalith
