/*
 * Chooses the pronunciation of single words and hyphenated compounds. lookup finds a lexicon row
 * through progressively looser keys, and applyRow picks one of the row's variants from the Context
 * built by the clause pass. Words missing from the lexicon go to oovPron, which tries s-suffix
 * stems, then letter spelling, then camel-case splitting. Spelled letters and single-letter pieces
 * take their names from letters_, with stress placed by letterNameWithStress.
 */
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Vocalith/TTS/LuxTts/G2p/LuxTtsG2p.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {
namespace {

constexpr std::string_view primary = "ˈ";
constexpr std::string_view secondary = "ˌ";

bool wordIsLetter(std::string_view character) {
    const char32_t c = TtsText::firstScalar(character);
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isUpperLetter(std::string_view character) {
    return u_isupper(static_cast<UChar32>(TtsText::firstScalar(character)));
}
bool isLowerLetter(std::string_view character) {
    return u_islower(static_cast<UChar32>(TtsText::firstScalar(character)));
}

// Characters are as split by TtsText::characters; an empty string gives an empty result.
std::string lastCharacter(std::string_view text) {
    const auto characters = TtsText::characters(text);
    return characters.empty() ? std::string() : std::string(characters.back());
}

std::string withoutLastCharacter(std::string_view text) {
    const auto characters = TtsText::characters(text);
    if (characters.empty()) return {};
    return std::string(text.substr(0, text.size() - characters.back().size()));
}

// Latin letters without their accents ("café" to "cafe"), for words the lexicon holds only unaccented.
std::optional<std::string> withoutAccents(std::string_view word) {
    // Pure ASCII has nothing to strip and skips ICU. NFKD splits letters from their accents and
    // also unfolds compatibility forms such as ligatures; nonspacing marks are then dropped.
    bool ascii = true;
    for (const char c : word) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString decomposed = nfkd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size()))),
        status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    std::string result;
    stripped.toUTF8String(result);
    // nullopt when stripping changed nothing, so callers skip a repeated lookup.
    if (result == word) return std::nullopt;
    return result;
}

}  // namespace

// Keys are tried in this order: exact (curly apostrophes straightened), lowercased, then the
// accent-free spelling exact and lowercased. E.g. "Café" misses twice, then "Cafe" and "cafe" are
// tried. The pointer refers into entries_.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = straightApostrophes(word);
    if (const auto found = entries_.find(key); found != entries_.end()) return &found->second;
    if (const auto found = entries_.find(TtsText::lowercased(key)); found != entries_.end())
        return &found->second;
    // Accented spellings of words the lexicon has plain ("café", "naïve").
    if (const auto plain = withoutAccents(key)) {
        if (const auto found = entries_.find(*plain); found != entries_.end()) return &found->second;
        if (const auto found = entries_.find(TtsText::lowercased(*plain)); found != entries_.end())
            return &found->second;
    }
    return nullptr;
}

std::optional<std::string> LuxTtsG2p::capitalsSpelling(std::string_view word) const {
    const auto characters = TtsText::characters(word);
    // Only words of two or more characters that are all letters and all uppercase are spelled,
    // unless listed in allcapsWords_. So "TV" is spelled, while "A" and "R2" are not.
    if (characters.size() < 2 || TtsText::uppercased(word) != word) return std::nullopt;
    for (const std::string_view character : characters)
        if (!wordIsLetter(character)) return std::nullopt;
    if (allcapsWords_.count(TtsText::lowercased(word))) return std::nullopt;
    return spellLetters(word);
}

