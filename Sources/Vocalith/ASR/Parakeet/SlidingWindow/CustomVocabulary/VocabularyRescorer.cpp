/*
 * Implements the rescorer's fixed tables and helpers: name tables for the two diagnostic
 * enumerations, the shared default Config, the length-dependent scaling of the boost weight,
 * construction with tokenizer loading, and the grouping of timed tokens into timed words.
 * buildWordTimings is static and builds the word list the rescoring passes take. adaptiveCbw
 * scales a base weight by a term's token count. Construction ends by preparing the normalised term
 * forms.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

#include <cmath>

namespace vocalith {

namespace {

constexpr std::string_view vocabularyRescorerWordBoundaryMarker = "\xE2\x96\x81";  // U+2581

// Blank and padding tokens, and empty pieces, belong to no word; buildWordTimings drops them
// without updating previousKept, so one that falls inside a word breaks that word's contiguity.
bool isSkippedToken(const std::string& token) {
    return token.empty() || token == "<blank>" || token == "<pad>";
}

// Returns an owned copy of the text without leading and trailing spaces and tabs, or an empty
// string when nothing else remains; for example "  ab\t" gives first 2, last 3 and the substring
// "ab".
std::string trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const std::array<VocabularyRescorer::CandidateOrigin, 4>& VocabularyRescorer::CandidateOrigin::allCases() {
    // Built on the first call only; the order follows the declaration of Kind.
    static const std::array<CandidateOrigin, 4> cases{Kind::wordCentric, Kind::termCentricSingleWord,
                                                      Kind::termCentricMultiWord, Kind::spotterRescue};
    return cases;
}

std::string_view VocabularyRescorer::CandidateOrigin::rawValue() const {
    switch (kind()) {
        case Kind::wordCentric:
            return "wordCentric";
        case Kind::termCentricSingleWord:
            return "termCentricSingleWord";
        case Kind::termCentricMultiWord:
            return "termCentricMultiWord";
        case Kind::spotterRescue:
            return "spotterRescue";
    }
    // Reached only for a value outside the four kinds, which yields an empty view.
    return {};
}

const std::array<VocabularyRescorer::LegacyApplicationOutcome, 4>&
VocabularyRescorer::LegacyApplicationOutcome::allCases() {
    static const std::array<LegacyApplicationOutcome, 4> cases{
        Kind::applied, Kind::rejectedByComparison, Kind::unavailableEvidence, Kind::supersededByOverlap};
    return cases;
}

std::string_view VocabularyRescorer::LegacyApplicationOutcome::rawValue() const {
    switch (kind()) {
        case Kind::applied:
            return "applied";
        case Kind::rejectedByComparison:
            return "rejectedByComparison";
        case Kind::unavailableEvidence:
            return "unavailableEvidence";
        case Kind::supersededByOverlap:
            return "supersededByOverlap";
    }
    // Same fallback as CandidateOrigin: an undeclared kind gives an empty view.
    return {};
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
    // Constructed on the first call and then shared by reference. This is aggregate
    // initialisation, so the order of the values must follow the declaration order of Config's
    // fields.
    static const Config config{
        ContextBiasingConstants::defaultUseAdaptiveThresholds,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
    };
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // The taper takes precedence over growth, so a term shorter than the pivot is always tapered.
    // Example: pivot 4, exponent 2 and tokenCount 2 give fraction 0.5 and baseCbw * 0.25. A count
    // of 0 or below is raised to 1, which gives a fraction of 1/4 before the exponent.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        const float fraction =
            static_cast<float>(std::max<int64_t>(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    // A reference count below 1 cannot scale anything.
    if (referenceTokenCount >= 1 && tokenCount > referenceTokenCount) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        // The weight grows by 0.3 for each doubling past the reference. A reference of 4 and a
        // term of 8 tokens give ratio 2 and baseCbw * 1.3; 16 tokens give baseCbw * 1.6.
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    // Counts between the pivot and the reference keep the base weight, as do all counts when
    // neither rule applies.
    return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       Config config, std::shared_ptr<CtcTokenizer> ctcTokenizer)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      config_(config) {
    // Runs in the body, after every member, vocabulary_ included, has been initialised.
    prepareNormalizedForms();
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // The default-location overload is used only when no directory is given.
    auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string word;
    double start = 0, end = 0;
    int64_t first = 0, last = 0;
    bool contiguous = true;
    std::optional<int64_t> previousKept;

    // Trims the accumulated text and drops a word that is left empty. It records the half-open
    // token range [first, last + 1) only when no skipped token fell inside the word.
    const auto emit = [&] {
        auto text = trimmedSpacesAndTabs(word);
        if (text.empty()) return;
        std::optional<std::pair<int64_t, int64_t>> range;
        if (contiguous) range = std::pair<int64_t, int64_t>{first, last + 1};
        words.push_back({std::move(text), start, end, range});
    };

    for (size_t index = 0; index < tokenTimings.size(); ++index) {
        const auto& timing = tokenTimings[index];
        if (isSkippedToken(timing.token)) continue;
        const auto position = static_cast<int64_t>(index);
        const bool startsWord =
            timing.token.starts_with(vocabularyRescorerWordBoundaryMarker) || timing.token.starts_with(' ');
        // A new word starts at a boundary piece, or at any piece when no text is pending. A bare
        // marker piece leaves word empty, so the next piece restarts the word and replaces the
        // word's start time and first index.
        if (startsWord || word.empty()) {
            if (!word.empty()) emit();
            if (timing.token.starts_with(vocabularyRescorerWordBoundaryMarker)) {
                word = timing.token.substr(vocabularyRescorerWordBoundaryMarker.size());
            } else if (timing.token.starts_with(' ')) {
                word = timing.token.substr(1);
            } else {
                word = timing.token;
            }
            start = timing.startTime;
            first = position;
            contiguous = true;
        } else {
            word += timing.token;
            // Example: "▁hel" at 0 and "lo" at 1 give "hello" with range (0, 2). With a blank at 1
            // and "lo" at 2, the range is absent.
            if (previousKept && *previousKept + 1 != position) contiguous = false;
        }
        end = timing.endTime;
        last = position;
        previousKept = position;
    }
    // Flushes the last word, which no later boundary piece closed.
    if (!word.empty()) emit();
    return words;
}

}  // namespace vocalith
