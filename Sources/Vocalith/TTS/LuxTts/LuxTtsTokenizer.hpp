#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// Maps phoneme strings to the LuxTts text encoder's token ids, from the model set's "tokens.txt"
// (one "token<TAB>id" per line). Immutable once loaded.
class LuxTtsTokenizer {
  public:
    // Throws LuxTtsError::tokenizerFailed for an unreadable or malformed file.
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);
    // The same rules over text already read.
    static LuxTtsTokenizer parse(std::string_view text);

    // One lookup per Unicode scalar; unknown scalars are dropped and logged once per call.
    std::vector<int> tokenIds(std::string_view phonemes) const;
    // Whole token texts; unknown ones are dropped silently.
    std::vector<int> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, int>& tokenToId() const { return tokenToId_; }
    int padId() const { return padId_; }
    int vocabSize() const { return static_cast<int>(tokenToId_.size()); }

  private:
    LuxTtsTokenizer() = default;
    std::unordered_map<std::string, int> tokenToId_;
    int padId_ = 0;
};

}  // namespace vocalith