LuxTtsG2p::Choice LuxTtsG2p::applyRow(const Row& row, const Context& context, RowRules rules) const {
    // The clause end wins over every other context; a row without a final form keeps mid.
    if (context.atEnd) return {row.final.value_or(row.mid)};
    // The reduced form is used only with no primary stress later in the clause and no break next.
    // Before a vowel it copies the row's linking pattern, and only when the reduced form ends like
    // mid. If the vowel form is mid plus "ɹ", the reduced form gains "ɹ". If the vowel form is mid
    // with "ɾ" in place of its last character, so is the reduced form: mid "ɪt", vowel "ɪɾ" and
    // unstr "ət" give "əɾ".
    if (row.unstr && !context.stressedAfter && !context.nextIsBreak) {
        const std::string& reduced = *row.unstr;
        if (context.nextFirstPhone && isVowel(*context.nextFirstPhone) && row.vowel && !row.mid.empty()) {
            const std::string last = lastCharacter(row.mid);
            if (*row.vowel == row.mid + "ɹ")
                return {std::string_view(reduced).ends_with(last) ? reduced + "ɹ" : reduced, true};
            if (*row.vowel == withoutLastCharacter(row.mid) + "ɾ")
                return {
                    std::string_view(reduced).ends_with(last) ? withoutLastCharacter(reduced) + "ɾ" : reduced,
                    true};
        }
        return {reduced, true};
    }
    // After the reduced case, variants go in this order: pause form before a break, r form before
    // "ɹ", vowel form before a vowel, start form at a clause start (never for compound tails),
    // else mid.
    if (context.nextIsBreak) return {row.pause.value_or(row.mid)};
    if (context.nextFirstPhone == "ɹ" && row.rvar) return {*row.rvar};
    if (context.nextFirstPhone && isVowel(*context.nextFirstPhone) && row.vowel) return {*row.vowel};
    if (rules == RowRules::all && context.atStart && row.start) return {*row.start};
    return {row.mid};
}

LuxTtsG2p::Choice LuxTtsG2p::selectWordChoice(std::string_view word, const Context& context) const {
    // All-caps spelling comes before homographs and the lexicon. A homograph form applies only
    // when the clause pass set a flag and the word has a form for it. It is used as stored, with
    // no end or linking variants.
    if (auto spelled = capitalsSpelling(word)) return {std::move(*spelled)};
    if (context.flag) {
        const auto forms = homographs_.find(TtsText::lowercased(word));
        if (forms != homographs_.end()) {
            const auto form = forms->second.find(*context.flag);
            if (form != forms->second.end()) return {form->second};
        }
    }
    const Row* row = lookup(word);
    if (!row) return {oovPron(word)};
    return applyRow(*row, context, RowRules::all);
}

std::string LuxTtsG2p::selectWord(std::string_view word, const Context& context) const {
    return selectWordChoice(word, context).pronunciation;
}

std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, const Context& context) const {
    std::string joined;
    // The whole compound is tried first with its hyphens, e.g. "well-known". Only if it is absent
    // are the parts read separately and joined with no space.
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "-") + part;
    if (const Row* row = lookup(joined)) return applyRow(*row, context, RowRules::all).pronunciation;
    std::string pronunciation;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // Non-final parts take the plain mid form. Only the last part reacts to context, and it
        // gets no start form.
        if (i + 1 < parts.size()) {
            const Row* row = lookup(part);
            pronunciation += row ? row->mid : oovPron(part);
        } else if (auto spelled = capitalsSpelling(part)) {
            pronunciation += *spelled;
        } else if (const Row* row = lookup(part)) {
            pronunciation += applyRow(*row, context, RowRules::compoundTail).pronunciation;
        } else {
            pronunciation += oovPron(part);
        }
    }
    return pronunciation;
}

std::string LuxTtsG2p::oovPron(std::string_view word) const {
    return oovPron(word, 0);
}

std::string LuxTtsG2p::oovPron(std::string_view word, int depth) const {
    const std::string w = TtsText::lowercased(straightApostrophes(word));
    // Possessive and plural endings are tried against a lexicon stem, e.g. "dogs'" finds "dog" and
    // suffixS adds the ending.
    for (const std::string_view ending : {std::string_view("'s"), std::string_view("s'")})
        if (std::string_view(w).ends_with(ending))
            if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - ending.size())))
                return suffixS(row->mid);
    if (std::string_view(w).ends_with("s"))
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    const auto characters = TtsText::characters(word);
    // All-caps words of two or more characters are spelled, unless they contain an apostrophe.
    if (characters.size() > 1 && TtsText::uppercased(word) == word &&
        word.find('\'') == std::string_view::npos)
        return spellLetters(word);
    const auto pieces = camelParts(word);
    // Pieces are always shorter than the word, so this ends; the bound guards against a rule change.
    if (pieces.size() < 2 || depth > 16) return spellLetters(word);
    std::string result;
    for (const std::string& piece : pieces) {
        std::string pronunciation;
        const auto pieceCharacters = TtsText::characters(piece);
        // A lone letter piece is read as that letter's name with primary stress. E.g. "eBook"
        // splits into "e" and "Book" and reads as the name of e followed by the row found for
        // "Book".
        if (pieceCharacters.size() == 1 && wordIsLetter(piece)) {
            const auto name = letters_.find(TtsText::lowercased(piece));
            pronunciation = letterNameWithStress(name == letters_.end() ? "" : name->second, primary);
        } else if (const Row* row = lookup(piece)) {
            pronunciation = row->mid;
        } else {
            pronunciation = oovPron(piece, depth + 1);
        }
        result += (result.empty() ? "" : " ") + pronunciation;
    }
    return result;
}

