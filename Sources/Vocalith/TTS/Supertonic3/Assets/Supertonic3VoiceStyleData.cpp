/*
 * Parses and writes the JSON form of a voice style: an object with style_ttl and style_dp members,
 * each holding a three-level data array, an integer dims array and a type string. Decoding walks
 * the document through small helpers that throw std::runtime_error naming the key path at fault.
 * encode writes the same three fields back for each component.
 */
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3VoiceStyleData.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vocalith {

namespace {

using nlohmann::json;

const json& member(const json& object, const std::string& key, const std::string& where) {
    // `where` is a prefix such as "style_ttl.", so a missing member reads as missing
    // "style_ttl.dims"; top-level keys pass an empty prefix.
    if (!object.is_object() || !object.contains(key)) throw std::runtime_error("missing \"" + where + key + "\"");
    return object.at(key);
}

const json& array(const json& value, const std::string& where) {
    if (!value.is_array()) throw std::runtime_error("\"" + where + "\" is not an array");
    return value;
}

Supertonic3VoiceStyleData::Component component(const json& document, const std::string& key) {
    const json& object = member(document, key, "");
    Supertonic3VoiceStyleData::Component result;
    // Each of the three nesting levels must be an array, and all of them report errors under
    // key.data.
    for (const json& outer : array(member(object, "data", key + "."), key + ".data")) {
        auto& rows = result.data.emplace_back();
        for (const json& inner : array(outer, key + ".data")) {
            auto& row = rows.emplace_back();
            for (const json& number : array(inner, key + ".data")) {
                if (!number.is_number()) throw std::runtime_error("\"" + key + ".data\" holds a non-number");
                const double value = number.get<double>();
                // Written as a negated <=, so NaN, which compares false, is rejected along with
                // infinities and anything beyond the float maximum; e.g. 1e39 fails here.
                if (!(std::fabs(value) <= std::numeric_limits<float>::max()))
                    throw std::runtime_error("\"" + key + ".data\" holds a number out of float range");
                row.push_back(static_cast<float>(value));
            }
        }
    }
    for (const json& dim : array(member(object, "dims", key + "."), key + ".dims")) {
        // Accepts signed integers and unsigned ones up to INT64_MAX, so 2^63 is refused instead of
        // turning negative in get<int64_t>.
        if (!dim.is_number_integer() || (dim.is_number_unsigned() && dim.get<uint64_t>() > uint64_t(INT64_MAX)))
            throw std::runtime_error("\"" + key + ".dims\" holds a non-integer");
        result.dims.push_back(dim.get<int64_t>());
    }
    const json& type = member(object, "type", key + ".");
    if (!type.is_string()) throw std::runtime_error("\"" + key + ".type\" is not a string");
    result.type = type.get<std::string>();
    return result;
}

json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
    // nlohmann converts the nested vectors into nested arrays under the keys data, dims and type.
    return {{"data", component.data}, {"dims", component.dims}, {"type", component.type}};
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view text) {
    // Malformed text makes json::parse throw nlohmann's parse_error, which derives from
    // std::exception but not from std::runtime_error.
    const json document = json::parse(text);
    // Braced initialisation evaluates left to right, so a file whose components are both bad
    // reports the style_ttl error.
    return {component(document, "style_ttl"), component(document, "style_dp")};
}

std::string Supertonic3VoiceStyleData::encode() const {
    return json{{"style_ttl", encodeComponent(styleTtl)}, {"style_dp", encodeComponent(styleDp)}}.dump();
}

}  // namespace vocalith
