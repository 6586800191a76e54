/*
 * Gives, for each model repository, the set of file and folder names its download must contain. It
 * also builds bundle names from precision, variant, step size, chunk or bucket. Fixed sets are
 * function-local statics built once; sets that depend on an argument are rebuilt on each call.
 * getRequiredModelNames dispatches on the repository kind and an optional variant string whose
 * meaning is per repository: a precision, a bundle file name, a lookup key or a bucket name.
 * Sortformer variants also carry the chunk geometry used both to fill a default configuration and
 * to check a configuration against a build.
 */
#include "Vocalith/ModelNames.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/TTS/Mirova/MirovaConstants.hpp"

namespace vocalith::ModelNames {

namespace {

std::string str(std::string_view text) { return std::string(text); }

// Wraps one name in a NameSet, for the branches that answer with a single bundle.
NameSet single(std::string name) { return NameSet{std::move(name)}; }

}  // namespace

// Stored sets are function-local statics: built once, thread-safely, on first use.

const NameSet& ASR::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(encoderFile), str(decoderFile), str(jointFile)};
    return set;
}

const NameSet& ASR::requiredModelsFused() {
    static const NameSet set{str(preprocessorFile), str(decoderFile), str(jointFile)};
    return set;
}

// Built on each call because the encoder name depends on the precision. The joint is always the V3
// joint.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return {str(preprocessorFile), precision.encoderFileName(), str(decoderFile), str(jointV3File)};
}

// The repository argument is unused; every repository gets the same vocabulary file.
std::string ASR::vocabulary(const Repo&) { return str(vocabularyFile); }

const NameSet& TDTJa::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(encoderFile), str(decoderFile), str(jointFile)};
    return set;
}

const NameSet& CTC::requiredModels() {
    static const NameSet set{str(melSpectrogramPath), str(audioEncoderPath)};
    return set;
}

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet set{str(encoderFile), str(decoderFile), str(jointFile), str(vocab)};
    return set;
}

const NameSet& NemotronStreaming::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(encoderInt8File), str(decoderFile), str(jointFile),
                             str(decoderJointFile), str(tokenizer),        str(metadata)};
    return set;
}

// A variant starting with "offline" adds one offline encoder: fp16 when the variant ends in
// "fp16", int8 otherwise. Absent or other variants get no encoder file in the set.
NameSet ParakeetUnified::requiredModels(const std::optional<std::string>& variant) {
    NameSet set{str(decoderFile), str(jointDecisionFile), str(vocab), str(metadata)};
    if (variant && variant->starts_with("offline")) {
        set.insert(variant->ends_with("fp16") ? str(offlineEncoderFp16File) : str(offlineEncoderInt8File));
    }
    return set;
}

// For example, int8 with suffix "abc" gives
// "parakeet_unified_encoder_streaming_abc_int8.mlmodelc". Any other precision drops "_int8".
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return "parakeet_unified_encoder_streaming_" + str(contextSuffix) +
           (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}

std::string ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? str(offlineEncoderInt8File) : str(offlineEncoderFp16File);
}

// Starts from the int4 names, so the int4 case needs no assignment. The encoder and decoder names
// get ".mlmodelc" appended; the other three are used as stored.
NameSet Canary::requiredModels(const CanaryPrecision& precision) {
    std::string_view encoderName = encoderInt4;
    std::string_view decoderName = decoderInt4;
    switch (precision.kind()) {
        case CanaryPrecision::Kind::int4: break;
        case CanaryPrecision::Kind::fp16:
            encoderName = encoder;
            decoderName = decoder;
            break;
        case CanaryPrecision::Kind::int8:
            encoderName = encoderInt8;
            decoderName = decoderInt8;
            break;
    }
    return {str(preprocessorFile), str(projectionFile), str(encoderName) + ".mlmodelc",
            str(decoderName) + ".mlmodelc", str(vocabularyFile)};
}

const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet set{str(encoderCompiledFile), str(decoderCacheExternalV2CompiledFile), str(vocab)};
    return set;
}