// The last character picks the ending: "ɪz" after s, z, ʃ and ʒ, "s" after other voiceless sounds,
// and "z" otherwise. E.g. "kæt" gives "kæts" and "bʌs" gives "bʌsɪz". An empty pronunciation stays
// empty.
std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    if (pronunciation.empty()) return {};
    const std::string last = lastCharacter(pronunciation);
    static const std::unordered_set<std::string> sibilant = {"s", "z", "ʃ", "ʒ"};
    static const std::unordered_set<std::string> voiceless = {"p", "t", "k", "f", "θ", "s", "ʃ"};
    if (sibilant.count(last)) return std::string(pronunciation) + "ɪz";
    if (voiceless.count(last)) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::vector<std::string> letters;
    const std::string lower = TtsText::lowercased(word);  // the characters below are views into it
    for (const std::string_view character : TtsText::characters(lower))
        if (wordIsLetter(character)) letters.emplace_back(character);
    std::string result;
    // Non-letters were dropped above. Every letter but the last gets secondary stress and the last
    // gets primary, and names are joined without spaces. A letter missing from letters_ even after
    // accent stripping contributes only its stress mark.
    for (size_t i = 0; i < letters.size(); ++i) {
        auto name = letters_.find(letters[i]);
        // An accented letter is read by its base letter's name.
        if (name == letters_.end())
            if (const auto plain = withoutAccents(letters[i])) name = letters_.find(*plain);
        result += letterNameWithStress(name == letters_.end() ? "" : name->second,
                                       i + 1 == letters.size() ? primary : secondary);
    }
    return result;
}

// Existing stress marks are removed and the new mark goes before the first vowel, e.g. "biː"
// becomes "bˈiː". A name with no vowel gets the mark in front, and an empty name yields the mark
// alone.
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::string bare;
    for (const std::string_view character : TtsText::characters(name))
        if (character != primary && character != secondary) bare += character;
    size_t offset = 0;
    for (const std::string_view character : TtsText::characters(bare)) {
        if (isVowel(character)) return bare.substr(0, offset) + std::string(mark) + bare.substr(offset);
        offset += character.size();
    }
    return std::string(mark) + bare;
}

// Splits at case changes. An uppercase run followed by lowercase letters gives up its last letter
// to start the next piece, so "XMLParser" yields "XML" and "Parser". Any other character starts a
// piece that runs over the lowercase letters and apostrophes after it, so "ab12" yields "ab", "1"
// and "2".
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto c = TtsText::characters(word);
    const size_t n = c.size();
    const auto lowerOrApostrophe = [&](size_t j) { return isLowerLetter(c[j]) || c[j] == "'"; };
    std::vector<std::string> pieces;
    std::string open;
    size_t j = 0;
    while (j < n) {
        if (isUpperLetter(c[j])) {
            size_t k = j;
            std::string run;
            while (k < n && isUpperLetter(c[k])) run += c[k++];
            const std::string_view lastOfRun = c[k - 1];
            j = k;
            if (j < n && lowerOrApostrophe(j)) {
                if (run.size() > lastOfRun.size())
                    pieces.push_back(run.substr(0, run.size() - lastOfRun.size()));
                open = std::string(lastOfRun);
                // The next pass takes the lowercase letters that follow into this piece.
                open += c[j++];
                while (j < n && lowerOrApostrophe(j)) open += c[j++];
                pieces.push_back(std::move(open));
                open.clear();
                continue;
            }
            pieces.push_back(std::move(run));
            open.clear();
            continue;
        }
        open += c[j++];
        while (j < n && lowerOrApostrophe(j)) open += c[j++];
        pieces.push_back(std::move(open));
        open.clear();
    }
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    return pieces;
}

// Stress marks are skipped; nullopt for an empty or stress-only string.
std::optional<std::string> LuxTtsG2p::firstPhone(std::string_view pronunciation) {
    for (const std::string_view character : TtsText::characters(pronunciation))
        if (character != primary && character != secondary) return std::string(character);
    return std::nullopt;
}

}  // namespace vocalith
