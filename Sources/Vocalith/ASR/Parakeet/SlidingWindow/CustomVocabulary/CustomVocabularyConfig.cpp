/*
 * Converts the custom vocabulary's JSON object to and from CustomVocabularyConfig, keeping unset
 * thresholds unset in both directions.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyJson.hpp"

namespace vocalith {

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::json& object) {
    using namespace vocabulary_json;
    // Shape errors use nlohmann::json's exception types, the same family its parser throws.
    if (!object.is_object()) throw nlohmann::json::type_error::create(302, "the vocabulary must be an object", &object);
    const auto termsValue = object.find("terms");
    // A missing "terms" is reported as out_of_range, as at() would report it; a value that is not
    // an array is reported as type_error.
    if (termsValue == object.end()) throw nlohmann::json::out_of_range::create(403, "key 'terms' not found", &object);
    if (!termsValue->is_array()) throw nlohmann::json::type_error::create(302, "'terms' must be an array", &object);
    CustomVocabularyConfig config;
    config.alpha = optionalNumber(object, "alpha");
    config.terms.reserve(termsValue->size());
    for (const auto& value : *termsValue) config.terms.push_back(CustomVocabularyTerm::fromJson(value));
    config.minCtcScore = optionalNumber(object, "minCtcScore");
    config.minSimilarity = optionalNumber(object, "minSimilarity");
    config.minCombinedConfidence = optionalNumber(object, "minCombinedConfidence");
    config.minTermLength = optionalInteger(object, "minTermLength");
    return config;
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
    nlohmann::ordered_json object;
    if (alpha) object["alpha"] = *alpha;
    // "terms" is written even when empty, so the output always has the key that fromJson requires.
    object["terms"] = nlohmann::ordered_json::array();
    for (const auto& term : terms) object["terms"].push_back(term.toJson());
    if (minCtcScore) object["minCtcScore"] = *minCtcScore;
    if (minSimilarity) object["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) object["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) object["minTermLength"] = *minTermLength;
    return object;
}

}  // namespace vocalith
