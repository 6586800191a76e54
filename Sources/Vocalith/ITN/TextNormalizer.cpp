/*
 * Runs the text-normalisation library's C functions on std::string input and returns their output
 * as std::string. A null result from the library falls back to the input text, and each returned
 * buffer is copied and then freed with nemo_free_string. Sentence-level inverse normalisation goes
 * through an extra step. Spoken names of marks and symbols (from the library's English punctuation
 * list) that the lexical tagger reads as a noun, verb, adjective or adverb are swapped for Unicode
 * private-use placeholders. The library then runs on the masked text, and the original words are
 * put back afterwards. Rule management and the version query forward directly to the C interface.
 */
#include "Vocalith/ITN/TextNormalizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>
#include <vector>

#include "TextNorm/itn/en/punctuation.hpp"
#include "TextNorm/lib/c_interface.h"
#include "TextNorm/lib/drivers.hpp"
#include "TextNorm/lib/utf8.hpp"

namespace vocalith {
namespace {

// The private-use range is 6400 code points. Once every one is present in the text or already
// handed out, nothing more is masked.
constexpr char32_t kFirstPlaceholder = 0xE000;
constexpr char32_t kLastPlaceholder = 0xF8FF;

// Folds only bytes 'A'..'Z', so UTF-8 multibyte sequences pass through unchanged.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The names of marks and symbols that the library's sentence chain turns into signs, one word
// ("period", "comma") or two ("question mark"; `second` is empty for one word).
struct SignName {
    std::string first;
    std::string second;
};

// Built once on first use. Each library name is split at its first space, so a name with more than
// one space keeps the whole remainder in `second`.
const std::vector<SignName>& signNames() {
    static const std::vector<SignName> names = [] {
        std::vector<SignName> out;
        for (const std::string_view name : textnorm::itn::en::punctuation::names()) {
            const std::size_t space = name.find(' ');
            if (space == std::string_view::npos)
                out.push_back({std::string(name), {}});
            else
                out.push_back({std::string(name.substr(0, space)), std::string(name.substr(space + 1))});
        }
        return out;
    }();
    return names;
}

// Matches either word of any name, so a lone "question" counts. The caller only uses this to
// decide whether any masking is worth attempting.
bool isSignWord(std::string_view piece) {
    const std::string lowered = asciiLower(piece);
    return std::any_of(signNames().begin(), signNames().end(),
                       [&](const SignName& n) { return n.first == lowered || n.second == lowered; });
}

bool isOneWordSign(std::string_view piece) {
    const std::string lowered = asciiLower(piece);
    return std::any_of(signNames().begin(), signNames().end(),
                       [&](const SignName& n) { return n.second.empty() && n.first == lowered; });
}

// Both words must match, in order, against a two-word entry.
bool isTwoWordSign(std::string_view first, std::string_view second) {
    const std::string a = asciiLower(first);
    const std::string b = asciiLower(second);
    return std::any_of(signNames().begin(), signNames().end(),
                       [&](const SignName& n) { return !n.second.empty() && n.first == a && n.second == b; });
}

// A space-separated word and the pieces the sentence chain cuts it into ("dot." is "dot" and "."):
// a sign name is compared with a piece, never with the word and the marks attached to it.
struct MaskWord {
    std::string_view text;
    std::size_t offset = 0;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;  // offset in the word, length
};

// Maps each pretoken back to its byte offset by searching forward from the end of the previous
// one. For example, "dot." gives (0,3) and (3,1).
std::vector<std::pair<std::size_t, std::size_t>> piecesOf(std::string_view word) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t at = 0;
    for (const textnorm::Pretoken& token : textnorm::pretokenize(word)) {
        const std::size_t found = word.find(token.text, at);
        // Text the tokenizer does not give back byte for byte (not UTF-8): no piece is masked.
        if (found == std::string_view::npos) return {};
        out.emplace_back(found, token.text.size());
        at = found + token.text.size();
    }
    return out;
}

// Copies the text up to its first NUL (what the library sees), calls the function and takes its result.
std::optional<std::string> callText(const std::function<char*(const char*)>& function,
                                    const std::string& text) {
    // Building a string from c_str() cuts it at the first NUL, so the library and the placeholder
    // search see the same text.
    const std::string argument(text.c_str());
    char* out = function(argument.c_str());
    if (out == nullptr) return std::nullopt;
    // The result is copied before the library buffer is freed, so the returned string owns its
    // bytes.
    std::string result(out);
    nemo_free_string(out);
    return result;
}

std::string callTextOr(const std::function<char*(const char*)>& function, const std::string& text) {
    auto result = callText(function, text);
    return result ? std::move(*result) : text;
}

// Ill-formed sequences are skipped, but `i` still advances to the end that scanUtf8Sequence
// reports.
std::set<char32_t> codePointsOf(std::string_view text) {
    std::set<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        bool wellFormed = true;
        const std::size_t end = textnorm::text::scanUtf8Sequence(text, i, wellFormed);
        if (wellFormed) out.insert(textnorm::text::decodeUtf8Sequence(text, i, end));
        i = end;
    }
    return out;
}

