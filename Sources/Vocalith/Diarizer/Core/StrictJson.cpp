/*
 * Reads typed values out of a JSON object by key and refuses any value whose stored kind differs
 * from the one asked for, instead of letting get<> convert it. requireKey checks that the
 * container is an object and looks the key up with at(). Each typed reader then checks the value's
 * kind before calling get<>. floatOf is shared by requireFloat and requireNumbers<float>, so a
 * single value and an array element pass the same range check. Every error is raised with the
 * containing object as its context.
 */
#include "Vocalith/Diarizer/Core/StrictJson.hpp"

#include <cmath>
#include <limits>

namespace vocalith::strict_json {

using Json = nlohmann::ordered_json;

const Json& requireKey(const Json& json, const char* key) {
    // Checked here so that an array or scalar in place of an object fails with this message before
    // at() is reached.
    if (!json.is_object()) throw Json::type_error::create(302, "expected an object", &json);
    return json.at(key);
}

double requireNumber(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    if (!value.is_number()) throw Json::type_error::create(302, std::string(key) + " must be a number", &json);
    // An integer value passes is_number and is widened to double here, so 3 reads as 3.0.
    return value.get<double>();
}

// The caller has already checked that element is a number; json and key only build the error
// message.
float floatOf(const Json& element, const Json& json, const char* key) {
    const double value = element.get<double>();
    // fabs catches both signs, so 1e39 and -1e39 are both rejected, while a tiny value such as
    // 1e-50 passes and rounds toward zero.
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw Json::type_error::create(302, std::string(key) + " is beyond a 32-bit float", &json);
    }
    return static_cast<float>(value);
}

float requireFloat(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    if (!value.is_number()) throw Json::type_error::create(302, std::string(key) + " must be a number", &json);
    return floatOf(value, json, key);
}

int64_t requireInteger(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    // is_number_integer is false for any value stored as floating point, so 3.0 is rejected even
    // though it is integral.
    if (!value.is_number_integer()) {
        throw Json::type_error::create(302, std::string(key) + " must be an integer", &json);
    }
    // An unsigned value above the signed range would wrap.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        throw Json::type_error::create(302, std::string(key) + " is out of range", &json);
    }
    return value.get<int64_t>();
}

bool requireBoolean(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    if (!value.is_boolean()) throw Json::type_error::create(302, std::string(key) + " must be a Boolean", &json);
    return value.get<bool>();
}

std::string requireString(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    if (!value.is_string()) throw Json::type_error::create(302, std::string(key) + " must be a string", &json);
    return value.get<std::string>();
}

const Json& requireArray(const Json& json, const char* key) {
    const auto& value = requireKey(json, key);
    // The reference points into json, so it stays valid only as long as json does.
    if (!value.is_array()) throw Json::type_error::create(302, std::string(key) + " must be an array", &json);
    return value;
}

}  // namespace vocalith::strict_json
