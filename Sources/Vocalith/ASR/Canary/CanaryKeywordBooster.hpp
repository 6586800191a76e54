#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

namespace vocalith {

// Corrects a finished transcript with a custom vocabulary: terms the CTC spotter hears in the audio and the
// text lacks replace the most similar span of words, or, failing that, may be inserted where their time
// falls in the text. Immutable; one booster serves any number of calls.
struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        // Texts of the distinct terms detected at or above the minimum score, in ascending order.
        std::vector<std::string> detected;
        // Texts of the terms that replaced a span or were inserted, in the order applied.
        std::vector<std::string> applied;
        bool operator==(const Result&) const = default;
    };

    CtcKeywordSpotter spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;
    float minScore = 0;
    float minSimilarity = 0;
    // A span at least this similar already says the term; it is not rewritten.
    float maxSimilarity = 0.97f;
    bool insertOnMiss = false;
    float insertScoreFloor = 0;

    // Fetches (when missing) and loads the 110M CTC model and its tokenizer.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    Result boost(const std::string& transcript, const std::vector<float>& audioSamples,
                 const CustomVocabularyContext& vocabulary) const;
    // The text step of `boost` over detections already made in `sampleCount` samples of 16 kHz audio.
    Result apply(const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                 int64_t sampleCount) const;

    // Terms without CTC token ids get them from the tokenizer, with a word boundary first.
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
    // Lower case without Unicode punctuation; letters, digits, symbols and spaces stay.
    static std::string normalize(const std::string& text);
};

}  // namespace vocalith
