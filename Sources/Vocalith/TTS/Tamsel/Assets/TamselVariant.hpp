/*
 * Wraps the two Tamsel weight sets as a small value type that converts to and from the strings
 * "int8" and "fp32" and names each set's hub repository.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Repo.hpp"

namespace vocalith {

// The two published Tamsel weight sets.
class TamselVariant {
public:
    enum class Value { int8, fp32 };
    // Implicit, so the factories below can return a bare Value.
    constexpr TamselVariant(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static TamselVariant int8() { return Value::int8; }
    static TamselVariant fp32() { return Value::fp32; }
    static std::vector<TamselVariant> allCases() { return {Value::int8, Value::fp32}; }
    // Exact, case-sensitive match; any other text, such as "INT8", gives nullopt.
    static std::optional<TamselVariant> fromRawValue(std::string_view raw) {
        if (raw == "int8") return int8();
        if (raw == "fp32") return fp32();
        return std::nullopt;
    }

    // Anything other than int8 reads as fp32, the same split that repo() makes.
    std::string rawValue() const { return value_ == Value::int8 ? "int8" : "fp32"; }
    std::string subdirectory() const { return rawValue(); }
    Repo repo() const { return value_ == Value::int8 ? Repo::tamselInt8 : Repo::tamselFp32; }

    Value value() const { return value_; }
    bool operator==(const TamselVariant&) const = default;

private:
    Value value_;
};

}  // namespace vocalith
