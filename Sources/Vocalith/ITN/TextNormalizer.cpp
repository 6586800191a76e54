#include "Vocalith/ITN/TextNormalizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>
#include <set>
#include <vector>

#include "TextNorm/lib/c_interface.h"
#include "TextNorm/lib/utf8.hpp"

namespace vocalith {
namespace {

constexpr std::array<std::string_view, 9> kAmbiguousWords = {"period", "dash", "colon", "pipe", "slash",
                                                             "dot",    "plus", "hash",  "percent"};
constexpr char32_t kFirstPlaceholder = 0xE000;
constexpr char32_t kLastPlaceholder = 0xF8FF;

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isAmbiguous(std::string_view word) {
    const std::string lowered = asciiLower(word);
    for (const std::string_view candidate : kAmbiguousWords)
        if (lowered == candidate) return true;
    return false;
}

// Copies the text up to its first NUL (what the library sees), calls the function and takes its result.
std::optional<std::string> callText(const std::function<char*(const char*)>& function, const std::string& text) {
    const std::string argument(text.c_str());
    char* out = function(argument.c_str());
    if (out == nullptr) return std::nullopt;
    std::string result(out);
    nemo_free_string(out);
    return result;
}

std::string callTextOr(const std::function<char*(const char*)>& function, const std::string& text) {
    auto result = callText(function, text);
    return result ? std::move(*result) : text;
}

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
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString left = nfc->normalize(icu::UnicodeString::fromUTF8(a), status);
    const icu::UnicodeString right = nfc->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

}  // namespace

TextNormalizer::TextNormalizer() : TextNormalizer(defaultLexicalTagger()) {}

TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalTagger> tagger)
    : tagger_(tagger ? std::move(tagger) : defaultLexicalTagger()) {}

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

std::pair<std::string, TextNormalizer::RestoreMap> TextNormalizer::maskAmbiguousWords(const std::string& text) const {
    struct Word {
        std::string_view text;
        std::size_t offset;
    };
    std::vector<Word> words;
    bool anyAmbiguous = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', i), text.size());
        words.push_back({std::string_view(text).substr(i, end - i), i});
        anyAmbiguous = anyAmbiguous || isAmbiguous(words.back().text);
        i = end;
    }
    if (!anyAmbiguous) return {text, {}};

    // Placeholders skip every private-use character the text already holds, so restoring touches only ours.
    const std::set<char32_t> present = codePointsOf(text);
    char32_t next = kFirstPlaceholder;
    RestoreMap restore;
    std::string masked;
    for (const Word& word : words) {
        if (!masked.empty()) masked += ' ';
        while (next <= kLastPlaceholder && present.count(next) != 0) ++next;
        // Ask about this occurrence, by its own position.
        const std::optional<LexicalClass> tag =
            isAmbiguous(word.text) && words.size() >= 2 && next <= kLastPlaceholder
                ? tagger_->lexicalClassAt(text, word.offset)
                : std::nullopt;
        if (tag == LexicalClass::noun || tag == LexicalClass::verb || tag == LexicalClass::adjective ||
            tag == LexicalClass::adverb) {
            masked += utf8(next);
            restore.emplace(next, std::string(word.text));
            ++next;
        } else {
            masked += word.text;
        }
    }
    return {masked, restore};
}

std::string TextNormalizer::normalizeMasked(const std::string& text,
                                            const std::function<char*(const char*)>& function) const {
    const auto [masked, restore] = maskAmbiguousWords(text);
    auto result = callText(function, masked);
    if (!result) return text;
    for (const auto& [placeholder, word] : restore) replaceAll(*result, utf8(placeholder), word);
    return *result;
}

std::string TextNormalizer::normalize(const std::string& text) const { return callTextOr(nemo_normalize, text); }

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    return normalizeMasked(text, nemo_normalize_sentence);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, uint32_t maxSpanTokens) const {
    return normalizeMasked(text, [maxSpanTokens](const char* input) {
        return nemo_normalize_sentence_with_options(input, 0, maxSpanTokens, 0);
    });
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    if (canonicallyEqual(text, result.text)) return result;
    ASRResult changed = result;
    changed.text = std::move(text);
    changed.performanceMetrics.reset();
    return changed;
}

std::string TextNormalizer::tnNormalize(const std::string& text) const { return callTextOr(nemo_tn_normalize, text); }

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const {
    return callTextOr(nemo_tn_normalize_sentence, text);
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    nemo_add_rule(std::string(spoken.c_str()).c_str(), std::string(written.c_str()).c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const { return nemo_remove_rule(spoken.c_str()) != 0; }

void TextNormalizer::clearRules() const { nemo_clear_rules(); }

int TextNormalizer::ruleCount() const { return static_cast<int>(nemo_rule_count()); }

std::optional<std::string> TextNormalizer::version() const {
    const char* v = nemo_version();
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace vocalith
