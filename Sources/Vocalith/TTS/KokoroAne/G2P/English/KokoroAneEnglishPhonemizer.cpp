/*
 * Turns English text into one phoneme string. Text is trimmed, curly and modifier apostrophes
 * become ASCII, and it is split into word and single-character tokens. Each word is resolved in
 * turn through the custom lexicon, the letter-name overrides, the case-sensitive and lowercase
 * tables, spelled capitals, compound and plain possessives, hyphen parts, and last the caller's
 * fallback. Allowed punctuation is glued onto the element before it, and the elements are joined
 * with spaces. The tables live in one shared immutable block, so copies of the phonemizer read the
 * same data.
 */
#include "Vocalith/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"

#include <unicode/uchar.h>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/English/EnglishInitialisms.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// Only the first scalar of a grapheme cluster is tested, so a letter carrying combining marks
// still counts as a letter.
bool isLetterOrNumber(std::string_view character) {
    const char32_t c = TtsText::firstScalar(character);
    return TtsText::isAlphabetic(c) || TtsText::isNumeric(c);
}

std::string joined(const std::vector<std::string>& tokens) {
    std::string out;
    for (const std::string& token : tokens) out += token;
    return out;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The suffix of a possessive after the stem's last phoneme.
std::string possessiveSuffix(std::string_view stemPhonemes) {
    const auto characters = TtsText::characters(stemPhonemes);
    const std::string_view last = characters.empty() ? std::string_view() : characters.back();
    static const std::unordered_set<std::string_view> voiceless = {"p", "t", "k", "f", "\u03B8"};
    static const std::unordered_set<std::string_view> sibilants = {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"};
    // An empty stem gives an empty last character, which matches neither set and yields "z". A
    // stem ending in "t" yields "s", and one ending in "s" yields U+1D7B followed by "z".
    if (voiceless.count(last) != 0) return "s";
    if (sibilants.count(last) != 0) return "\u1D7Bz";
    return "z";
}

// The position is the apostrophe's index. The letters after it are gathered, lowercased and
// checked with the apostrophe in front, so "'Tis" becomes "'tis" and matches, while "'hello" does
// not.
bool startsKnownLeadingApostropheWord(const std::vector<std::string_view>& characters, size_t position) {
    if (position + 1 >= characters.size() || !TtsText::isAlphabetic(TtsText::firstScalar(characters[position + 1])))
        return false;
    std::string run;
    for (size_t i = position + 1; i < characters.size() && TtsText::isAlphabetic(TtsText::firstScalar(characters[i])); ++i)
        run += characters[i];
    static const std::unordered_set<std::string> words = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return words.count("'" + TtsText::lowercased(run)) != 0;
}

}  // namespace

// Moving every table into one shared const block lets copies of the phonemizer share the tables
// instead of duplicating them.
KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : tables_(std::make_shared<const Tables>(Tables{std::move(wordToPhonemes), std::move(caseSensitiveWordToPhonemes),
                                                    std::move(customLexicon), std::move(allowedPunctuation)})) {}

// Folding these three apostrophe forms into ASCII lets the splitter and every lexicon lookup deal
// with a single apostrophe character.
std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : TtsText::scalars(text))
        out += (c == U'\u2019' || c == U'\u2018' || c == U'\u02BC') ? std::string("'") : TtsText::utf8(c);
    return out;
}

// Hyphens stay inside words, and whitespace ends a word. Any other non-word character becomes its
// own token. For example "dogs' don't" gives "dogs", "'", "don't".
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = TtsText::characters(text);
    std::vector<std::string> tokens;
    std::string word;
    // A moved-from string is only valid and unspecified, so clear() is needed to make sure the
    // next word starts empty.
    const auto flush = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        word.clear();
    };
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isWhiteSpace(first)) {
            flush();
        } else if (character == "'") {
            const bool nextIsWordCharacter = i + 1 < characters.size() && isLetterOrNumber(characters[i + 1]);
            // An apostrophe is kept inside a word only when a letter or digit follows. A trailing
            // one, as in "dogs'", ends the word and stands alone.
            if (!word.empty() && nextIsWordCharacter) {
                word += character;
            } else if (!word.empty()) {
                flush();
                tokens.emplace_back(character);
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                word += character;
            } else {
                tokens.emplace_back(character);
            }
        } else if (isLetterOrNumber(character) || character == "-") {
            word += character;
        } else {
            flush();
            tokens.emplace_back(character);
        }
    }
    flush();
    return tokens;
}

