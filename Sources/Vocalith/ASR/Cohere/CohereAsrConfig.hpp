/*
 * Fixes the constants the Cohere pipeline shares: the audio window and chunking, the model
 * dimensions, the mel front-end settings, the special token ids and the fourteen prompt languages.
 * Language is a RawValueEnumeration whose kinds index a table in the matching source file, so its
 * declaration order is part of the contract.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Fixed constants of the Cohere encoder-decoder transcription models.
namespace CohereAsrConfig {

inline constexpr int64_t sampleRate = 16000;
// maxSamples below is this length at sampleRate, 35 × 16000 = 560000, so the three values must
// change together.
inline constexpr float maxAudioSeconds = 35.0f;
// One encoder window.
inline constexpr int64_t maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;
// Consecutive chunks start 30 s apart (35 − 5), so each chunk shares its last 5 s with the next.
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int64_t vocabSize = 16384;
inline constexpr int64_t encoderHiddenSize = 1280;
// The decoder's hidden width is its head count times headDim, 8 × 128 = 1024. Each layer's key and
// value caches are built as [1, numDecoderHeads, maxSeqLen, headDim].
inline constexpr int64_t decoderHiddenSize = 1024;
inline constexpr int64_t numEncoderLayers = 48;
inline constexpr int64_t numDecoderLayers = 8;
inline constexpr int64_t numDecoderHeads = 8;
inline constexpr int64_t headDim = 128;
// Decoder context: cache positions, self-attention mask width and the limit on decoder steps.
inline constexpr int64_t maxSeqLen = 108;
inline constexpr int64_t numMelBins = 128;

namespace MelSpec {
// The mel extractor instead derives its transform size from its window length, doubling from 2
// until it covers 400 samples, which also gives 512.
inline constexpr int64_t nFFT = 512;
// At 16 kHz a hop of 160 samples is 10 ms, so one 35 s window gives 3500 valid frames.
inline constexpr int64_t hopLength = 160;
inline constexpr int64_t nMels = 128;
inline constexpr float fMin = 0.0f;
// 8000 Hz is half the sample rate, so the filterbank reaches the top transform bin.
inline constexpr float fMax = 8000.0f;
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
// eosToken ends decoding. startToken, pnc, startOfContext, noitn, notimestamp, nodiarize,
// emoUndefined and wordBoundary make up the prompt around the language token.
inline constexpr int64_t unkToken = 0;
inline constexpr int64_t noSpeechToken = 1;
inline constexpr int64_t padToken = 2;
inline constexpr int64_t eosToken = 3;
inline constexpr int64_t startToken = 4;
inline constexpr int64_t pnc = 5;
inline constexpr int64_t startOfContext = 7;
inline constexpr int64_t noitn = 9;
inline constexpr int64_t notimestamp = 11;
inline constexpr int64_t nodiarize = 13;
inline constexpr int64_t emoUndefined = 16;
inline constexpr int64_t wordBoundary = 13764;
}  // namespace SpecialTokens

// The languages the decoder can be prompted with.
class Language : public RawValueEnumeration<Language> {
public:
    // The order of these kinds selects each language's row in the table, so a new kind must be
    // placed where its row is placed.
    enum class Kind { english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic, japanese,
                      chinese, vietnamese, korean };

    using RawValueEnumeration::RawValueEnumeration;

    static const Language english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic,
        japanese, chinese, vietnamese, korean;

    static const std::array<Language, 14>& allCases();
    std::string rawValue() const;
    std::string englishName() const;
    int64_t tokenId() const;
    // The ten tokens that open every decoding; the language's token comes twice.
    std::vector<int64_t> promptSequence() const;
};

inline constexpr Language Language::english{Kind::english};
inline constexpr Language Language::french{Kind::french};
inline constexpr Language Language::german{Kind::german};
inline constexpr Language Language::spanish{Kind::spanish};
inline constexpr Language Language::italian{Kind::italian};
inline constexpr Language Language::portuguese{Kind::portuguese};
inline constexpr Language Language::dutch{Kind::dutch};
inline constexpr Language Language::polish{Kind::polish};
inline constexpr Language Language::greek{Kind::greek};
inline constexpr Language Language::arabic{Kind::arabic};
inline constexpr Language Language::japanese{Kind::japanese};
inline constexpr Language Language::chinese{Kind::chinese};
inline constexpr Language Language::vietnamese{Kind::vietnamese};
inline constexpr Language Language::korean{Kind::korean};

}  // namespace CohereAsrConfig

}  // namespace vocalith