const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet set{str(encoderCompiledFile), str(decoderCacheExternalCompiledFile), str(vocab)};
    return set;
}

const NameSet& ParaformerZh::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(encoderFile), str(encoderInt8File),
                             str(cifAlphasFile),    str(decoderFile), str(decoderInt8File)};
    return set;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(encoderFile)};
    return set;
}

// Only the exact strings "int8" and "fp32" change the encoder. An absent or other value keeps
// encoderFile.
NameSet SenseVoice::requiredModels(const std::optional<std::string>& precision) {
    std::string_view encoderName = encoderFile;
    if (precision == "int8") encoderName = encoderInt8File;
    if (precision == "fp32") encoderName = encoderFp32File;
    return {str(preprocessorFile), str(encoderName)};
}

const NameSet& Diarizer::requiredModels() {
    static const NameSet set{str(segmentationFile), str(embeddingFile)};
    return set;
}

const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet set{str(segmentationFile), str(fbankFile), str(embeddingFile), str(pldaRhoFile),
                             str(pldaParameters)};
    return set;
}

// Sortformer

const NameSet& Sortformer::requiredModels() {
    // Lists the fp16 build of every variant, not the other precisions.
    static const NameSet set = [] {
        NameSet names;
        for (const auto& variant : Variant::allCases()) names.insert(variant.fileName(ModelPrecision::fp16));
        return names;
    }();
    return set;
}

std::string Sortformer::bundle(Variant variant) { return variant.fileName(ModelPrecision::fp16); }

std::string Sortformer::bundle(Variant variant, ModelPrecision precision) { return variant.fileName(precision); }

// A configuration without a modelVariant names no bundle.
std::optional<std::string> Sortformer::bundle(const SortformerConfig& config) {
    if (!config.modelVariant) return std::nullopt;
    return config.modelVariant->fileName(config.precision);
}

// The offline model sits in the precision's subdirectory, like the streaming builds.
std::string Sortformer::offlineBundle(ModelPrecision precision) {
    return str(precision.subdirectory()) + "/" + str(offlineModelName) + ".mlmodelc";
}

// LS-EEND

std::string LSEEND::StepSize::description() const { return std::to_string(rawValue() * 100) + "ms"; }

// Only 1 to 5 are accepted. The value is cast straight to Kind, so Kind's underlying values must
// be 1 to 5 for this to pick the right step.
std::optional<LSEEND::StepSize> LSEEND::StepSize::fromRawValue(int rawValue) {
    if (rawValue < 1 || rawValue > 5) return std::nullopt;
    return StepSize(static_cast<Kind>(rawValue));
}

std::vector<LSEEND::StepSize> LSEEND::StepSize::allCases() {
    return {Kind::step100ms, Kind::step200ms, Kind::step300ms, Kind::step400ms, Kind::step500ms};
}

std::string_view LSEEND::Variant::name() const {
    switch (kind()) {
        case Kind::ami: return "ls_eend_ami";
        case Kind::callhome: return "ls_eend_ch";
        case Kind::dihard2: return "ls_eend_dih2";
        case Kind::dihard3: return "ls_eend_dih3";
    }
    // Reached only if kind() holds a value outside the enumerators.
    return "";
}

