/*
 * Checks which model file names each repository needs, for every repository and for the variants
 * that change the answer, plus the helpers that build single names for LuxTTS, Sortformer,
 * LS-EEND, PocketTTS, StyleTTS2, Supertonic3 and the unified Parakeet. The main test walks a table
 * of repository, optional variant and expected set. It compares each result as a std::set, so
 * order does not matter. It also counts which repository kinds it reached, so a repository added
 * to Repo::allCases without a row makes it fail. The LuxTTS answer without a variant reads
 * VOCALITH_LUXTTS_VARIANT, so each test that asks for it first pins that variable with ScopedEnv
 * for its own scope.
 */
#include <gtest/gtest.h>

#include <set>

#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/ModelNames.hpp"

using namespace vocalith;
namespace MN = vocalith::ModelNames;

namespace {

// Copies a NameSet into a std::set so results compare as sets, whatever order
// getRequiredModelNames returns them in; a repeated name would collapse into one entry.
std::set<std::string> sorted(const MN::NameSet& set) { return {set.begin(), set.end()}; }

}  // namespace

// Variants are matched exactly: "INT8" for SenseVoice and "Offline" for the diarizer fall back to
// the default set, while "int8" and "offline" pick other files. Some repositories ignore the
// variant (parakeetRedux with "int4", nemotronMultilingual with "anything"). Others take it as a
// path, so Sortformer's "" yields a single empty name and LS-EEND's "whatever" yields
// "whatever.mlmodelc".
TEST(ModelNames, RequiredNamesForEveryRepositoryAndVariant) {
    using V = std::optional<std::string>;
    // One expectation: the repository, the variant passed as it is (an empty optional means none)
    // and the exact set of names required.
    struct Row {
        Repo repo;
        V variant;
        std::set<std::string> expected;
    };
    // parakeetV3 gives this set both with no variant and with "fp16", and three other repositories
    // require it too.
    const std::set<std::string> v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                       "JointDecisionv3.mlmodelc"};
    const std::set<std::string> nemotron{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                                         "joint.mlmodelc", "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"};
    const std::set<std::string> eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
                                    "vocab.json"};
    const std::set<std::string> ctc{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};
    const std::set<std::string> online{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
    const std::set<std::string> offline{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                        "PldaRho.mlmodelc", "plda-parameters.json"};
    const std::set<std::string> kokoroModels{"KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc",
                                             "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
                                             "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc",
                                             "KokoroTail_v2.mlmodelc"};
    // Takes the base by value, so the shared sets above stay unchanged and can be extended
    // differently in several rows.
    auto with = [](std::set<std::string> base, std::initializer_list<std::string> more) {
        base.insert(more);
        return base;
    };
    const std::set<std::string> tamsel{"TamselText.mlmodelc", "TamselAcoustic.mlmodelc", "vocab.json"};
    const std::set<std::string> mirova{"encoder.mlmodelc",          "synthesizer_f256.mlmodelc",
                                       "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
                                       "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc",
                                       "synthesizer_f896.mlmodelc", "synthesizer_f1024.mlmodelc",
                                       "synthesizer_f2048.mlmodelc"};
    const std::set<std::string> unifiedBase{"parakeet_unified_decoder.mlmodelc",
                                            "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                            "metadata.json"};
    const std::set<std::string> styleBase{"text_encoder_fp16.mlmodelc",        "bert_fp16.mlmodelc",
                                          "ref_encoder_fp16.mlmodelc",         "fused_diffusion_sampler_fp16.mlmodelc",
                                          "duration_predictor_fp16.mlmodelc",  "fused_f0n_har_source.mlmodelc",
                                          "decoder_pre_fp16.mlmodelc",         "decoder_upsample_fp16.mlmodelc"};
    const std::set<std::string> supertonicBase{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc",
                                               "tts.json", "unicode_indexer.json"};
    // With no variant Sortformer requires all seven fp16 bundles; a variant is taken as the one
    // path to require.
    const std::set<std::string> sortformerAll{
        "v3/fp16/Sortformer_v2.mlmodelc",          "v3/fp16/Sortformer_v2.1.mlmodelc",
        "v3/fp16/SortformerNvidiaLow_v2.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
        "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
        "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
    // chatterboxNano gives this set with no variant and with "standard"; "extended" swaps in the
    // N1000 flow and T2000 vocoder models.
    const std::set<std::string> nanoStandard{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc",
                                             "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                                             "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"};

    // The variable is unset for this test so the luxtts row without a variant sees the gpu folder
    // whatever the environment holds.
    quillet::test::ScopedEnv lux("VOCALITH_LUXTTS_VARIANT", std::nullopt);
    // For luxtts an unknown variant such as "nonsense" still becomes the folder of the text
    // encoder and decoder, while the vocoders, tokens and config keep their places. Supertonic3's
    // "ane-" expands to the 128, 256 and 512 length buckets with nothing after the last
    // underscore, following the name pattern checked in SmallFamilies.
    const std::vector<Row> rows = {
        {Repo::toviS1Forms, {}, {"tovi_s1_forms_fp16_options32.mlmodelc"}},
        {Repo::vad, {}, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::serenvo, "v1.3-256ms", {"serenvo-v1.3-4.8M-256ms.mlmodelc"}},
        {Repo::serenvo, "v1.3",
         {"serenvo-v1.3-4.8M-16ms.mlmodelc", "serenvo-v1.3-4.8M-256ms.mlmodelc", "serenvo-v1.2-1.3M-16ms.mlmodelc",
          "serenvo-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::parakeetV3, {}, v3Int8},
        {Repo::parakeetV3, "fp16", v3Int8},
        {Repo::parakeetV3, "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3, "int8-v2",
         {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetRedux, "int4", v3Int8},
        {Repo::parakeetUltra, {}, v3Int8},
        {Repo::corvane2, {}, v3Int8},
        {Repo::parakeetV2, {},
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, {}, ctc},
        {Repo::parakeetCtc06b, {}, ctc},
        {Repo::senseVoiceSmall, {}, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "INT8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::campPlus, {}, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {Repo::fsmnVad, {}, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh, {},
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, {},
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, {}, eou},
        {Repo::parakeetEou320, {}, eou},
        {Repo::parakeetEou1280, {}, eou},
        {Repo::nemotronStreaming2240, {}, nemotron},
        {Repo::nemotronStreaming1120, {}, nemotron},
        {Repo::nemotronStreaming560, {}, nemotron},
        {Repo::parakeetUnified, {}, unifiedBase},
        {Repo::parakeetUnified, "streaming", unifiedBase},
        {Repo::parakeetUnified, "offline-fp16", with(unifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
        {Repo::parakeetUnified, "offline", with(unifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::nemotronMultilingual, "anything",
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, {}, online},
        {Repo::diarizer, "Offline", online},
        {Repo::diarizer, "offline", offline},
        {Repo::kokoro, {}, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::kokoroAne, {}, with(kokoroModels, {"vocab.json", "af_heart.bin"})},
        {Repo::kokoroAneZh, {}, with(kokoroModels, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::kokoroAneJa, {}, with(kokoroModels, {"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, {}, sortformerAll},
        {Repo::sortformer, "", {""}},
        {Repo::sortformer, "v3/fp16/Sortformer_v2.mlmodelc", {"v3/fp16/Sortformer_v2.mlmodelc"}},
        {Repo::nemotron3Diarization, {}, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "model.mlmodelc", {"model.mlmodelc"}},
        {Repo::lseendAmi, "whatever", {"whatever.mlmodelc"}},
        {Repo::lseendDihard3, "100ms/ls_eend_dih3_100ms", {"100ms/ls_eend_dih3_100ms.mlmodelc"}},
        {Repo::pocketTts, {},
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, {}, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, {}, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, {},
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, {},
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::canary1bV2, "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, "int8",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
          "vocab.json"}},
        {Repo::styletts2, {}, styleBase},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t512", styleBase},
        {Repo::styletts2, "all",
         with(styleBase, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                          "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                          "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
        {Repo::supertonic3, {}, with(supertonicBase, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn", with(supertonicBase, {"VectorEstimator.mlmodelc"})},
        {Repo::supertonic3, "dyn-int8", with(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
        {Repo::supertonic3, "ane-",
         with(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_L128_.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L256_.mlmodelc",
                               "VectorEstimatorVariants/VectorEstimator_L512_.mlmodelc"})},
        {Repo::neuTts, {},
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts, {},
         {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::luxtts, "nonsense",
         {"nonsense/TextEncoder.mlmodelc", "nonsense/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::mirovaMicro, {}, mirova},
        {Repo::mirovaNano, {}, mirova},
        {Repo::tamselInt8, {}, tamsel},
        {Repo::tamselFp32, {}, tamsel},
        {Repo::chatterbox, {},
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, {}, nanoStandard},
        {Repo::chatterboxNano, "standard", nanoStandard},
        {Repo::chatterboxNano, "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
    };
    // Holds the integer of each Repo kind that a row reached; its size is compared with
    // Repo::allCases at the end.
    std::set<int> covered;
    for (const auto& row : rows) {
        EXPECT_EQ(sorted(MN::getRequiredModelNames(row.repo, row.variant)), row.expected)
            << row.repo.rawValue() << " / " << row.variant.value_or("<none>");
        covered.insert(static_cast<int>(row.repo.kind()));
    }
    // LS-EEND without a variant: the repository's own variant at every step (its sub-folder holds no other).
    EXPECT_EQ(sorted(MN::getRequiredModelNames(Repo::lseendCallHome, std::nullopt)),
              (std::set<std::string>{"100ms/ls_eend_ch_100ms.mlmodelc", "200ms/ls_eend_ch_200ms.mlmodelc",
                                        "300ms/ls_eend_ch_300ms.mlmodelc", "400ms/ls_eend_ch_400ms.mlmodelc",
                                        "500ms/ls_eend_ch_500ms.mlmodelc"}));
    // Only membership is asserted for dihard3 without a variant; the full set is not pinned here.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::lseendDihard3, std::nullopt).count("100ms/ls_eend_dih3_100ms.mlmodelc"), 1u);
    // The LS-EEND kinds are marked here so the count below reaches every kind even where the table
    // holds no row for one of them.
    for (const Repo& repo : {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3}) {
        covered.insert(static_cast<int>(repo.kind()));
    }
    // Fails when a Repo case has neither a row nor a mark above; this relies on each case having a
    // distinct kind integer.
    EXPECT_EQ(covered.size(), Repo::allCases().size());
}

// The variable is trimmed and lower-cased, so " ANE \n" selects the ane folder; any other value,
// such as "cpu", and an unset variable both lead to gpu.
TEST(ModelNames, LuxTtsVariantComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::string folder;
    };
    for (const auto& c : std::vector<Case>{{" ANE \n", "ane"}, {"cpu", "gpu"}, {std::nullopt, "gpu"}, {"gpu", "gpu"}}) {
        quillet::test::ScopedEnv env("VOCALITH_LUXTTS_VARIANT", c.env);
        // count is used as a truth value: the set without a variant must contain the chosen
        // folder's text encoder.
        EXPECT_TRUE(MN::LuxTts::requiredFiles(std::nullopt).count(c.folder + "/TextEncoder.mlmodelc"))
            << c.env.value_or("<unset>");
        // A given variant is never overridden.
        EXPECT_TRUE(MN::LuxTts::requiredFiles("gpu").count("gpu/FmDecoder.mlmodelc"));
    }
}

TEST(ModelNames, SortformerBundles) {
    using Variant = MN::Sortformer::Variant;
    using Precision = MN::Sortformer::ModelPrecision;
    // A config whose model variant is reset yields an empty result from bundle.
    SortformerConfig config;
    config.modelVariant.reset();
    EXPECT_FALSE(MN::Sortformer::bundle(config));
    config.modelVariant = Variant::highContextV2;
    config.precision = Precision::palettized;
    // Precision picks the folder under v3 and the variant picks the file stem: palettized with
    // highContextV2 gives v3/palettized/SortformerNvidiaHigh_v2.mlmodelc.
    EXPECT_EQ(MN::Sortformer::bundle(config), "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc");
    // bundle also takes a Variant directly; for the default variant it must agree with the
    // defaultBundle constant.
    EXPECT_EQ(MN::Sortformer::bundle(MN::Sortformer::defaultVariant), MN::Sortformer::defaultBundle);
    // The offline bundle has its own name beside the variants, here SortformerOffline_v2.1 in the
    // fp16 folder.
    EXPECT_EQ(MN::Sortformer::offlineBundle(Precision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
}

TEST(ModelNames, SmallFamilies) {
    using Step = MN::LSEEND::StepSize;
    // fromRawValue rejects 0 and 6; 5 maps to the step described as 500ms.
    EXPECT_FALSE(Step::fromRawValue(0));
    EXPECT_FALSE(Step::fromRawValue(6));
    EXPECT_EQ(Step::fromRawValue(5)->description(), "500ms");
    // A file name puts the step's folder first, then the dataset tag and the step again: dihard2
    // at 400 ms gives 400ms/ls_eend_dih2_400ms.mlmodelc.
    EXPECT_EQ(MN::LSEEND::Variant(MN::LSEEND::Variant::Kind::dihard2).fileName(Step::Kind::step400ms),
              "400ms/ls_eend_dih2_400ms.mlmodelc");
    // The default bundle is dihard3 at 100 ms alone, the same name found for that repository
    // without a variant above.
    EXPECT_EQ(MN::LSEEND::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});

    // int8 asks for flowlm_stepv2.mlmodelc, a name that is not in the set without a variant in the
    // table.
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8).count("flowlm_stepv2.mlmodelc"), 1u);
    // fp16 with the aneState placement needs exactly three models.
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState).size(), 3u);
    // 512 has no bucket models of its own, matching the t512 row that gives the base set only.
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(512).empty());
    // Names follow VectorEstimator_L<length>_<precision>: int8 at 256 gives
    // VectorEstimator_L256_int8.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
    // With no arguments the plain VectorEstimator file is named, the one that the rows with no
    // variant and with "dyn" require.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    // Precision alone picks between the int8 and fp16 streaming encoder constants; both calls pass
    // the same second argument.
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderFp16File);
}
