#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace vocalith::strict_json {

// nlohmann's get<> converts between value kinds silently (a Boolean reads as 1.0); decoding must insist
// on the stored kind. Every helper throws nlohmann::ordered_json::type_error (or out_of_range for a
// missing key) naming the key.
const nlohmann::ordered_json& requireKey(const nlohmann::ordered_json& json, const char* key);
double requireNumber(const nlohmann::ordered_json& json, const char* key);
// A number a 32-bit float holds: one beyond its range would read as infinity, which JSON cannot write back.
float requireFloat(const nlohmann::ordered_json& json, const char* key);
float floatOf(const nlohmann::ordered_json& element, const nlohmann::ordered_json& json, const char* key);
int64_t requireInteger(const nlohmann::ordered_json& json, const char* key);
bool requireBoolean(const nlohmann::ordered_json& json, const char* key);
std::string requireString(const nlohmann::ordered_json& json, const char* key);
const nlohmann::ordered_json& requireArray(const nlohmann::ordered_json& json, const char* key);

template <typename T>
std::vector<T> requireNumbers(const nlohmann::ordered_json& json, const char* key) {
    const auto& value = requireArray(json, key);
    std::vector<T> numbers;
    numbers.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number()) {
            throw nlohmann::ordered_json::type_error::create(302, std::string(key) + " must hold numbers", &json);
        }
        if constexpr (std::is_same_v<T, float>) {
            numbers.push_back(floatOf(element, json, key));
        } else {
            numbers.push_back(element.get<T>());
        }
    }
    return numbers;
}

}  // namespace vocalith::strict_json
