#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"
#include "Vocalith/TTS/Shared/TtsRegex.hpp"

namespace vocalith {

// The byte-level BPE tokenizer of the NeuTts language model, read from one tokenizer.json. Special tokens
// are not matched inside text: the prompt builder places them by id. Immutable after construction; any
// thread may use it.
class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public Error {
    public:
        enum class Kind { malformedTokenizerJson };

        static TokenizerError malformedTokenizerJson(const std::string& detail) {
            return TokenizerError("Malformed tokenizer.json: " + detail, detail);
        }

        Kind kind() const { return Kind::malformedTokenizerJson; }
        const std::string& detail() const { return detail_; }

    private:
        TokenizerError(std::string text, std::string detail) : Error(std::move(text)), detail_(std::move(detail)) {}
        std::string detail_;
    };

    // Read, JSON and file errors pass through; a file of the wrong form, or whose vocabulary holds no
    // usable entry, is TokenizerError. Ids that are not integers in 0...INT32_MAX (the models take int32)
    // are skipped.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // Text to ids; symbols missing from the vocabulary are dropped. Never fails.
    std::vector<int64_t> encode(std::string_view text) const;

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::unordered_map<std::string, int64_t>& addedTokens() const { return addedTokens_; }
    const ChatterboxBpe::MergeRanks& mergeRank() const { return mergeRank_; }
    size_t maxTokenBytes() const { return maxTokenBytes_; }

    // The id of a special token: the added tokens first, then the vocabulary.
    std::optional<int64_t> specialId(std::string_view token) const;

    // The chunking pattern of a parsed file's pre-tokenizer Split rule, if it has one.
    static std::optional<std::string> extractSplitPattern(const nlohmann::json& root);

    static constexpr std::string_view defaultSplitPattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

private:
    std::unordered_map<std::string, int64_t> vocab_;
    std::unordered_map<std::string, int64_t> addedTokens_;
    ChatterboxBpe::MergeRanks mergeRank_;
    std::unique_ptr<TtsRegex> splitRegex_;
    size_t maxTokenBytes_ = 4;
};

}  // namespace vocalith
