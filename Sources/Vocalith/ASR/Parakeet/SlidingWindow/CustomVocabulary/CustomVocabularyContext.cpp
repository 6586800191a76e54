/*
 * Loads a custom vocabulary from either a JSON object or a plain line format into a
 * CustomVocabularyContext, and can also fetch the CTC model and attach CTC token ids to every
 * term. Both formats run each term and alias through sanitizeVocabularyTerm and drop those left
 * empty. They check alias counts and lengths as they go, and finish with settleTerms, which
 * removes exact repeats and enforces the term count and length bounds. A vocabulary past any bound
 * throws CustomVocabularyError and fails whole. Only the JSON path logs sanitizer warnings.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyError.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Both loaders and the format check strip this from the front of the file before anything else
// reads the text.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Reads the whole file in binary mode, so line endings reach splitLines unchanged. Any failure to
// open is reported as no_such_file_or_directory, and a stream error during the read as io_error.
std::string readBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::filesystem::filesystem_error("cannot read the vocabulary file", file,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    if (stream.bad()) {
        throw std::filesystem::filesystem_error("cannot read the vocabulary file", file,
                                                std::make_error_code(std::errc::io_error));
    }
    return bytes.str();
}

std::string_view withoutByteOrderMark(std::string_view bytes) {
    // Only one leading mark is removed; a second one stays part of the text.
    return bytes.starts_with(byteOrderMark) ? bytes.substr(byteOrderMark.size()) : bytes;
}

bool isLetterOrMark(int32_t c) {
    // Negative values, which the UTF-8 decoding macros give for malformed bytes, never count as
    // letters.
    return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isHorizontalSpace(int32_t c) {
    return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

bool isWhiteSpace(int32_t c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// Decomposed, without nonspacing marks, composed again.
bool foldingRemovesDiacritics(const std::string& text) {
    // True when stripping nonspacing marks changes the NFC form: "é" decomposes to "e" plus a
    // combining acute, loses the mark and composes to "e", which differs, so it warns; plain "e"
    // does not. Any ICU failure yields false and no warning.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    if (U_FAILURE(status)) return false;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    }
    const icu::UnicodeString folded = nfc->normalize(stripped, status);
    const icu::UnicodeString composed = nfc->normalize(source, status);
    return U_SUCCESS(status) && folded != composed;
}

// Trimmed at both ends of the scalars the predicate names.
template <typename Predicate>
std::string trimmedScalars(std::string_view text, Predicate isTrimmed) {
    // Walks forward from the start and backward from the end while the predicate holds; if every
    // scalar is trimmed, the two meet and the result is empty. Malformed bytes decode to a
    // negative value, which the predicates used here reject, so trimming stops there.
    int32_t begin = 0, end = static_cast<int32_t>(text.size());
    while (begin < end) {
        int32_t offset = begin;
        UChar32 c;
        U8_NEXT(text.data(), offset, end, c);
        if (!isTrimmed(c)) break;
        begin = offset;
    }
    while (end > begin) {
        int32_t offset = end;
        UChar32 c;
        U8_PREV(text.data(), begin, offset, c);
        if (!isTrimmed(c)) break;
        end = offset;
    }
    return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

bool isNewline(int32_t c) {
    return c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Split at every newline character (CR LF counts once); empty lines are dropped.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t lineStart = 0;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (offset < length) {
        const int32_t characterStart = offset;
        UChar32 c;
        U8_NEXT(text.data(), offset, length, c);
        if (!isNewline(c)) continue;
        // Only a non-empty span before the break becomes a line, so runs of breaks add no empty
        // entries.
        if (static_cast<size_t>(characterStart) > lineStart) {
            lines.emplace_back(text.substr(lineStart, static_cast<size_t>(characterStart) - lineStart));
        }
        // After a CR, a directly following LF is consumed with it, so the next line starts after
        // both.
        if (c == '\r' && offset < length && text[static_cast<size_t>(offset)] == '\n') ++offset;
        lineStart = static_cast<size_t>(offset);
    }
    if (lineStart < text.size()) lines.emplace_back(text.substr(lineStart));
    return lines;
}

// The first characters of a long text, for a message.
std::string contextTextStart(const std::string& text, const std::vector<size_t>& boundaries) {
    // boundaries[0] is the start, so boundaries[20] ends the twentieth character: a 50-character
    // term is cut to its first 20, while one of 20 or fewer comes back whole.
    return text.substr(0, boundaries.size() > 20 ? boundaries[20] : text.size());
}

// `total` counts the aliases of the vocabulary's earlier terms.
std::optional<std::vector<std::string>> sanitizedAliases(const std::string& term,
                                                         const std::vector<std::string>& aliases,
                                                         std::size_t& total) {
    using Context = CustomVocabularyContext;
    // The per-term count is checked before anything is added to `total`, so a term refused here
    // costs the running count nothing.
    if (aliases.size() > Context::maxAliasesPerTerm) {
        // A term past its own bound is reported as such, not quoted whole in this message.
        const auto boundaries = graphemeBoundaries(term);
        const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
        if (characters > Context::maxTermCharacters) {
            throw CustomVocabularyError::termTooLong(contextTextStart(term, boundaries), characters,
                                                     Context::maxTermCharacters);
        }
        throw CustomVocabularyError::tooManyAliases(term, aliases.size(), Context::maxAliasesPerTerm);
    }
    // Counted before sanitizing, so aliases that sanitize to nothing still count towards
    // maxAliases. `total` keeps rising across the terms of one vocabulary, so the term that
    // carries it past the bound throws even if it has few aliases itself.
    total += aliases.size();
    if (total > Context::maxAliases) throw CustomVocabularyError::tooManyAliasesInAll(Context::maxAliases);
    std::vector<std::string> kept;
    for (const auto& alias : aliases) {
        auto sanitized = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
        // Sanitizer warnings for aliases are dropped, and an alias left empty is skipped without a
        // message.
        if (sanitized.empty()) continue;
        const auto boundaries = graphemeBoundaries(sanitized);
        const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
        if (characters > Context::maxAliasCharacters) {
            throw CustomVocabularyError::aliasTooLong(contextTextStart(sanitized, boundaries), characters,
                                                      Context::maxAliasCharacters);
        }
        kept.push_back(std::move(sanitized));
    }
    // When no alias is usable the result is nullopt, so the term is stored without aliases rather
    // than with an empty list.
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += separator;
        result += parts[i];
    }
    return result;
}

// Exact repeats of a term add nothing but cost (each one more node for the BK-tree to walk past); a
// vocabulary past the bounds is refused whole rather than cut at an arbitrary term.
void settleTerms(std::vector<CustomVocabularyTerm>& terms) {
    // The key is the term's whole JSON form, so only terms equal in everything toJson writes are
    // merged; the first one is kept and the order is preserved.
    std::unordered_set<std::string> seen;
    std::vector<CustomVocabularyTerm> kept;
    kept.reserve(terms.size());
    for (auto& term : terms) {
        if (seen.insert(term.toJson().dump()).second) kept.push_back(std::move(term));
    }
    terms = std::move(kept);
    // Counted after repeats are removed, so repeats never push a vocabulary over maxTerms.
    if (terms.size() > CustomVocabularyContext::maxTerms) {
        throw CustomVocabularyError::tooManyTerms(terms.size(), CustomVocabularyContext::maxTerms);
    }
    for (const auto& term : terms) {
        const auto boundaries = graphemeBoundaries(term.text);
        const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
        if (characters > CustomVocabularyContext::maxTermCharacters) {
            throw CustomVocabularyError::termTooLong(contextTextStart(term.text, boundaries), characters,
                                                     CustomVocabularyContext::maxTermCharacters);
        }
    }
}

}  // namespace

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& text) {
    Sanitized result;
    std::string current = text;
    const auto scalars = StringUtils::scalars(text);
    const bool hasControl = std::any_of(scalars.begin(), scalars.end(), [](int32_t c) {
        if (c < 0) return false;
        const auto type = u_charType(c);
        return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
    });
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        std::string rebuilt;
        const auto boundaries = graphemeBoundaries(text);
        // Rebuilt one grapheme cluster at a time: a cluster starting with a white-space scalar
        // becomes one space and every other cluster is copied, so "A\tB" becomes "A B".
        for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
            const auto character =
                std::string_view(text).substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
            rebuilt += isWhiteSpace(firstScalar(character)) ? std::string_view(" ") : character;
        }
        // Nothing but white space is no term at all.
        const bool blank = rebuilt.find_first_not_of(' ') == std::string::npos;
        current = blank ? std::string() : std::move(rebuilt);
    }
    // The later checks run on the possibly rebuilt text; warnings are only reported and never
    // change it.
    if (foldingRemovesDiacritics(current)) {
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    const auto kept = StringUtils::scalars(current);
    if (std::any_of(kept.begin(), kept.end(),
                    [](int32_t c) { return c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER; })) {
        result.warnings.emplace_back("contains numbers");
    }
    // Anything other than letters, marks, tab or space separators, hyphens and apostrophes warns:
    // "C++" does, "rock-'n'-roll" does not.
    if (std::any_of(kept.begin(), kept.end(), [](int32_t c) {
            return !(isLetterOrMark(c) || isHorizontalSpace(c) || c == '-' || c == '\'');
        })) {
        result.warnings.emplace_back("contains unusual characters");
    }
    result.sanitized = std::move(current);
    return result;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    // The file is read here only to pick the format, and the chosen loader reads it again. A body
    // whose first non-blank byte is '{' is JSON; anything else, including an empty file, takes the
    // line format.
    const std::string bytes = readBytes(file);
    const std::string_view body = withoutByteOrderMark(bytes);
    const auto first = body.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && body[first] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    const AppLogger logger("CustomVocabulary");
    const std::string bytes = readBytes(file);
    const auto config = CustomVocabularyConfig::fromJson(nlohmann::json::parse(withoutByteOrderMark(bytes)));

    CustomVocabularyContext context;
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    // Each threshold the file leaves out takes its default here; the minimum term length defaults
    // to 3.
    context.minTermLength = config.minTermLength.value_or(3);

    // One alias count runs across all terms, so maxAliases bounds the whole vocabulary.
    std::size_t aliasCount = 0;
    for (const auto& term : config.terms) {
        const auto sanitized = sanitizeVocabularyTerm(term.text);
        if (!sanitized.warnings.empty()) {
            logger.warning("Term '" + term.text + "': " + joined(sanitized.warnings, ", "));
        }
        // A term that sanitizes to nothing is skipped, not treated as an error; its aliases are
        // never examined.
        if (sanitized.sanitized.empty()) {
            logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        // Aliases are checked against the sanitized term text, which is also what their error
        // messages quote.
        auto aliases =
            term.aliases ? sanitizedAliases(sanitized.sanitized, *term.aliases, aliasCount) : std::nullopt;
        context.terms.emplace_back(sanitized.sanitized, term.weight, std::move(aliases), term.tokenIds,
                                   term.ctcTokenIds, term.minSimilarity);
    }
    settleTerms(context.terms);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    const std::string bytes = readBytes(file);
    CustomVocabularyContext context;
    std::size_t aliasCount = 0;
    for (const auto& rawLine : splitLines(withoutByteOrderMark(bytes))) {
        // Each line is trimmed of all white space; a blank line, or one whose first kept character
        // is '#', is skipped.
        const std::string line = trimmedScalars(rawLine, isWhiteSpace);
        if (line.empty() || line.front() == '#') continue;
        std::string text = line;
        std::vector<std::string> aliases;
        // Only the first colon splits, so a term text in this format cannot contain one:
        // "Vocalith: voca lith, vocalyth" gives the term "Vocalith" with aliases "voca lith" and
        // "vocalyth".
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            text = trimmedScalars(std::string_view(line).substr(0, colon), isHorizontalSpace);
            std::string_view rest = std::string_view(line).substr(colon + 1);
            while (true) {
                const auto comma = rest.find(',');
                auto piece = trimmedScalars(rest.substr(0, comma), isHorizontalSpace);
                if (!piece.empty()) aliases.push_back(std::move(piece));
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        }
        auto sanitized = sanitizeVocabularyTerm(text).sanitized;
        if (sanitized.empty()) continue;
        auto kept = sanitizedAliases(sanitized, aliases, aliasCount);
        // Every term in this format gets weight 10 and no token ids or threshold of its own; the
        // context's thresholds stay as default-constructed.
        context.terms.emplace_back(std::move(sanitized), 10.0f, std::move(kept));
    }
    settleTerms(context.terms);
    return context;
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, const CtcModelVariant& ctcVariant) {
    // Fetches the CTC model when it is not already present, never forcing a fresh download, and
    // loads it before the vocabulary, so a missing model fails before the file is read.
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(std::filesystem::path(path));
    // The tokenizer comes from the variant's default cache directory, not from the folder that
    // download returned.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> kept;
    kept.reserve(vocabulary.terms.size());
    for (const auto& term : vocabulary.terms) {
        // Encoded with the boundary flag; a term that encodes to nothing is dropped without a
        // message.
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        // The term is rebuilt with the tokenizer's ids as its CTC ids, replacing any from the
        // file, and with its other token ids cleared.
        kept.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids),
                          term.minSimilarity);
    }
    vocabulary.terms = std::move(kept);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace vocalith
