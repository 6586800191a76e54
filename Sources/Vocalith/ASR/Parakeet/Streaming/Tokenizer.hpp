#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Turns the token ids of a transducer model back into text, from the model's vocabulary file: a JSON
// object of decimal ids to SentencePiece pieces. Immutable once made, so any thread may read it.
class Tokenizer {
  public:
    // Throws the reading or parsing error, and ASRError::processingFailed when the document is not an
    // object whose values are all strings.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // Pieces joined, each word-boundary mark as a space, spaces and tabs trimmed at both ends. Unknown ids
    // are skipped.
    std::string decode(const std::vector<int64_t>& ids) const;
    std::optional<std::string> piece(int64_t id) const;
    // The text without the spaces, tabs and other space separators at its ends; line breaks stay.
    static std::string trimmingSpaceSeparators(std::string_view text);
    std::optional<std::string> rawToken(int64_t id) const { return piece(id); }

    const std::unordered_map<int64_t, std::string>& vocabulary() const { return idToToken_; }
    // The file's members as read, keys unparsed.
    const std::unordered_map<std::string, std::string>& vocab() const { return vocab_; }

  private:
    std::unordered_map<std::string, std::string> vocab_;
    std::unordered_map<int64_t, std::string> idToToken_;
};

}  // namespace vocalith