std::string utf8(char32_t c) {
    std::string out;
    textnorm::text::appendUtf8(out, c);
    return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The next search starts after the inserted text, so a replacement is never rescanned.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
    // Byte-equal strings skip the ICU call.
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If the NFC instance cannot be obtained, the strings count as different.
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString left = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    // Both normalize calls share `status`, so a failure in either one makes the strings compare
    // unequal.
    return U_SUCCESS(status) && left == right;
}

}  // namespace

TextNormalizer::TextNormalizer() : TextNormalizer(defaultLexicalTagger()) {}

// A null tagger is replaced by the default tagger, so `tagger_` is never null.
TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalTagger> tagger)
    : tagger_(tagger ? std::move(tagger) : defaultLexicalTagger()) {}

// A single process-wide instance, built on first call with the default tagger.
TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

std::pair<std::string, TextNormalizer::RestoreMap> TextNormalizer::maskAmbiguousWords(
    const std::string& text) const {
    std::vector<MaskWord> words;
    bool anyAmbiguous = false;
    // Splits on ASCII spaces only. When masking happens, words are rejoined with single spaces, so
    // leading, trailing and repeated spaces are not kept.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // find returns npos for the last word; min clamps it to the text's end.
        const std::size_t end = std::min(text.find(' ', i), text.size());
        MaskWord word{std::string_view(text).substr(i, end - i), i, {}};
        word.pieces = piecesOf(word.text);
        for (const auto& [at, length] : word.pieces)
            anyAmbiguous = anyAmbiguous || isSignWord(word.text.substr(at, length));
        words.push_back(std::move(word));
        i = end;
    }
    // Text with no sign word anywhere is returned unchanged, spacing included.
    if (!anyAmbiguous) return {text, {}};

    // Placeholders skip every private-use character the text already holds, so restoring touches only ours.
    const std::set<char32_t> present = codePointsOf(text);
    char32_t next = kFirstPlaceholder;
    RestoreMap restore;
    std::string masked;
    // Asks about the name whose (last) word starts at `offset`, and masks it when the tagger reads a word.
    const auto masks = [&](std::size_t offset) {
        while (next <= kLastPlaceholder && present.count(next) != 0) ++next;
        // Text of a single word is never masked. Note that `next` has already moved past
        // placeholders the text holds even when this returns false.
        if (words.size() < 2 || next > kLastPlaceholder) return false;
        // The tagger reads the original text at the word's byte offset, so it sees the word in its
        // real context.
        const std::optional<LexicalClass> tag = tagger_->lexicalClassAt(text, offset);
        return tag == LexicalClass::noun || tag == LexicalClass::verb || tag == LexicalClass::adjective ||
               tag == LexicalClass::adverb;
    };
    const auto mask = [&](std::string name) {
        // The placeholder takes the name's place and is recorded with the name's original
        // spelling. It is used once, then `next` moves on.
        masked += utf8(next);
        restore.emplace(next, std::move(name));
        ++next;
    };
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (!masked.empty()) masked += ' ';
        const MaskWord& word = words[w];
        std::size_t copied = 0;  // bytes of the word written so far
        for (std::size_t p = 0; p < word.pieces.size(); ++p) {
            const auto [at, length] = word.pieces[p];
            const std::string_view piece = word.text.substr(at, length);
            // A two-word name ends this word and starts the next: "question mark", "at sign".
            if (p + 1 == word.pieces.size() && at + length == word.text.size() && w + 1 < words.size() &&
                !words[w + 1].pieces.empty() && words[w + 1].pieces[0].first == 0) {
                const MaskWord& following = words[w + 1];
                const std::string_view second = following.text.substr(0, following.pieces[0].second);
                if (isTwoWordSign(piece, second) && masks(following.offset)) {
                    // Copies any marks in this word that come before the name, such as an opening
                    // quote.
                    masked += word.text.substr(copied, at - copied);
                    mask(std::string(piece) + " " + std::string(second));
                    masked += following.text.substr(second.size());
                    copied = word.text.size();
                    // The following word is consumed. `copied` set to the full size makes the tail
                    // copy below add nothing.
                    ++w;
                    break;
                }
            }
            // Reached when no two-word name applies, including when the pair matched but the
            // tagger declined. The single piece is then checked on its own.
            if (isOneWordSign(piece) && masks(word.offset + at)) {
                masked += word.text.substr(copied, at - copied);
                mask(std::string(piece));
                copied = at + length;
            }
        }
        // Copies whatever follows the last masked piece, or the whole word if nothing was masked.
        masked += word.text.substr(copied);
    }
    return {masked, restore};
}

