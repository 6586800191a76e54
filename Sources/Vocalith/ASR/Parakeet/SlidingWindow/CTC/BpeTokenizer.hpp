#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Byte-pair-encoding tokenizer of the auxiliary CTC model, read from a model folder's "tokenizer.json".
// Immutable once loaded, so one instance may encode from any thread.
class BpeTokenizer {
public:
    class Error : public vocalith::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };

        static Error fileNotFound(const std::filesystem::path& file) {
            return {Kind::fileNotFound, "tokenizer.json not found at " + file.string(), file.string()};
        }
        static Error invalidJSON(const std::string& text) { return {Kind::invalidJSON, "Invalid JSON: " + text, text}; }
        static Error missingField(const std::string& path) {
            return {Kind::missingField, "Missing required field: " + path, path};
        }
        static Error unsupportedTokenizerType(const std::string& type) {
            return {Kind::unsupportedTokenizerType,
                    "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.", type};
        }

        Kind kind() const noexcept { return kind_; }
        // The path, text, field or type the case carries.
        const std::string& payload() const noexcept { return payload_; }

    private:
        Error(Kind kind, std::string description, std::string payload)
            : vocalith::Error(std::move(description)), kind_(kind), payload_(std::move(payload)) {}
        Kind kind_;
        std::string payload_;
    };

    static std::shared_ptr<BpeTokenizer> load(const std::filesystem::path& folder);

    std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens, bool prependWordBoundary) const;

    const std::unordered_map<std::string, int64_t>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int64_t>& addedTokens() const { return addedTokens_; }

private:
    BpeTokenizer() = default;

    std::optional<size_t> rank(const std::string& first, const std::string& second) const;
    int64_t idOf(const std::string& piece) const;

    std::unordered_map<std::string, int64_t> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    // "first second" -> rank: a scan of the merge list per pair and pass made a long text with a
    // real-sized merge list take minutes.
    std::unordered_map<std::string, size_t> mergeRanks_;
    std::unordered_map<std::string, int64_t> addedTokens_;
};

}  // namespace vocalith