// Keeps only letters, combining marks, decimal digits and apostrophes of the lowercased word. For
// example "Rock-N-Roll" gives "rocknroll" and "Don't!" gives "don't".
std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::string out;
    for (char32_t c : TtsText::scalars(TtsText::lowercased(word))) {
        const int8_t type = u_charType(static_cast<UChar32>(c));
        const bool letterOrMark = (U_GC_L_MASK | U_GC_M_MASK) & U_MASK(type);
        if (letterOrMark || type == U_DECIMAL_DIGIT_NUMBER || c == U'\'') out += TtsText::utf8(c);
    }
    return out;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::customEntry(const std::string& word) const {
    const auto& custom = tables_->customLexicon;
    if (auto it = custom.find(word); it != custom.end()) return it->second;
    if (auto it = custom.find(normalizeKey(word)); it != custom.end()) return it->second;
    return std::nullopt;
}

// Lookups run in this order: exact word, then key in the case-sensitive table, then lowercased
// word, then key in the lowercase table. The first hit ends the search, so an empty first hit
// returns nothing even if a later lookup would match.
std::optional<std::string> KokoroAneEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const std::string key = normalizeKey(word);
    const Table& exact = tables_->caseSensitiveWordToPhonemes;
    const Table& lower = tables_->wordToPhonemes;
    const std::vector<std::string>* found = nullptr;
    if (auto it = exact.find(word); it != exact.end()) found = &it->second;
    else if (auto it2 = exact.find(key); it2 != exact.end()) found = &it2->second;
    else if (auto it3 = lower.find(TtsText::lowercased(word)); it3 != lower.end()) found = &it3->second;
    else if (auto it4 = lower.find(key); it4 != lower.end()) found = &it4->second;
    if (found == nullptr || found->empty()) return std::nullopt;
    return joined(*found);
}

