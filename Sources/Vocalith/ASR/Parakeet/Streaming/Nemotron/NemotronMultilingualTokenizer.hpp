#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace vocalith {

struct NemotronMultilingualDecoded {
    std::string text;
    // The code of the first language tag that has a piece; an empty code still counts as detected.
    std::optional<std::string> detectedLanguage;

    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

// The detokenizer of the multilingual model: language-tag tokens never reach the text, and the first one
// names the language heard. Immutable once made.
class NemotronMultilingualTokenizer {
  public:
    // Throws what the plain tokenizer throws for the vocabulary file.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::unordered_set<int64_t> langTagTokenIds);

    NemotronMultilingualDecoded decode(const std::vector<int64_t>& ids) const;
    // decode's text for a list of ids that grows: appendText adds the text of more ids to what earlier
    // calls built, and finishedText of that is what decode gives for all of them, at a cost that does
    // not grow with what was built before.
    void appendText(std::string& built, std::span<const int64_t> ids) const;
    static std::string finishedText(std::string_view built);
    std::optional<std::string> rawToken(int64_t id) const { return base_.rawToken(id); }
    // The tag whose piece is exactly "<code>"; no case folding.
    std::optional<int64_t> langTagTokenId(std::string_view language) const;
    const std::unordered_set<int64_t>& langTagTokenIds() const { return langTagTokenIds_; }

    // "<zh>" -> "zh"; anything not wrapped in one pair of angle brackets comes back unchanged.
    static std::string stripAngleBrackets(std::string_view text);

  private:
    Tokenizer base_;
    std::unordered_set<int64_t> langTagTokenIds_;
    // The tag ids in ascending order, so that a lookup does not depend on hashing.
    std::vector<int64_t> orderedTagIds_;
};

}  // namespace vocalith
