#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Pinyin readings of Han characters and phrases, read once from the two binary dictionary files and
// immutable afterwards. Readings are tone-marked syllables in file order; a character's first reading
// is its default.
struct MandarinPinyinDict {
    class LoadError : public Error {
    public:
        enum class Kind { truncated };
        static LoadError truncated(const std::string& text);
        Kind kind() const { return Kind::truncated; }
        const std::string& text() const { return text_; }

    private:
        LoadError(std::string text);
        std::string text_;
    };

    using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
    using Singles = std::unordered_map<uint32_t, std::vector<std::string>>;

    MandarinPinyinDict() = default;
    MandarinPinyinDict(Phrases phrases, Singles singles);

    Phrases phrases;
    Singles singles;
    int maxPhraseCharCount = 1;  // in characters, never below 1

    // Both throw LoadError; no partial map is returned.
    static Singles parseSingles(std::string_view bytes);
    static Phrases parsePhrases(std::string_view bytes);
    // A file that cannot be read throws std::filesystem::filesystem_error; the phrases file is not
    // opened when the singles file fails.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
};

}  // namespace vocalith