// Every character must have its own case-sensitive entry, and the letters are separated by spaces.
// For example "AI" gives the entry for "A", a space, then the entry for "I". One missing letter
// makes the whole spelling fail.
std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    const auto characters = TtsText::characters(word);
    if (characters.empty()) return std::nullopt;
    std::string out;
    for (std::string_view character : characters) {
        const auto it = tables_->caseSensitiveWordToPhonemes.find(std::string(character));
        if (it == tables_->caseSensitiveWordToPhonemes.end() || it->second.empty()) return std::nullopt;
        if (!out.empty()) out += ' ';
        out += joined(it->second);
    }
    return out;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                      const std::string& lowered) const {
    // Here the stem is looked up whole rather than split on hyphens, so "mother-in-law's" can use
    // a lexicon entry for "mother-in-law".
    if (word.find('-') == std::string::npos || !endsWith(lowered, "'s")) return std::nullopt;
    const std::string stem = word.substr(0, word.size() - 2);
    if (stem.empty() || stem.back() == '\'') return std::nullopt;
    std::optional<std::string> phonemes = customEntry(stem);
    if (!phonemes) phonemes = lookupMisakiWord(stem);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return *phonemes + possessiveSuffix(*phonemes);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                                                 const Fallback& fallback) const {
    // Each part goes back through resolveWord, which may itself use the fallback. If any part
    // resolves to nothing, the whole compound is rejected.
    const std::vector<std::string> parts = TtsText::split(word, '-');
    if (parts.size() < 2) return std::nullopt;
    std::string out;
    for (const std::string& part : parts) {
        const auto phonemes = resolveWord(part, allowFallback, fallback);
        if (!phonemes || phonemes->empty()) return std::nullopt;
        if (!out.empty()) out += ' ';
        out += *phonemes;
    }
    return out;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolvePossessive(const std::string& word, const std::string& lowered,
                                                                         const Fallback& fallback) const {
    // Requiring more than two characters stops a bare "'s" from being stripped to an empty stem.
    if (TtsText::characters(lowered).size() <= 2 || !endsWith(lowered, "'s")) return std::nullopt;
    const std::string stem = word.substr(0, word.size() - 2);
    if (stem.empty() || stem.back() == '\'') return std::nullopt;
    // The stem is resolved without the fallback. An unknown stem therefore drops through, and the
    // fallback then gets the whole key with its apostrophe, such as "zorp's".
    const auto phonemes = resolveWord(stem, false, fallback);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return *phonemes + possessiveSuffix(*phonemes);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    const std::string lowered = TtsText::lowercased(word);
    // A custom entry overrides everything, including the letter-name overrides, and so does a
    // table entry that comes before any capital spelling.
    if (auto custom = customEntry(word)) return custom;
    if (EnglishInitialisms::letterNameOverrides().count(word) != 0) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning("Letter-name override '" + word + "' unspellable (missing per-letter lexicon entries); " +
                         "falling back to the bundled pronunciation");
    }
    if (auto found = lookupMisakiWord(word)) return found;
    const auto characters = TtsText::characters(word);
    // Spelling is tried only after the tables fail, so an all-capital word with its own entry
    // keeps that entry. "FBI" has three alphabetic capitals and, if unlisted, is spelled letter by
    // letter.
    if (characters.size() >= 2 && characters.size() <= 5) {
        bool allCapitals = true;
        for (std::string_view character : characters) {
            const char32_t c = TtsText::firstScalar(character);
            allCapitals = allCapitals && TtsText::isAlphabetic(c) && TtsText::isUppercase(c);
        }
        if (allCapitals)
            if (auto spelled = spellAsLetterNames(word)) return spelled;
    }
    if (auto compound = resolveWholeCompoundPossessive(word, lowered)) return compound;
    if (word.find('-') != std::string::npos)
        if (auto compound = resolveHyphenatedCompound(word, allowFallback, fallback)) return compound;
    if (auto possessive = resolvePossessive(word, lowered, fallback)) return possessive;
    // The fallback receives the normalized key, not the original word, so case and hyphens never
    // reach it.
    if (!allowFallback || key.empty() || !fallback) return std::nullopt;
    std::optional<std::vector<std::string>> tokens;
    try {
        tokens = fallback(key);
    } catch (const std::exception& error) {
        logger().warning("G2P failed on word '" + key + "': " + error.what());
        // The error is logged and rethrown, so a failing fallback aborts the whole phonemize call
        // rather than dropping one word.
        throw;
    }
    // Nil or empty tokens drop only this word, which the phonemize loop then skips.
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
        return std::nullopt;
    }
    return joined(*tokens);
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string trimmed = TtsText::trimmedWhiteSpace(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> elements;
    for (const std::string& token : splitWords(normalizeApostrophes(trimmed))) {
        // A lone "-" reaches this check as a one-character token that is not a letter or number,
        // so it is treated as punctuation.
        if (TtsText::characters(token).size() == 1 && !isLetterOrNumber(token)) {
            if (tables_->allowedPunctuation.count(token) == 0) continue;
            // Punctuation before any word starts the first element. Later punctuation attaches to
            // the previous element with no space, so "Hi, there" keeps the comma on the first
            // word's phonemes.
            if (elements.empty()) elements.push_back(token);
            else elements.back() += token;
            continue;
        }
        if (auto phonemes = resolveWord(token, true, fallback)) elements.push_back(std::move(*phonemes));
    }
    std::string out;
    for (size_t i = 0; i < elements.size(); ++i) out += (i ? " " : "") + elements[i];
    // Input made only of unresolvable words or disallowed punctuation ends here and throws, rather
    // than returning an empty string.
    if (out.empty()) throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return out;
}

}  // namespace vocalith
