#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Vocalith/ASR/Shared/TokenVocabulary.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The Cohere recogniser: log-mel features, one encoder pass per 35 s window, greedy decoding with the key/value
// cache carried outside the decoder model, and byte-fallback text. The pipeline holds only its immutable
// extractor; loaded models stay with the caller, and every call makes its own arrays, so calls from several
// threads need no serialising.
class CoherePipeline {
public:
    // The two exported forms of the decoder differ only in their file and in the self-attention mask.
    class DecoderVariant : public RawValueEnumeration<DecoderVariant> {
    public:
        enum class Kind { v2, v1 };
        using RawValueEnumeration::RawValueEnumeration;
        static const DecoderVariant v2, v1;
        static const std::array<DecoderVariant, 2>& allCases() {
            static constexpr std::array<DecoderVariant, 2> cases{Kind::v2, Kind::v1};
            return cases;
        }
        std::string rawValue() const { return kind() == Kind::v2 ? "v2" : "v1"; }
        std::string compiledFileName() const {
            return kind() == Kind::v2 ? "cohere_decoder_cache_external_v2.mlmodelc" : "cohere_decoder_cache_external.mlmodelc";
        }
        bool usesStaticSelfMask() const { return kind() == Kind::v2; }
    };

    struct LoadedModels {
        std::shared_ptr<platform::ml::Model> encoder;
        std::shared_ptr<platform::ml::Model> decoder;
        TokenVocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        // Generated tokens, without prompt or end token; for long audio the merged stream.
        std::vector<int64_t> tokenIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    // Throws CohereAsrError (invalidInput) for an extractor that does not make the encoder's 128 bands.
    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel = std::make_shared<CohereMelSpectrogram>());

    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, const DecoderVariant& decoderVariant = DecoderVariant::v2,
                                   platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all);

    // Audio longer than one window goes the long way, so none of it is dropped.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   const CohereAsrConfig::Language& language = CohereAsrConfig::Language::english,
                                   int64_t maxNewTokens = maxGeneratedTokens, float repetitionPenalty = 1.0f,
                                   int64_t noRepeatNgram = 0) const;
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       const CohereAsrConfig::Language& language = CohereAsrConfig::Language::english,
                                       int64_t maxNewTokens = maxGeneratedTokens, float repetitionPenalty = 1.0f,
                                       int64_t noRepeatNgram = 0) const;

    // [start, end) of the 35 s windows, 30 s apart, over `sampleCount` samples; a last window of 5 s or less is
    // covered by the one before it.
    static std::vector<std::pair<int64_t, int64_t>> windowRanges(int64_t sampleCount);
    static int64_t encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames, int64_t encoderFrames);
    static std::vector<int64_t> mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                                  int64_t windowTokens, int64_t minMatch);

    // Decoding. The decoder sees the ten prompt tokens, then its own choices; the result holds at most
    // `maxNewTokens` generated tokens (never more than the cache leaves room for) and no end token.
    static constexpr int64_t maxGeneratedTokens = CohereAsrConfig::maxSeqLen - 9;
    static std::vector<int64_t> decodeCacheExternal(const platform::ml::MultiArray& encoderHidden,
                                                    int64_t encoderValidFrames, const CohereAsrConfig::Language& language,
                                                    int64_t maxNewTokens, float repetitionPenalty, int64_t noRepeatNgram,
                                                    const platform::ml::Model& decoder, bool useStaticSelfMask);
    static platform::ml::MultiArray buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                            platform::ml::DataType dtype);
    static platform::ml::MultiArray buildSelfAttentionMask(int64_t step, bool useStatic, platform::ml::DataType dtype);
    static void zeroFill(const platform::ml::MultiArray& array);
    static std::vector<float> copyLogitsFloat32(const platform::ml::MultiArray& array);
    static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const int64_t> history, float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const int64_t> history, int64_t n);

    // Vocabulary.
    static TokenVocabulary loadVocabulary(const std::filesystem::path& vocabDir);
    static std::optional<uint8_t> parseByteFallback(std::string_view piece);
    static std::string convertTokensToText(std::span<const int64_t> tokens, const TokenVocabulary& vocabulary);

private:
    struct Window {
        std::vector<int64_t> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    Window transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                            const CohereAsrConfig::Language& language, int64_t maxNewTokens, float repetitionPenalty,
                            int64_t noRepeatNgram) const;
    static std::pair<platform::ml::MultiArray, int64_t> runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                                   int64_t featureLength, const platform::ml::Model& encoder);

    std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
};

inline constexpr CoherePipeline::DecoderVariant CoherePipeline::DecoderVariant::v2{Kind::v2};
inline constexpr CoherePipeline::DecoderVariant CoherePipeline::DecoderVariant::v1{Kind::v1};

}  // namespace vocalith