std::string TextNormalizer::normalizeMasked(const std::string& text,
                                            const std::function<char*(const char*)>& function) const {
    const auto [masked, restore] = maskAmbiguousWords(text);
    auto result = callText(function, masked);
    // On library failure, the original unmasked text is returned, not the masked one.
    if (!result) return text;
    // Each placeholder is restored everywhere it appears in the output, even if the library moved
    // it.
    for (const auto& [placeholder, word] : restore) replaceAll(*result, utf8(placeholder), word);
    return *result;
}

std::string TextNormalizer::normalize(const std::string& text) const {
    // Expression-level normalisation is not masked.
    return callTextOr(nemo_normalize, text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    return normalizeMasked(text, nemo_normalize_sentence);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    return normalizeMasked(text, [maxSpanTokens](const char* input) {
        return nemo_normalize_sentence_with_options(input, 0, maxSpanTokens, 0);
    });
}

// The input is returned unchanged, metrics included, when the output differs only in Unicode
// composition. Any real change clears performanceMetrics on the copy.
ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    if (canonicallyEqual(text, result.text)) return result;
    ASRResult changed = result;
    changed.text = std::move(text);
    changed.performanceMetrics.reset();
    return changed;
}

std::string TextNormalizer::tnNormalize(const std::string& text) const {
    return callTextOr(nemo_tn_normalize, text);
}

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const {
    return callTextOr(nemo_tn_normalize_sentence, text);
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    // Both strings are cut at their first NUL before being passed on.
    nemo_add_rule(std::string(spoken.c_str()).c_str(), std::string(written.c_str()).c_str());
}

// Any nonzero library result counts as removed.
bool TextNormalizer::removeRule(const std::string& spoken) const {
    return nemo_remove_rule(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    nemo_clear_rules();
}

int TextNormalizer::ruleCount() const {
    return static_cast<int>(nemo_rule_count());
}

std::optional<std::string> TextNormalizer::version() const {
    const char* v = nemo_version();
    // The version string is copied and not freed here.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace vocalith
