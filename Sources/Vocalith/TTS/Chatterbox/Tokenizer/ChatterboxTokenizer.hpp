#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"
#include "Vocalith/TTS/Shared/TtsRegex.hpp"

namespace vocalith {

// The character-level BPE tokenizer of the multilingual Chatterbox engine: Unicode scalars merged by
// ranked rules, unknown pieces as "[UNK]", a language tag in front and "[SPACE]" for every space.
// Immutable after construction; any thread may use it.
class ChatterboxTokenizer {
  public:
    // Throws ChatterboxError (malformedAsset) for a file of the wrong form; read and JSON syntax errors
    // pass through.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // `languageId` is lower-cased into the tag; the result is never empty.
    std::vector<int64_t> encode(std::string_view text, std::string_view languageId) const;
    // The bytes that encode() merges for this text: lower-cased, decomposed, tagged and spaces spelt out.
    // No token covers more than maxTokenBytes() of them.
    size_t preparedSize(std::string_view text, std::string_view languageId) const;
    void validate(int64_t embeddingRows) const;

    // The engine's punctuation clean-up; white space alone gives an empty text.
    static std::string puncNorm(std::string_view text);

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::vector<ChatterboxBpe::AddedToken>& addedTokens() const { return addedTokens_; }
    const ChatterboxBpe::MergeRanks& mergeRank() const { return mergeRank_; }
    int64_t unkId() const { return unkId_; }
    size_t maxTokenBytes() const { return maxTokenBytes_; }

  private:
    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<ChatterboxBpe::AddedToken> addedTokens_;
    ChatterboxBpe::MergeRanks mergeRank_;
    int64_t unkId_ = 1;
    size_t maxTokenBytes_ = 4;
    TtsRegex splitRegex_;
};

}  // namespace vocalith
