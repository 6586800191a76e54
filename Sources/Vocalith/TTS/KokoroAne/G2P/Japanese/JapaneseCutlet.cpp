/*
 * Turns Japanese text into phonemes. normalize folds small katakana, reads a tilde before a digit
 * as から, composes compatibility forms and spells each digit run in kana, all within maxTextBytes.
 * The tokenizer splits that text, and each token's reading is turned into hiragana. romajiTokens
 * joins neighbouring words of one class that the word list names, maps each word through
 * romajiWord and the kana rules, and decides the spacing. Finally spaces are collapsed,
 * parentheses become guillemets and the spaces beside the glottal stop are removed. Words with no
 * reading are counted and logged once per text.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"

#include <set>

#include <unicode/uchar.h>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet+Tables.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseNumberReader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

using japanese_kana::isIn;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("JapaneseCutlet");
    return instance;
}

bool isAscii(std::string_view text) {
    for (char c : text) {
        if (static_cast<uint8_t>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

// The test uses the Unicode general category Nd, so full-width and other-script digits count as
// well as ASCII ones; a string of more than one scalar never counts.
bool JapaneseCutlet::isDecimalDigit(std::string_view character) {
    const std::u32string scalars = TtsText::scalars(character);
    return scalars.size() == 1 && u_charType(static_cast<UChar32>(scalars[0])) == U_DECIMAL_DIGIT_NUMBER;
}

// Half-width katakana (U+FF61–U+FF9F) are composed as one run, so a half-width sound mark such as
// ﾞ folds into the kana before it (ｶﾞ becomes ガ) rather than standing alone.
std::string JapaneseCutlet::foldingHalfWidthForms(std::string_view text) {
    const std::u32string scalars = TtsText::scalars(text);
    std::string result, run;
    const auto flush = [&] {
        if (run.empty()) return;
        result += TtsText::compatibilityComposed(run);
        run.clear();
    };
    for (size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c >= 0xFF61 && c <= 0xFF9F) {
            run += TtsText::utf8(c);
            continue;
        }
        flush();
        // Only a full-width tilde directly before a decimal digit becomes the wave dash; anywhere
        // else it is kept.
        if (c == 0xFF5E && i + 1 < scalars.size() &&
            u_charType(static_cast<UChar32>(scalars[i + 1])) == U_DECIMAL_DIGIT_NUMBER) {
            result += "\u301C";
        } else {
            result += TtsText::utf8(c);
        }
    }
    flush();
    return result;
}

std::string JapaneseCutlet::normalize(std::string_view text) {
    const auto characters = TtsText::characters(text);
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::string_view c = characters[i];
        // A range such as 3〜5 reads as 3から5; a tilde not followed by a digit is kept as it stands.
        if ((c == "\u301C" || c == "\uFF5E") && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
            folded += "から";
            continue;
        }
        bool extended = false;
        // Small katakana extensions become their full-size kana, so the kana table needs no
        // entries for them.
        for (const auto& [small, full] : japanese_kana::katakanaPhoneticExtensions) {
            if (c == small) {
                folded += full;
                extended = true;
                break;
            }
        }
        if (!extended) folded += c;
    }
    // Compatibility composition can lengthen the text, so its size is checked again after this
    // step and not only on entry.
    const std::string composed = TtsText::compatibilityComposed(folded);
    const auto tooLong = [] {
        return KokoroAneError::inputProcessingFailed(
            "Japanese G2P cannot read a text that grows past " + std::to_string(maxTextBytes) +
            " bytes once its numbers and compatibility forms are spelled out.");
    };
    if (composed.size() > maxTextBytes) throw tooLong();

    std::string result, digits;
    result.reserve(composed.size());
    const auto flush = [&] {
        if (digits.empty()) return;
        // Every digit becomes several kana for the tokenizer: a run longer than any number one reads out is
        // refused rather than blown up into megabytes of kana.
        if (digits.size() > JapaneseNumberReader::maxDigitRun)
            throw KokoroAneError::inputProcessingFailed("Japanese G2P cannot read a run of " + std::to_string(digits.size()) +
                                                        " digits (at most " + std::to_string(JapaneseNumberReader::maxDigitRun) + ").");
        // The space sets each number's kana apart from the word before it; the later collapse of
        // spaces removes any doubles this makes.
        result += ' ';
        result += JapaneseNumberReader::hiragana(digits);
        digits.clear();
        // Checked after every number, so a text full of short numbers is refused as soon as it
        // passes the limit rather than at the end.
        if (result.size() > maxTextBytes) throw tooLong();
    };
    for (std::string_view c : TtsText::characters(composed)) {
        // Only ASCII digits are gathered here; full-width digits have already become ASCII in the
        // compatibility composition above.
        if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') {
            digits += c;
            continue;
        }
        flush();
        result += c;
    }
    flush();
    if (result.size() > maxTextBytes) throw tooLong();
    return result;
}

// Grouping starts at word i and takes the longest run of same-class words whose joined surfaces
// form a listed entry; if no run is listed, word i stands alone. Example: "東" and "京" of one class
// with "東京" listed give prefix lengths 3 and 6; the 6-byte prefix is tested first, matches, and
// the two words become one.
std::vector<JapaneseCutlet::Token> JapaneseCutlet::romajiTokens(const std::vector<Word>& words,
                                                                const std::unordered_set<std::string>& dictionaryWords) {
    // No compound can be longer than the longest listed entry, and only prefixes of a listed length can
    // match: without these bounds a long run of words of one class would make the grouping quadratic.
    size_t longestEntry = 0;
    // The set of entry lengths lets most prefixes be rejected without hashing their text.
    std::unordered_set<size_t> entryLengths;
    for (const auto& entry : dictionaryWords) {
        longestEntry = std::max(longestEntry, entry.size());
        entryLengths.insert(entry.size());
    }

    std::vector<Word> grouped;
    grouped.reserve(words.size());
    std::string joined;
    std::vector<size_t> prefixLengths;
    for (size_t i = 0; i < words.size();) {
        // Compounds of words i..k-1 within the run of i's class, shortest first, while they could still
        // be listed.
        joined.clear();
        prefixLengths.clear();
        // The loop stops at the first word of another class or at the end of the list.
        for (size_t k = i + 1; k <= words.size() && words[k - 1].charType == words[i].charType; ++k) {
            joined += words[k - 1].surface;
            // Once the joined text is longer than every entry, no longer prefix can match.
            if (joined.size() > longestEntry) break;
            prefixLengths.push_back(joined.size());
        }
        size_t end = i + 1;
        // Prefixes are tried longest first, so the longest listed compound wins.
        for (size_t n = prefixLengths.size(); n >= 1; --n) {
            if (entryLengths.count(prefixLengths[n - 1]) && dictionaryWords.count(joined.substr(0, prefixLengths[n - 1]))) {
                end = i + n;
                break;
            }
        }
        // The joined word keeps the first word's class and concatenates both the surfaces and the
        // readings.
        Word word{words[i].surface, words[i].hira, words[i].charType};
        for (size_t k = i + 1; k < end; ++k) {
            word.surface += words[k].surface;
            word.hira += words[k].hira;
        }
        grouped.push_back(std::move(word));
        i = end;
    }

    std::vector<Token> tokens;
    tokens.reserve(grouped.size());
    // An opening bracket puts a space on the token before it and takes none after itself. A
    // closing mark takes the space away from the token before it and keeps one after itself. Any
    // other token is followed by a space unless it is a space itself.
    for (const Word& word : grouped) {
        std::string phonemes = romajiWord(word);
        bool space = true;
        if (isIn(word.surface, japanese_kana::openingSurfaces) || isIn(phonemes, japanese_kana::openingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = true;
            space = false;
        } else if (isIn(word.surface, japanese_kana::closingSurfaces) ||
                   isIn(phonemes, japanese_kana::closingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = false;
            space = true;
        } else {
            space = phonemes != " ";
        }
        tokens.push_back(Token{std::move(phonemes), space});
    }
    // Any っ still left in a token's phonemes is dropped, so it is never passed on as text.
    for (Token& token : tokens) token.surface = TtsText::replacingAll(std::move(token.surface), "っ", "");
    return tokens;
}

std::string JapaneseCutlet::romajiWord(const Word& word) {
    // A word written entirely in ASCII passes through as it is.
    if (isAscii(word.surface)) return word.surface;
    // Symbol words map character by character through the kana table, and a character with no
    // entry is kept as is.
    if (word.charType == symbolClass) {
        std::string result;
        for (std::string_view c : TtsText::characters(word.surface)) {
            const std::string* entry = japanese_kana::kanaEntry(c);
            result += entry ? std::string_view(*entry) : c;
        }
        return result;
    }
    // A word the dictionary does not know in a class without kana (unknown kanji, Greek, Cyrillic) has no
    // reading to speak; phonemize reports these.
    if (word.charType != hiraganaClass) return {};
    // Each kana is mapped with its neighbours in view, so pairs and the sound of ん are decided by
    // singleMapping.
    const auto characters = TtsText::characters(word.hira);
    std::string result;
    for (size_t i = 0; i < characters.size(); ++i) {
        const std::optional<std::string_view> previous = i > 0 ? std::optional(characters[i - 1]) : std::nullopt;
        const std::optional<std::string_view> next =
            i + 1 < characters.size() ? std::optional(characters[i + 1]) : std::nullopt;
        result += singleMapping(previous, characters[i], next);
    }
    return result;
}

std::string JapaneseCutlet::phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                      const std::unordered_set<std::string>& words) {
    // An empty text returns early, before normalize and the tokenizer run.
    if (text.empty()) return {};
    const auto tokens = tokenizer.tokenize(normalize(text));
    std::vector<Word> readings;
    readings.reserve(tokens.size());
    for (const auto& token : tokens) {
        // The reading is taken from the pronunciation if there is one, then from the kana, and
        // last from the surface.
        const std::string& reading = !token.pron.empty() ? token.pron : !token.kana.empty() ? token.kana : token.surface;
        // Katakana tokens and every known token are treated as hiragana. Only unknown tokens keep
        // their own class, so romajiWord returns nothing just for unknown words outside the kana
        // and symbol classes.
        const int64_t charType = token.charType == katakanaClass ? hiraganaClass
                                 : token.isUnknown               ? token.charType
                                                                 : hiraganaClass;
        readings.push_back(Word{token.surface, katakanaToHiragana(reading), charType});
    }
    // Words that will not be spoken are reported rather than lost without a trace, in one line per text so
    // that a hostile text cannot flood the log.
    size_t unspoken = 0;
    std::set<int64_t> unspokenClasses;
    // The count uses the same test that makes romajiWord return an empty string: not symbol, not
    // hiragana, and not pure ASCII.
    for (const Word& word : readings) {
        if (word.charType != symbolClass && word.charType != hiraganaClass && !isAscii(word.surface)) {
            ++unspoken;
            unspokenClasses.insert(word.charType);
        }
    }
    if (unspoken > 0) {
        std::string classes;
        for (int64_t charType : unspokenClasses) classes += (classes.empty() ? "" : ", ") + std::to_string(charType);
        logger().warning("Japanese G2P has no reading for " + std::to_string(unspoken) + " unknown words (classes " +
                         classes + "); they are not spoken");
    }
    std::string joined;
    for (const Token& token : romajiTokens(readings, words)) {
        joined += token.surface;
        if (token.space) joined += ' ';
    }
    std::string spaced;
    // Splitting at spaces and rejoining the non-empty pieces collapses runs of spaces and trims
    // both ends.
    for (const auto& piece : TtsText::split(joined, ' ')) {
        if (piece.empty()) continue;
        if (!spaced.empty()) spaced += ' ';
        spaced += piece;
    }
    // Parentheses, listed among the opening and closing phonemes, come out as « and ».
    spaced = TtsText::replacingAll(TtsText::replacingAll(std::move(spaced), "(", "\u00AB"), ")", "\u00BB");
    // This runs last, after spaces are collapsed, so each glottal stop has at most one space on
    // either side.
    return removingSpacesAroundGlottalStop(spaced);
}

}  // namespace vocalith
