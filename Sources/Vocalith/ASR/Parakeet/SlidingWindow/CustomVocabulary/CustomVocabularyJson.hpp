/*
 * Reads typed optional values out of a JSON term object. Every reader first asks present(), which
 * treats a missing key and an explicit null alike. It then checks the exact JSON type and throws a
 * nlohmann type_error with id 302 through wrongType when the type differs, so callers catch the
 * library's usual exception family. Numbers are also range-checked before they are converted, so
 * no value is silently narrowed or wrapped.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Strict readers of the vocabulary file's optional keys: absent or null gives nothing, a value of another
// JSON type is an error (nlohmann's own conversions would turn booleans into numbers and floats into
// integers).
namespace vocalith::vocabulary_json {

// The returned pointer points into `object` and stays valid only while that object lives
// unchanged.
inline const nlohmann::json* present(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// The error carries `object` as its context, and the message names the key and the type it should
// have held.
[[noreturn]] inline void wrongType(const nlohmann::json& object, const char* key, const char* expected) {
    throw nlohmann::json::type_error::create(302, std::string("'") + key + "' must be " + expected, &object);
}

inline std::optional<float> optionalNumber(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    // is_number also accepts integer and unsigned values, so an integer weight such as 10 is read
    // as 10.0f.
    if (!value->is_number()) wrongType(object, key, "a number");
    // Narrowing a double beyond the float range is undefined; such a number does not fit the field.
    const double number = value->get<double>();
    // The magnitude is compared, so both signs are bounded: 1e39 and -1e39 are rejected, while
    // 3e38 passes.
    if (std::abs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        wrongType(object, key, "a number that fits 32 bits");
    }
    return static_cast<float>(number);
}

inline std::optional<int64_t> optionalInteger(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    // is_number_integer is false for 3.0, so a whole-valued float is rejected rather than
    // truncated.
    if (!value->is_number_integer()) wrongType(object, key, "an integer");
    // nlohmann stores non-negative integers as unsigned, and only those can exceed INT64_MAX;
    // without this check 9223372036854775808 would turn negative in get<int64_t>.
    if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        wrongType(object, key, "an integer that fits 64 bits");
    }
    return value->get<int64_t>();
}

inline std::optional<std::vector<int64_t>> optionalIntegers(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) wrongType(object, key, "an array of integers");
    std::vector<int64_t> result;
    result.reserve(value->size());
    for (const auto& element : *value) {
        // One wrong element fails the whole array; no element is skipped.
        if (!element.is_number_integer()) wrongType(object, key, "an array of integers");
        if (element.is_number_unsigned() && element.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            wrongType(object, key, "an array of 64-bit integers");
        }
        result.push_back(element.get<int64_t>());
    }
    return result;
}

inline std::optional<std::vector<std::string>> optionalStrings(const nlohmann::json& object, const char* key) {
    const auto* value = present(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) wrongType(object, key, "an array of strings");
    std::vector<std::string> result;
    result.reserve(value->size());
    for (const auto& element : *value) {
        // As with the integer arrays, a single non-string element rejects the whole array.
        if (!element.is_string()) wrongType(object, key, "an array of strings");
        result.push_back(element.get<std::string>());
    }
    return result;
}

}  // namespace vocalith::vocabulary_json
