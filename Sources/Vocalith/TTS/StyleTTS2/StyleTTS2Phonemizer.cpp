/*
 * Turns English text into the space-joined phoneme string the StyleTTS2 models read. Text is
 * normalized and split into words and single punctuation tokens. Each word then goes through a
 * fixed order: kept punctuation passes through, listed initialisms are spelled as letter names,
 * the lexicon is tried, short all-capital words are spelled, and finally the fallback G2P runs.
 * Lexicon and fallback output is expanded from single-letter shorthand into full diphthongs.
 * Unresolved words pass through as graphemes, and the call fails only when nothing at all
 * resolved.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

#include <unicode/uchar.h>

#include <unordered_set>

#include "Vocalith/TTS/G2P/G2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/EnglishInitialisms.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace vocalith {

namespace {

// The set is built once from the cleaner's punctuation, one entry per character, and is then
// compared one character at a time.
bool isKeptPunctuation(std::string_view character) {
    static const std::unordered_set<std::string> kept = [] {
        std::unordered_set<std::string> out;
        for (std::string_view c : TtsText::characters(StyleTTS2TextCleaner::punctuation())) out.emplace(c);
        return out;
    }();
    return kept.count(std::string(character)) != 0;
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const auto& token : tokens) out += token;
    return out;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

// The byte-size check means every character is one ASCII byte. "NASA" passes, while "A", "NASA's"
// and "AbC" fail.
bool isAsciiCapitalWord(std::string_view word, size_t characters) {
    if (characters < 2 || characters > 5 || word.size() != characters) return false;
    for (char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

// An empty fallback is replaced by the shared English G2P model.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, WordFallback fallback)
    : logger_("StyleTTS2Phonemizer"), wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      fallback_(fallback ? std::move(fallback)
                         : WordFallback([](const std::string& word) { return G2PModel::shared().phonemize(word); })) {}

// Letters, digits, apostrophes and hyphens build words. Whitespace ends a word, and any other
// character becomes its own token, so "Hi, bob's" gives "Hi", "," and "bob's".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto flush = [&] {
        if (!current.empty()) words.push_back(std::move(current));
        current.clear();
    };
    for (std::string_view character : TtsText::characters(text)) {
        const char32_t c = TtsText::firstScalar(character);
        if (TtsText::isWhiteSpace(c)) {
            flush();
        } else if (TtsText::isAlphabetic(c) || TtsText::isNumeric(c) || c == U'\'' || c == U'-') {
            current += character;
        } else {
            flush();
            words.emplace_back(character);
        }
    }
    flush();
    return words;
}

// The key is lowercased and keeps only letters, digits and apostrophes, so "E-Mail" becomes
// "email". A word made only of other characters gives an empty key.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::u32string kept;
    for (char32_t c : TtsText::scalars(TtsText::lowercased(word)))
        if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c)) || c == U'\'') kept.push_back(c);
    return TtsText::utf8(kept);
}

// Each of the five capital letters stands for a two-symbol diphthong. Every other character is
// copied unchanged.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::string_view character : TtsText::characters(text)) {
        if (character == "A") out += "e\u026A";
        else if (character == "O") out += "o\u028A";
        else if (character == "I") out += "a\u026A";
        else if (character == "Y") out += "\u0254\u026A";
        else if (character == "W") out += "a\u028A";
        else out += character;
    }
    return out;
}

// The exact word is tried against the case-sensitive table first, then its normalized key against
// that table, then the key against the main table. An empty key never matches.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (!caseSensitiveWordToPhonemes_.empty())
        if (auto it = caseSensitiveWordToPhonemes_.find(word); it != caseSensitiveWordToPhonemes_.end()) return it->second;
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (auto it = caseSensitiveWordToPhonemes_.find(key); it != caseSensitiveWordToPhonemes_.end()) return it->second;
    if (auto it = wordToPhonemes_.find(key); it != wordToPhonemes_.end()) return it->second;
    return std::nullopt;
}

// Every character needs its own non-empty case-sensitive entry; one gap drops the whole spelling,
// and the caller tries the next route. The letters are joined with spaces.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(const std::string& word) const {
    std::vector<std::string> pieces;
    for (std::string_view character : TtsText::characters(word)) {
        const auto it = caseSensitiveWordToPhonemes_.find(std::string(character));
        if (it == caseSensitiveWordToPhonemes_.end() || it->second.empty()) return std::nullopt;
        pieces.push_back(expandMisakiShorthand(joined(it->second)));
    }
    if (pieces.empty()) return std::nullopt;
    return joined(pieces, " ");
}

// Only fallback successes, lexicon matches, spellings and kept punctuation set `resolved`.
// Graphemes passed through after a G2P miss do not.
std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = TtsText::trimmedWhiteSpace(text);
    if (trimmed.empty()) return {};
    const std::vector<std::string> words = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));

    std::vector<std::string> output;
    int lexiconHits = 0, g2pHits = 0;
    bool resolved = false;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        const auto characters = TtsText::characters(word);
        bool allPunctuation = true;
        // A token made only of kept punctuation is copied verbatim and counts as resolved. Input
        // such as "..." therefore does not throw.
        for (std::string_view c : characters) allPunctuation = allPunctuation && isKeptPunctuation(c);
        if (allPunctuation) {
            output.push_back(word);
            resolved = true;
            continue;
        }
        // Listed initialisms are spelled before the lexicon is consulted, so they win over any
        // lexicon entry.
        if (EnglishInitialisms::letterNameOverrides().count(word) != 0) {
            if (auto spelled = spellAsLetterNames(word)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + word +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled pronunciation");
        }
        if (auto tokens = lookupLexicon(word); tokens && !tokens->empty()) {
            output.push_back(expandMisakiShorthand(joined(*tokens)));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Short all-capital words are spelled only after a lexicon miss, so a lexicon entry for a
        // word like "NASA" is preferred.
        if (isAsciiCapitalWord(word, characters.size())) {
            if (auto spelled = spellAsLetterNames(word)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // A null result, an empty result or an exception from the fallback all keep the raw word
        // in the output rather than dropping it.
        try {
            const auto tokens = fallback_(word);
            if (tokens && !tokens->empty()) {
                output.push_back(expandMisakiShorthand(joined(*tokens)));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + word + "'; passing graphemes");
                output.push_back(word);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + word + "': " + error.what() + "; passing graphemes");
            output.push_back(word);
        }
    }
    // With an empty main table, as in the G2P-only setup, the hit counts are not logged.
    if (!wordToPhonemes_.empty())
        logger_.debug("Phonemized " + std::to_string(words.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    if (!resolved) {
        std::string head;
        size_t count = 0;
        // At most the first 40 characters of the original, untrimmed text go into the error
        // message.
        for (std::string_view c : TtsText::characters(text)) {
            if (count++ == 40) break;
            head += c;
        }
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + head + "')");
    }
    return joined(output, " ");
}

// The phoneme string goes to the cleaner with the flag that adds the leading pad id.
std::vector<int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace vocalith