Repo LSEEND::Variant::repo() const {
    switch (kind()) {
        case Kind::ami: return Repo::lseendAmi;
        case Kind::callhome: return Repo::lseendCallHome;
        case Kind::dihard2: return Repo::lseendDihard2;
        case Kind::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

// For a step whose description is "100ms", dihard3 gives "ls_eend_dih3_100ms". fileName then gives
// "100ms/ls_eend_dih3_100ms.mlmodelc", the same string as defaultBundle.
std::string LSEEND::Variant::name(StepSize step) const { return str(name()) + "_" + step.description(); }

std::string LSEEND::Variant::fileName(StepSize step) const {
    return step.description() + "/" + name(step) + ".mlmodelc";
}

std::vector<LSEEND::Variant> LSEEND::Variant::allCases() {
    return {Kind::ami, Kind::callhome, Kind::dihard2, Kind::dihard3};
}

const std::vector<std::string>& LSEEND::defaultBundle() {
    static const std::vector<std::string> bundle{"100ms/ls_eend_dih3_100ms.mlmodelc"};
    return bundle;
}

const NameSet& LSEEND::requiredModels() {
    // Every variant times every step: 4 × 5 = 20 names.
    static const NameSet set = [] {
        NameSet names;
        for (const auto& variant : Variant::allCases()) {
            for (const auto& step : StepSize::allCases()) names.insert(variant.fileName(step));
        }
        return names;
    }();
    return set;
}

std::vector<std::string> LSEEND::bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }

const NameSet& Nemotron3::requiredAssets() {
    static const NameSet set{str(silenceEmbeddingFile), str(preEncodeProjectionFile)};
    return set;
}

const NameSet& VAD::requiredModels() {
    static const NameSet set{str(sileroVadFile)};
    return set;
}

const NameSet& FsmnVad::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(scorerFile)};
    return set;
}

const NameSet& CampPlus::requiredModels() {
    static const NameSet set{str(preprocessorFile), str(modelFile)};
    return set;
}

// Serenvo

namespace {

// Only v13 gets the v1.3 base; every other variant maps to the v1.2 base.
std::string_view serenvoModelBase(const SerenvoVariant& variant) {
    return variant == SerenvoVariant::v13 ? "serenvo-v1.3-4.8M" : "serenvo-v1.2-1.3M";
}

}  // namespace

// The chunk's raw value follows the base, so files differ by both variant and chunk.
std::string Serenvo::modelFile(const SerenvoVariant& variant, const SerenvoChunk& chunk) {
    return str(serenvoModelBase(variant)) + "-" + str(chunk.rawValue()) + ".mlmodelc";
}

// The key that requiredModels compares with the caller's variant string.
std::string Serenvo::variantKey(const SerenvoVariant& variant, const SerenvoChunk& chunk) {
    return str(variant.rawValue()) + "-" + str(chunk.rawValue());
}

const NameSet& Serenvo::allModels() {
    static const NameSet set = [] {
        NameSet names;
        for (const auto& variant : SerenvoVariant::allCases()) {
            for (const auto& chunk : SerenvoChunk::allCases()) names.insert(modelFile(variant, chunk));
        }
        return names;
    }();
    return set;
}

// Searches every variant–chunk pair for a matching key. An absent or unmatched key asks for all
// models.
NameSet Serenvo::requiredModels(const std::optional<std::string>& variant) {
    if (variant) {
        for (const auto& v : SerenvoVariant::allCases()) {
            for (const auto& chunk : SerenvoChunk::allCases()) {
                if (variantKey(v, chunk) == *variant) return single(modelFile(v, chunk));
            }
        }
    }
    return allModels();
}

const NameSet& ToviS1Forms::requiredModels() {
    static const NameSet set{str(modelFile)};
    return set;
}

const NameSet& G2P::requiredModels() {
    static const NameSet set{str(encoderFile), str(decoderFile), str(vocabularyFile)};
    return set;
}

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet set{str(encoderFile), str(decoderFile)};
    return set;
}

// Kokoro

const NameSet& KokoroAne::requiredCoreMLModels() {
    static const NameSet set{str(albert), str(postAlbert), str(alignment), str(prosody),
                             str(noise),  str(vocoder),    str(tail)};
    return set;
}

NameSet KokoroAne::requiredModels() {
    NameSet set = requiredCoreMLModels();
    // Inserted into a copy, so the stored Core ML set stays unchanged.
    set.insert({str(vocab), str(defaultVoiceFile)});
    return set;
}

NameSet KokoroAne::requiredModelsZh() {
    NameSet set = requiredCoreMLModels();
    set.insert({str(vocab), str(defaultVoiceFileZh), str(g2pwModelZh)});
    return set;
}

NameSet KokoroAne::requiredModelsJa() {
    NameSet set = requiredCoreMLModels();
    set.insert({str(vocab), str(defaultVoiceFileJa)});
    return set;
}

