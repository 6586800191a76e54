/*
 * Converts one vocabulary term between its JSON object form and the struct. fromJson requires an
 * object with a string "text" and reads every other key through the strict optional readers, so
 * absent or null keys stay unset. toJson writes only the keys that are set, in a fixed order, so a
 * term read and then written back keeps its absent fields absent.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyJson.hpp"

namespace vocalith {

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::json& object) {
    using namespace vocabulary_json;
    // The ids 302 and 403 match nlohmann's type_error and key-not-found errors, so callers catch
    // one exception family.
    if (!object.is_object()) throw nlohmann::json::type_error::create(302, "a term must be an object", &object);
    const auto text = object.find("text");
    // "text" is the one required key; a null here is not treated as absent but fails the string
    // check below.
    if (text == object.end()) throw nlohmann::json::out_of_range::create(403, "key 'text' not found", &object);
    if (!text->is_string()) throw nlohmann::json::type_error::create(302, "'text' must be a string", &object);
    return CustomVocabularyTerm(text->get<std::string>(), optionalNumber(object, "weight"),
                                optionalStrings(object, "aliases"), optionalIntegers(object, "tokenIds"),
                                optionalIntegers(object, "ctcTokenIds"), optionalNumber(object, "minSimilarity"));
}

nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
    // ordered_json keeps insertion order, so "text" is always the first key written.
    nlohmann::ordered_json object;
    object["text"] = text;
    if (weight) object["weight"] = *weight;
    if (aliases) object["aliases"] = *aliases;
    if (tokenIds) object["tokenIds"] = *tokenIds;
    if (ctcTokenIds) object["ctcTokenIds"] = *ctcTokenIds;
    if (minSimilarity) object["minSimilarity"] = *minSimilarity;
    return object;
}

}  // namespace vocalith
