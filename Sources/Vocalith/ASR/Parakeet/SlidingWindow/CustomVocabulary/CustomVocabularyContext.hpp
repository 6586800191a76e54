#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace vocalith {

struct CtcModels;
class CtcModelVariant;

// A loaded custom vocabulary with its thresholds.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    // Combined with the session's size-dependent floor.
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    // Terms shorter than this many characters are not spotted.
    int64_t minTermLength = 3;

    // What the loaders accept (after dropping exact repeats of a term): more terms, or a longer term,
    // makes them throw CustomVocabularyError.
    static constexpr std::size_t maxTerms = 10000;
    static constexpr std::size_t maxTermCharacters = 100;
    // Aliases are checked as the file gives them, before they are sanitised (which is what costs), and
    // repeated terms count again; their length is checked once sanitised, as a term's is.
    static constexpr std::size_t maxAliasesPerTerm = 100;
    static constexpr std::size_t maxAliases = 50000;
    static constexpr std::size_t maxAliasCharacters = 100;

    // The JSON form when the first byte that is not a space, tab, line feed or carriage return is "{"
    // (a leading byte-order mark is passed over too), otherwise the line form.
    static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);
    // The JSON form; throws what reading and decoding throw. Terms that sanitise to nothing are skipped.
    static CustomVocabularyContext load(const std::filesystem::path& file);
    // One term per line, "text: alias, alias"; "#" starts a comment line. Every term weighs 10.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
    // Fetches and loads the CTC model of the variant and gives every term fresh CTC token ids; terms the
    // tokenizer cannot encode are dropped.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                           const CtcModelVariant& ctcVariant);

    struct Sanitized {
        std::string sanitized;
        std::vector<std::string> warnings;
    };
    // White space other than the plain space becomes a space (a tab must not glue two words together).
    static Sanitized sanitizeVocabularyTerm(const std::string& text);

    bool operator==(const CustomVocabularyContext&) const = default;
};

}  // namespace vocalith