// StyleTTS2

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet set{str(textEncoderFile),       str(bertFile),          str(refEncoderFile),
                             str(fusedDiffusionSamplerFile), str(durationPredictorFile), str(fusedF0nHarSourceFile),
                             str(decoderPreFile),        str(decoderUpsampleFile)};
    return set;
}

const NameSet& StyleTTS2::allModels() {
    static const NameSet set = [] {
        NameSet names = requiredModels();
        // merge moves the nodes out of each temporary bucket set. Names already present are left
        // in place.
        for (int t : {64, 128, 256}) names.merge(bucketModels(t));
        return names;
    }();
    return set;
}

// Only 64, 128 and 256 have bucket files; any other length gives an empty set.
NameSet StyleTTS2::bucketModels(int64_t t) {
    switch (t) {
        case 64: return {str(bertT64File), str(fusedDiffusionSamplerT64File)};
        case 128: return {str(bertT128File), str(fusedDiffusionSamplerT128File)};
        case 256: return {str(bertT256File), str(fusedDiffusionSamplerT256File)};
        default: return {};
    }
}

// PocketTts

std::string PocketTTS::flowlmStepFile() { return "flowlm_step.mlmodelc"; }

// Only int8 uses the V2 step file; every other precision uses "flowlm_step.mlmodelc".
std::string PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? str(flowlmStepV2File) : flowlmStepFile();
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision) {
    // GPU placement is the default when none is given.
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}

NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, const PocketTtsModelPlacement& placement) {
    switch (placement.kind()) {
        case PocketTtsModelPlacement::Kind::gpu:
            return {str(condPrefillFile), flowlmStepFile(precision), str(flowDecoderFusedFile), str(mimiDecoderFile),
                    str(constantsBinDir)};
        case PocketTtsModelPlacement::Kind::ane:
            return {str(condPrefillAneFile), str(flowlmStepAneFile), str(flowDecoderFusedFile), str(mimiDecoderFile),
                    str(constantsBinDir)};
        // The stateful ANE placement needs only one model plus the decoder and constants.
        case PocketTtsModelPlacement::Kind::aneState:
            return {str(pocketStateFile), str(mimiDecoderFile), str(constantsBinDir)};
    }
    return {};
}

const NameSet& PocketTTS::requiredModels() {
    // The stored set is the fp16 GPU list.
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}

// Chatterbox

const NameSet& Chatterbox::requiredModels() {
    static const NameSet set{str(prefillFile), str(decodeFile), str(flowFile), str(vocoderFile)};
    return set;
}

const std::vector<std::string>& Chatterbox::auxFiles() {
    static const std::vector<std::string> files{str(tablesFile), str(defaultVoiceFile), str(tokenizerFile)};
    return files;
}

const NameSet& ChatterboxNano::requiredModels() {
    static const NameSet set{str(prefillFile), str(decodeFile), str(flowFile), str(vocoderFile)};
    return set;
}

NameSet ChatterboxNano::requiredModels(const ChatterboxNanoOutputCapacity& capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return {str(prefillFile), str(decodeFile), str(flowFileExtended), str(vocoderFileExtended)};
    }
    return requiredModels();
}

const std::vector<std::string>& ChatterboxNano::auxFiles() {
    static const std::vector<std::string> files{str(tablesFile), str(defaultVoiceFile), str(vocabFile),
                                                str(mergesFile), str(addedTokensFile)};
    return files;
}

const NameSet& NeuTts::requiredModels() {
    static const NameSet set{str(prefillFile), str(decodeFile), str(codecFile)};
    return set;
}

// LuxTts

