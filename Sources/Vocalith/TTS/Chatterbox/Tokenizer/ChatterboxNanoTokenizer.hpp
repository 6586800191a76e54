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

// The byte-level BPE tokenizer of the Chatterbox Nano engine: text split by a fixed pattern, each piece's
// UTF-8 bytes mapped to printable characters and merged by ranked rules; added tokens matched first.
// Immutable after construction; any thread may use it.
class ChatterboxNanoTokenizer {
public:
    // Throws ChatterboxError (malformedAsset) for a file of the wrong form; read and JSON syntax errors
    // pass through.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);

    // Symbols missing from the vocabulary are dropped.
    std::vector<int64_t> encode(std::string_view text) const;
    // Every id the tokenizer can emit must index a row of the text-embedding table.
    void validate(int64_t embeddingRows) const;

    // The engine's punctuation clean-up; white space alone gives an empty text.
    static std::string puncNorm(std::string_view text);

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::vector<ChatterboxBpe::AddedToken>& addedTokens() const { return addedTokens_; }
    size_t maxTokenBytes() const { return maxTokenBytes_; }
    const ChatterboxBpe::MergeRanks& mergeRank() const { return mergeRank_; }

private:
    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<ChatterboxBpe::AddedToken> addedTokens_;
    size_t maxTokenBytes_ = 4;
    ChatterboxBpe::MergeRanks mergeRank_;
    TtsRegex splitRegex_;
};

}  // namespace vocalith
