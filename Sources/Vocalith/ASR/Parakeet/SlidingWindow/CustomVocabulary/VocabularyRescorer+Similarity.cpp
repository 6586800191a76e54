/*
 * Supplies the text helpers the rescoring passes compare with: lowercasing and splitting into
 * characters, an edit-distance similarity, and a normaliser that keeps only letters, marks,
 * numbers, apostrophes and hyphens. prepareNormalizedForms fills the vocabulary-wide set of
 * normalised texts and the alias groups keyed by lowercased term text. buildNormalizedForms reads
 * those groups to give each term its canonical and alias forms without redoing the merge. The
 * capitalisation and word-boundary helpers work on whole grapheme clusters.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

constexpr std::string_view wordBoundaryMarker = "\xE2\x96\x81";  // U+2581

// Accepts letters, marks and numbers by Unicode general category. Negative values, which U8_NEXT
// yields for malformed bytes, are rejected.
bool isAlphanumeric(int32_t c) {
    return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Returns the first grapheme cluster of text, or an empty view when graphemeBoundaries gives fewer
// than two boundaries.
std::string_view firstCharacter(std::string_view text) {
    const auto boundaries = graphemeBoundaries(text);
    return boundaries.size() < 2 ? std::string_view() : text.substr(0, boundaries[1]);
}

}  // namespace

VocabularyRescorer::SimilarityText VocabularyRescorer::similarityText(std::string_view text) {
    return StringUtils::characters(StringUtils::lowercased(text));
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return characterSimilarity(similarityText(a), similarityText(b));
}

// Computes 1 minus the edit distance over the longer length: 'kitten' and 'sitting' differ by 3 of
// 7, giving about 0.571. Two empty texts count as identical.
float VocabularyRescorer::characterSimilarity(const SimilarityText& left, const SimilarityText& right) {
    const size_t longest = std::max(left.size(), right.size());
    if (longest < 1) return 1.0f;
    const int distance = StringUtils::levenshteinDistance(left, right);
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longest);
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    const std::string lowered = StringUtils::lowercased(text);
    std::string output;
    output.reserve(lowered.size());
    // Starting as if after a space drops leading white space and folds each run of tabs, newlines
    // and spaces into one space. Other characters, punctuation and malformed bytes included, are
    // dropped without leaving a gap, so 'Hello,  World!' becomes 'hello world' and 'a.b' becomes
    // 'ab'.
    bool lastWasSpace = true;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(lowered.size());
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(lowered.data(), offset, length, c);
        if (isAlphanumeric(c) || c == '\'' || c == '-') {
            output.append(lowered, static_cast<size_t>(start), static_cast<size_t>(offset - start));
            lastWasSpace = false;
        } else if (c == '\t' || c == '\n' || c == ' ') {
            if (!lastWasSpace) output += ' ';
            lastWasSpace = true;
        }
    }
    // Only a trailing space can remain to be trimmed: nothing else the loop keeps is white space.
    while (!output.empty() && output.back() == ' ') output.pop_back();
    return output;
}

// The canonical form comes first without an alias, followed by each alias carrying its written
// text. An empty or already seen normalised text is skipped.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const std::string& canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    std::set<std::string> seen;
    const auto add = [&](const std::string& text, std::optional<std::string> alias) {
        auto normalized = normalizeForSimilarity(text);
        if (normalized.empty() || !seen.insert(normalized).second) return;
        const int64_t words = spaceSeparatedWordCount(normalized);
        forms.push_back({std::move(normalized), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

void VocabularyRescorer::prepareNormalizedForms() {
    for (const auto& term : vocabulary_.terms) {
        const auto add = [&](const std::string& text) {
            auto normalized = normalizeForSimilarity(text);
            if (!normalized.empty()) vocabularyNormalizedSet_.insert(std::move(normalized));
        };
        add(term.text);
        if (!term.aliases) continue;
        // Terms with the same lowercased text share one group, so their aliases are merged.
        // written removes exact repeated spellings, and normalized removes repeated forms.
        AliasGroup& group = aliasGroups_[term.textLowercased];
        for (const auto& alias : *term.aliases) {
            add(alias);
            if (!group.written.insert(alias).second) continue;
            auto normalized = normalizeForSimilarity(alias);
            if (normalized.empty() || !group.normalized.insert(normalized).second) continue;
            const int64_t words = spaceSeparatedWordCount(normalized);
            group.forms.push_back({std::move(normalized), words, alias});
        }
    }
}

// The forms normalizedForms gives for the term's text with the aliases of its group and then its own:
// the group's were merged once, so a call costs the forms it returns.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
    std::vector<NormalizedForm> forms;
    const std::string canonical = normalizeForSimilarity(term.text);
    if (!canonical.empty()) forms.push_back({canonical, spaceSeparatedWordCount(canonical), std::nullopt});
    const auto found = aliasGroups_.find(term.textLowercased);
    const AliasGroup* group = found == aliasGroups_.end() ? nullptr : &found->second;
    if (group) {
        forms.reserve(forms.size() + group->forms.size());
        for (const auto& form : group->forms) {
            // The canonical form is already first, so a group form equal to it is left out.
            if (form.normalized != canonical) forms.push_back(form);
        }
    }
    if (!term.aliases) return forms;
    // A term of the vocabulary brings nothing new here; one from elsewhere may.
    std::unordered_set<std::string> added;
    // Aliases already merged into the group, by spelling or by form, are skipped, as are
    // duplicates among the term's own aliases.
    for (const auto& alias : *term.aliases) {
        if (group && group->written.contains(alias)) continue;
        auto normalized = normalizeForSimilarity(alias);
        if (normalized.empty() || normalized == canonical ||
            (group && group->normalized.contains(normalized)) || !added.insert(normalized).second) {
            continue;
        }
        const int64_t words = spaceSeparatedWordCount(normalized);
        forms.push_back({std::move(normalized), words, alias});
    }
    return forms;
}

// Uppercases the replacement's first grapheme only when the original starts with an uppercase
// character and the replacement with a lowercase one, e.g. 'Hello' and 'world' give 'World'; in
// every other case replacement is returned unchanged. The whole grapheme is uppercased with the
// root locale, and the rest is appended by byte offset, because uppercasing can change the
// grapheme's length.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original,
                                                       const std::string& replacement) const {
    const auto originalFirst = firstCharacter(original);
    const auto replacementFirst = firstCharacter(replacement);
    if (originalFirst.empty() || replacementFirst.empty()) return replacement;
    const int32_t originalScalar = firstScalar(originalFirst);
    const int32_t replacementScalar = firstScalar(replacementFirst);
    if (originalScalar < 0 || replacementScalar < 0) return replacement;
    if (!u_hasBinaryProperty(originalScalar, UCHAR_UPPERCASE) ||
        !u_hasBinaryProperty(replacementScalar, UCHAR_LOWERCASE)) {
        return replacement;
    }
    std::string upper;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacementFirst.data(), static_cast<int32_t>(replacementFirst.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(upper);
    return upper + replacement.substr(replacementFirst.size());
}

// A piece starts a new word when it begins with the U+2581 marker or a space.
bool isWordBoundary(std::string_view piece) {
    return piece.starts_with(wordBoundaryMarker) || piece.starts_with(' ');
}

// Removes the leading marker or space as the first grapheme, so a piece of the marker followed by
// 'hello' gives 'hello'.
std::string stripWordBoundaryPrefix(std::string_view piece) {
    if (!isWordBoundary(piece)) return std::string(piece);
    return std::string(piece.substr(firstCharacter(piece).size()));
}

}  // namespace vocalith