std::optional<std::string> LuxTts::variantOverride() {
    // The environment variable is trimmed of whitespace and lowercased, then accepted only when it
    // equals the GPU or ANE variant name. Anything else is ignored, as if the variable were unset.
    const char* raw = std::getenv("VOCALITH_LUXTTS_VARIANT");
    if (!raw) return std::nullopt;
    std::string value(raw);
    const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    value.erase(value.begin(), std::find_if_not(value.begin(), value.end(), isSpace));
    value.erase(std::find_if_not(value.rbegin(), value.rend(), isSpace).base(), value.end());
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    if (value == gpuVariant || value == aneVariant) return value;
    return std::nullopt;
}

std::string LuxTts::defaultVariant() { return variantOverride().value_or(str(gpuVariant)); }

std::string LuxTts::textEncoderFile(std::string_view variant) { return str(variant) + "/TextEncoder.mlmodelc"; }

std::string LuxTts::fmDecoderFile(std::string_view variant) { return str(variant) + "/FmDecoder.mlmodelc"; }

NameSet LuxTts::requiredFiles(const std::optional<std::string>& variant) {
    // A given variant is used as written, without the check variantOverride applies.
    const std::string v = variant ? *variant : defaultVariant();
    return {textEncoderFile(v),      fmDecoderFile(v),  str(vocoder282File),
            str(vocoder555File),     str(tokensFile),   str(configFile)};
}

// Supertonic3

const NameSet& Supertonic3::requiredModels() {
    static const NameSet set{str(textEncoderFile), str(durationPredictorFile), vectorEstimatorFile(), str(vocoderFile)};
    return set;
}

const NameSet& Supertonic3::requiredFiles() {
    static const NameSet set = [] {
        NameSet names = requiredModels();
        names.insert({str(configFile), str(unicodeIndexerFile)});
        return names;
    }();
    return set;
}

const NameSet& Supertonic3::sharedModelFiles() {
    static const NameSet set{str(textEncoderFile), str(durationPredictorFile), str(vocoderFile)};
    return set;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet set{str(configFile), str(unicodeIndexerFile)};
    return set;
}

// The bucket comes before the suffix. For example, suffix "q" with bucket 256 gives
// vectorEstimator + "_L256_q".
std::string Supertonic3::vectorEstimatorName(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int64_t> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += "_" + *precisionSuffix;
    return name;
}

std::string Supertonic3::vectorEstimatorFile(const std::optional<std::string>& precisionSuffix,
                                             std::optional<int64_t> bucket) {
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    // Only the plain estimator sits at the top level; any suffix or bucket puts the file under
    // variantsSubdir.
    if (!precisionSuffix && !bucket) return file;
    return str(variantsSubdir) + "/" + file;
}

NameSet Supertonic3::requiredFiles(const std::optional<std::string>& veVariant) {
    NameSet names = sharedModelFiles();
    names.insert(companionFiles().begin(), companionFiles().end());
    // "dyn-xyz" adds one estimator with suffix "xyz" and no bucket. "ane-xyz" adds one per entry
    // of aneBuckets. Anything else adds the plain estimator. substr(4) drops the four-character
    // prefix.
    if (veVariant && veVariant->starts_with("dyn-")) {
        names.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
    } else if (veVariant && veVariant->starts_with("ane-")) {
        for (int bucket : aneBuckets) names.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        names.insert(vectorEstimatorFile());
    }
    return names;
}

const NameSet& Tamsel::requiredModels() {
    static const NameSet set{str(textFile), str(acousticFile), str(vocabFile)};
    return set;
}

std::string Mirova::synthesizerFile(int64_t frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }

const NameSet& Mirova::requiredModels() {
    static const NameSet set = [] {
        NameSet names{str(encoderFile)};
        // One synthesizer per frame bucket, next to the single encoder.
        for (int64_t frames : MirovaConstants::frameBuckets) names.insert(synthesizerFile(frames));
        return names;
    }();
    return set;
}

// The repository mapping.

