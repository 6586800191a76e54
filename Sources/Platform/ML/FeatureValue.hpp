#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "Platform/ML/MultiArray.hpp"

namespace platform::ml {

// One named value handed to or returned by a model. Holding a MultiArray shares it; nothing is copied.
class FeatureValue {
public:
    enum class Type { invalid, int64, float64, string, multiArray };

    FeatureValue() = default;
    FeatureValue(MultiArray array) : value_(std::move(array)) {}
    static FeatureValue int64(int64_t value) { return FeatureValue(Value(value)); }
    static FeatureValue float64(double value) { return FeatureValue(Value(value)); }
    static FeatureValue string(std::string value) { return FeatureValue(Value(std::move(value))); }

    Type type() const { return static_cast<Type>(value_.index()); }
    // The array, or an empty MultiArray when this value holds something else.
    MultiArray multiArrayValue() const {
        if (const auto* array = std::get_if<MultiArray>(&value_)) return *array;
        return {};
    }
    int64_t int64Value() const { return type() == Type::int64 ? std::get<int64_t>(value_) : 0; }
    double doubleValue() const { return type() == Type::float64 ? std::get<double>(value_) : 0.0; }
    std::string stringValue() const { return type() == Type::string ? std::get<std::string>(value_) : std::string(); }

private:
    using Value = std::variant<std::monostate, int64_t, double, std::string, MultiArray>;
    explicit FeatureValue(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace platform::ml
