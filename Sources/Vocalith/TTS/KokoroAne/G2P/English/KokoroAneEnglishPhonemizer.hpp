#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalith {

// English text, already normalised, into one phoneme string for the Kokoro models: lexicons first, rules
// built on them next, and a fallback (the grapheme-to-phoneme model) for what remains.
class KokoroAneEnglishPhonemizer {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    // One word key in; its phoneme tokens, or nothing. May throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

    KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                               std::unordered_map<std::string, std::string> customLexicon,
                               std::unordered_set<std::string> allowedPunctuation);

    // Throws KokoroAneError (inputProcessingFailed) when nothing comes out, and the fallback's own errors.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    static std::string normalizeApostrophes(std::string_view text);
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);

private:
    struct Tables {
        Table wordToPhonemes;
        Table caseSensitiveWordToPhonemes;
        std::unordered_map<std::string, std::string> customLexicon;
        std::unordered_set<std::string> allowedPunctuation;
    };

    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word, const std::string& lowered) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                                 const Fallback& fallback) const;
    std::optional<std::string> customEntry(const std::string& word) const;

    // Copies share the tables.
    std::shared_ptr<const Tables> tables_;
};

}  // namespace vocalith