NameSet getRequiredModelNames(const Repo& repo, const std::optional<std::string>& variant) {
    using K = Repo::Kind;
    // The variant string is interpreted per repository. Where it does not parse or match, most
    // branches fall back to a default set rather than failing.
    switch (repo.kind()) {
        case K::toviS1Forms: return ToviS1Forms::requiredModels();
        case K::vad: return VAD::requiredModels();
        case K::serenvo: return Serenvo::requiredModels(variant);
        case K::parakeetV3: {
            // A variant that is not a known precision falls back to int8.
            const auto precision = variant ? ParakeetEncoderPrecision::fromRawValue(*variant) : std::nullopt;
            return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
        }
        case K::parakeetRedux:
        case K::parakeetUltra:
        case K::corvane2:
            // These repositories use the default encoder with the V3 joint, and the list does not
            // depend on the variant.
            return {str(ASR::preprocessorFile), str(ASR::encoderFile), str(ASR::decoderFile), str(ASR::jointV3File)};
        case K::parakeetV2: return ASR::requiredModels();
        case K::parakeetCtc110m:
        case K::parakeetCtc06b: return CTC::requiredModels();
        case K::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case K::campPlus: return CampPlus::requiredModels();
        case K::fsmnVad: return FsmnVad::requiredModels();
        case K::paraformerLargeZh: return ParaformerZh::requiredModels();
        case K::parakeetJa: return TDTJa::requiredModels();
        case K::parakeetEou160:
        case K::parakeetEou320:
        case K::parakeetEou1280: return ParakeetEOU::requiredModels();
        case K::nemotronStreaming2240:
        case K::nemotronStreaming1120:
        case K::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case K::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case K::nemotronMultilingual:
            return {"preprocessor.mlmodelc",   "encoder.mlmodelc",
                    "decoder.mlmodelc",        "joint.mlmodelc",
                    "decoder_joint.mlmodelc",  "decoder_joint_noencproj.mlmodelc",
                    "joint_noencproj_batched.mlmodelc"};
        case K::diarizer:
            // Only the exact variant "offline" selects the offline pipeline; an absent variant
            // selects the online one.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case K::kokoro: return G2P::requiredModels();
        case K::kokoroAne: return KokoroAne::requiredModels();
        case K::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case K::kokoroAneJa: return KokoroAne::requiredModelsJa();
        // The variant is taken as a bundle file name verbatim, with no check against known
        // variants.
        case K::sortformer: return variant ? single(*variant) : Sortformer::requiredModels();
        case K::nemotron3Diarization: return variant ? single(*variant) : Nemotron3::requiredAssets();
        case K::lseendAmi:
        case K::lseendCallHome:
        case K::lseendDihard2:
        case K::lseendDihard3: {
            // The variant names a bundle path without its extension, so ".mlmodelc" is appended.
            if (variant) return single(*variant + ".mlmodelc");
            // Each LS-EEND repository's sub-folder holds only its own variant's builds, so asking it for
            // all four variants could never be satisfied by a download.
            NameSet names;
            for (const auto& candidate : LSEEND::Variant::allCases()) {
                // For example, lseendAmi keeps only the ami variant, giving its 5 step builds.
                if (candidate.repo() != repo) continue;
                for (const auto& step : LSEEND::StepSize::allCases()) names.insert(candidate.fileName(step));
            }
            return names;
        }
        case K::pocketTts: return PocketTTS::requiredModels();
        case K::multilingualG2p: return MultilingualG2P::requiredModels();
        case K::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case K::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case K::canary1bV2: {
            // An unparsable precision falls back to int4, matching Canary's default branch.
            const auto precision = variant ? CanaryPrecision::fromRawValue(*variant) : std::nullopt;
            return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
        }
        case K::styletts2:
            // Only "all", "t64", "t128" and "t256" are recognised. A bucket variant asks for just
            // that bucket's two files, not the base set.
            if (!variant) return StyleTTS2::requiredModels();
            if (*variant == "all") return StyleTTS2::allModels();
            if (*variant == "t64") return StyleTTS2::bucketModels(64);
            if (*variant == "t128") return StyleTTS2::bucketModels(128);
            if (*variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case K::supertonic3: return Supertonic3::requiredFiles(variant);
        case K::neuTts: return NeuTts::requiredModels();
        case K::luxtts: return LuxTts::requiredFiles(variant);
        case K::mirovaMicro:
        case K::mirovaNano: return Mirova::requiredModels();
        case K::tamselInt8:
        case K::tamselFp32: return Tamsel::requiredModels();
        case K::chatterbox: return Chatterbox::requiredModels();
        case K::chatterboxNano:
            // Only "extended" switches capacity; any other or absent variant gets the standard
            // files.
            return variant == "extended" ? ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended)
                                         : ChatterboxNano::requiredModels();
    }
    // Reached only if kind() holds a value outside the enumerators.
    return {};
}

}  // namespace vocalith::ModelNames

