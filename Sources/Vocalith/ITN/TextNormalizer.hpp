#pragma once

// Inverse normalisation of recognised text (sentences, expressions, recognition results), English
// written-to-spoken normalisation and the custom rules, over the text-normalisation library's C interface.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ITN/LexicalTagger.hpp"

namespace vocalith {

class TextNormalizer {
public:
    // Placeholder character → the word it stands for, as it stood in the input.
    using RestoreMap = std::map<char32_t, std::string>;

    TextNormalizer();
    explicit TextNormalizer(std::shared_ptr<const LexicalTagger> tagger);

    static TextNormalizer& shared();

    bool isNativeAvailable() const { return true; }
    bool isTnAvailable() const { return true; }

    std::string normalize(const std::string& text) const;
    std::string normalizeSentence(const std::string& text) const;
    std::string normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const;
    ASRResult normalize(const ASRResult& result) const;

    std::string tnNormalize(const std::string& text) const;
    std::string tnNormalizeSentence(const std::string& text) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    int ruleCount() const;
    std::optional<std::string> version() const;

private:
    // Guards names of punctuation marks and symbols that the tagger reads as ordinary words.
    std::pair<std::string, RestoreMap> maskAmbiguousWords(const std::string& text) const;
    std::string normalizeMasked(const std::string& text, const std::function<char*(const char*)>& function) const;

    std::shared_ptr<const LexicalTagger> tagger_;
};

}  // namespace vocalith
