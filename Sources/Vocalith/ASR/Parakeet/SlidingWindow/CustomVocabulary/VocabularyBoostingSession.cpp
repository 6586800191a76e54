/*
 * Builds and runs a vocabulary boosting session. build prepares every part before any member is
 * set: it makes sure each term has CTC token ids, encoding missing ones with the tokenizer from
 * the variant's cache folder, then creates the spotter, the size-dependent config and the
 * rescorer. The private constructor only moves those parts in. rescore spots the terms in the
 * audio, lets the rescorer choose its word-centric or term-centric pass, and attaches the detected
 * terms to the result.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

// Lets the delegating constructor compute everything before any member is initialised.
struct VocabularyBoostingSession::Parts {
    CustomVocabularyContext vocabulary;
    CtcKeywordSpotter spotter;
    VocabularyRescorer rescorer;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig;
};

// Built on the first call and reused afterwards, so environment variables changed later have no
// effect; the values are positional and follow Config's declaration order.
const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    static const VocabularyRescorer::Config config{
        true,
        3,
        ContextBiasingConstants::envInt("VOCALITH_CBW_TAPER_PIVOT").value_or(1),
        ContextBiasingConstants::envFloat("VOCALITH_CBW_TAPER_EXP").value_or(2.0f),
        0.3f,
        0.5f,
        ContextBiasingConstants::envBool("VOCALITH_SPOTTER_RESCUE").value_or(true),
    };
    return config;
}

VocabularyBoostingSession::Parts VocabularyBoostingSession::build(const CustomVocabularyContext& vocabulary,
                                                                  const CtcModels& ctcModels,
                                                                  std::optional<VocabularyRescorer::Config> config) {
    // A local logger is needed because build runs before logger_ exists.
    const AppLogger logger("VocabBoosting");
    const auto folder = CtcModels::defaultCacheDirectory(ctcModels.variant);
    CustomVocabularyContext kept = vocabulary;
    // When every term already carries non-empty CTC ids the tokenizer is never loaded, so a
    // tokenizer load failure can only affect vocabularies with untokenized terms.
    const bool allTokenized = std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), [](const auto& term) {
        return term.ctcTokenIds && !term.ctcTokenIds->empty();
    });
    if (!allTokenized) {
        const auto tokenizer = CtcTokenizer::load(folder);
        // kept started as a copy of vocabulary; its terms are rebuilt in input order, and already
        // tokenized terms are kept unchanged.
        kept.terms.clear();
        size_t tokenized = 0;
        std::vector<std::string> dropped;
        for (const auto& term : vocabulary.terms) {
            if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
                kept.terms.push_back(term);
                continue;
            }
            auto ids = tokenizer->encode(term.text);
            // An empty result means the tokenizer gave no ids for this text, so the term is
            // dropped rather than kept with an empty id list.
            if (ids.empty()) {
                dropped.push_back(term.text);
                continue;
            }
            // Copies every field of the term but puts the freshly encoded ids in ctcTokenIds.
            kept.terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids),
                                    term.minSimilarity);
            ++tokenized;
        }
        logger.info("Tokenized " + std::to_string(tokenized) + " vocabulary term(s) with the CTC tokenizer");
        for (const auto& text : dropped) {
            logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
        }
    }
    // Not an error: the session is still built even with no usable terms.
    if (kept.terms.empty()) logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");

    CtcKeywordSpotter spotter(ctcModels, static_cast<int64_t>(ctcModels.vocabulary.size()));
    // Sized by the kept terms, so dropped terms do not count toward the size-dependent config.
    const auto sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(kept.terms.size()));
    auto rescorer =
        VocabularyRescorer::create(spotter, kept, config.value_or(VocabularyRescorer::Config::defaults()), folder);
    return {std::move(kept), std::move(spotter), std::move(rescorer), sizeConfig};
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : VocabularyBoostingSession(build(vocabulary, ctcModels, config)) {}

VocabularyBoostingSession::VocabularyBoostingSession(Parts parts)
    : logger_("VocabBoosting"),
      vocabulary_(std::move(parts.vocabulary)),
      spotter_(std::move(parts.spotter)),
      rescorer_(std::move(parts.rescorer)),
      vocabSizeConfig_(parts.vocabSizeConfig) {}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections) {
    // Sorting pointers leaves the detections untouched, and stable_sort keeps equal start times in
    // their input order.
    std::vector<const CtcKeywordSpotter::KeywordDetection*> order;
    for (const auto& detection : detections) order.push_back(&detection);
    // NaN times go last instead of breaking the sort.
    const auto key = [](double time) { return std::isnan(time) ? std::numeric_limits<double>::infinity() : time; };
    // Example: detections "Foo" at 2.0, "bar" at NaN and "foo" at 1.0 sort to foo, Foo, bar; "Foo"
    // is then a case-insensitive repeat, so the result is ["foo", "bar"].
    std::stable_sort(order.begin(), order.end(),
                     [&](const auto* a, const auto* b) { return key(a->startTime) < key(b->startTime); });
    std::vector<std::string> texts;
    std::unordered_set<std::string> seen;
    for (const auto* detection : order) {
        // The first spelling seen is kept; later ones that differ only in case are skipped.
        if (seen.insert(StringUtils::lowercased(detection->term.text)).second) texts.push_back(detection->term.text);
    }
    return texts;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& audioSamples) const {
    // With either input empty there is nothing to spot or align.
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    // Spotter exceptions are caught here and logged as a warning, so a spotting failure gives
    // nothing instead of escaping rescore.
    try {
        spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    // The stricter of the file's floor and the size-based floor wins; for example 0.5 and 0.6 give
    // 0.6.
    const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
    // The rescorer chooses the pass through useBKTree; both passes get the same arguments,
    // including the size config's cbw and a fixed 0.5.
    const auto output =
        rescorer_.useBKTree()
            ? rescorer_.rescoreWithConstrainedCTCWordCentric(text, wordTimings, spotted.logProbs, spotted.frameDuration,
                                                             vocabSizeConfig_.cbw, 0.5, minSimilarity, nullptr)
            : rescorer_.rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs, spotted.frameDuration,
                                                             vocabSizeConfig_.cbw, 0.5, minSimilarity, nullptr);
    auto detected = detectedTermTexts(spotted.detections);
    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& replacement : output.replacements) {
            if (!replacement.shouldReplace) continue;
            logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") +
                          "'");
        }
        // The output is rebuilt so the detected terms travel with the rescored text.
        return VocabularyRescorer::RescoreOutput{output.text, output.replacements, true, std::move(detected)};
    }
    if (!detected.empty()) {
        // With no change but some detections, the original text comes back with the modified flag
        // false, so callers still learn which terms were heard.
        return VocabularyRescorer::RescoreOutput{text, output.replacements, false, std::move(detected)};
    }
    return std::nullopt;
}

}  // namespace vocalith