namespace vocalith::ModelNames::Sortformer {

namespace {

// The geometry that differs between builds.
struct Geometry {
    std::int64_t chunkLen;
    std::int64_t chunkRightContext;
    std::int64_t fifoLen;
    std::int64_t spkcacheUpdatePeriod;
};

// The v2 and v2.1 builds of a variant share geometry. The trailing return matches the fast
// variant.
Geometry geometryOf(Variant::Kind kind) {
    using K = Variant::Kind;
    switch (kind) {
        case K::fastV2:
        case K::fastV2_1: return {6, 7, 40, 31};
        case K::balancedV2:
        case K::balancedV2_1: return {6, 7, 188, 144};
        case K::highContextV2:
        case K::highContextV2_1: return {340, 40, 40, 340};
        case K::efficientV2_1: return {25, 7, 40, 31};
    }
    return {6, 7, 40, 31};
}

}  // namespace

std::string Variant::name() const {
    switch (kind()) {
        case Kind::fastV2: return "Sortformer_v2";
        case Kind::fastV2_1: return "Sortformer_v2.1";
        case Kind::balancedV2: return "SortformerNvidiaLow_v2";
        case Kind::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Kind::highContextV2: return "SortformerNvidiaHigh_v2";
        case Kind::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
        case Kind::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    return {};
}

// For example, fastV2_1 gives the precision's subdirectory + "/Sortformer_v2.1.mlmodelc".
std::string Variant::fileName(ModelPrecision precision) const {
    return precision.subdirectory() + "/" + name() + ".mlmodelc";
}

// Fills only the precision, variant and four geometry fields; the rest keep SortformerConfig's
// defaults.
SortformerConfig Variant::defaultConfiguration() const {
    const Geometry geometry = geometryOf(kind());
    SortformerConfig config;
    config.modelVariant = *this;
    config.precision = ModelPrecision::fp16;
    config.chunkLen = geometry.chunkLen;
    config.chunkRightContext = geometry.chunkRightContext;
    config.fifoLen = geometry.fifoLen;
    config.spkcacheUpdatePeriod = geometry.spkcacheUpdatePeriod;
    return config;
}

bool Variant::isCompatible(const SortformerConfig& config) const {
    const Geometry geometry = geometryOf(kind());
    // For example, fast gives (6 + 1 + 7) × 8 = 112, highContext gives 3048 and efficient gives
    // 264.
    const std::int64_t expected = (geometry.chunkLen + 1 + geometry.chunkRightContext) * 8;
    // Configurations far outside any model's frame counts would overflow; they fit no build.
    std::int64_t window = 0;
    // The window is (chunkLen + chunkLeftContext + chunkRightContext) × subsamplingFactor. For
    // example, 6, 1, 7 and 8 give 112. Each step is checked for signed overflow, and an overflow
    // rejects the configuration.
    if (__builtin_add_overflow(config.chunkLen, config.chunkLeftContext, &window) ||
        __builtin_add_overflow(window, config.chunkRightContext, &window) ||
        __builtin_mul_overflow(window, config.subsamplingFactor, &window)) {
        return false;
    }
    // A build also needs a matching fifoLen and spkcacheLen of 188. spkcacheUpdatePeriod is not
    // checked, and chunkLen counts only through the window sum.
    return window == expected && config.fifoLen == geometry.fifoLen && config.spkcacheLen == 188;
}

}  // namespace vocalith::ModelNames::Sortformer
