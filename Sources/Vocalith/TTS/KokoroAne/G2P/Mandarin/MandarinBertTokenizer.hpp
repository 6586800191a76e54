#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Character-level tokenizer of the polyphone model: one token per character, no word pieces.
struct MandarinBertTokenizer {
    class LoadError : public Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(const std::string& token);
        static LoadError emptyVocab(const std::filesystem::path& file);
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;
        std::vector<int32_t> attentionMask;
        std::vector<int32_t> tokenTypeIds;
        std::vector<int> tokenPositionForChar;  // of each kept character, its position in inputIds
        bool operator==(const Encoded&) const = default;
    };

    static constexpr int defaultMaxLength = 512;

    // Throws LoadError when a special token is missing.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, int32_t> vocab);
    // One token per line, the line number its id. Throws std::filesystem::filesystem_error when the file
    // cannot be read or is not UTF-8, LoadError when it is empty or lacks a special token.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

    // Keeps the first maxLength - 2 characters (maxLength is taken as at least 2).
    Encoded encode(std::span<const std::string_view> chars, int maxLength) const;

    std::unordered_map<std::string, int32_t> vocab;
    int32_t clsId = 0;
    int32_t sepId = 0;
    int32_t padId = 0;
    int32_t unkId = 0;
};

}  // namespace vocalith
