#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCharacterTrie.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace vocalith {

// The user's Mandarin words with the pronunciation that must be used for them, validated whole when
// built so that every entry is known to encode before synthesis starts.
class MandarinCustomLexicon {
public:
    // Ready-made symbols, copied into the output unchanged.
    struct Bopomofo {
        std::string symbols;
        bool operator==(const Bopomofo&) const = default;
    };
    using Token = std::variant<MandarinPinyinNormalizer::Syllable, Bopomofo>;
    using Entries = std::unordered_map<std::string, std::vector<Token>>;

    struct Match {
        size_t length = 0;  // in characters
        std::vector<Token> tokens;
    };

    MandarinCustomLexicon() = default;
    // Stores the entries as they are.
    explicit MandarinCustomLexicon(Entries entries);
    // Every token string read and checked; throws KokoroAneError.inputProcessingFailed.
    explicit MandarinCustomLexicon(const std::unordered_map<std::string, std::vector<std::string>>& entries);

    static const MandarinCustomLexicon& empty();
    // Throws std::filesystem::filesystem_error when the file cannot be read, else as parse.
    static MandarinCustomLexicon load(const std::filesystem::path& file);
    // One word and its tokens per line, "#" starting a comment line; LF or CRLF line ends.
    static MandarinCustomLexicon parse(std::string_view text);

    std::optional<Match> longestMatch(std::span<const std::string_view> characters, size_t start) const;
    // The other lexicon's tokens win for a word in both.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    const Entries& entries() const { return entries_; }
    int maxKeyCharCount() const { return maxKeyCharCount_; }
    size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

    bool operator==(const MandarinCustomLexicon& other) const {
        return entries_ == other.entries_ && maxKeyCharCount_ == other.maxKeyCharCount_;
    }

private:
    void index();

    Entries entries_;
    int maxKeyCharCount_ = 0;
    MandarinCharacterTrie words_;
};

}  // namespace vocalith
