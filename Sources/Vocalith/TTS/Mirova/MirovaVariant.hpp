/*
 * Wraps the two Mirova model sizes in a value type that converts to and from the strings "micro"
 * and "nano". It maps each size to its repository and its latent channel count. The implicit
 * constructor lets a bare Value stand wherever a MirovaVariant is expected.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Repo.hpp"

namespace vocalith {

// The two sizes of the Mirova model.
class MirovaVariant {
public:
    enum class Value { micro, nano };
    constexpr MirovaVariant(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static MirovaVariant micro() { return Value::micro; }
    static MirovaVariant nano() { return Value::nano; }
    static std::vector<MirovaVariant> allCases() { return {Value::micro, Value::nano}; }
    static std::optional<MirovaVariant> fromRawValue(std::string_view raw) {
        // Only these exact lowercase strings match; anything else gives nullopt.
        if (raw == "micro") return micro();
        if (raw == "nano") return nano();
        return std::nullopt;
    }

    std::string rawValue() const { return value_ == Value::micro ? "micro" : "nano"; }
    // The subdirectory name is the raw name itself.
    std::string subdirectory() const { return rawValue(); }
    Repo repo() const { return value_ == Value::micro ? Repo::mirovaMicro : Repo::mirovaNano; }
    // Channels of the latent between encoder and synthesizer.
    int interChannels() const { return value_ == Value::micro ? 192 : 128; }

    Value value() const { return value_; }
    bool operator==(const MirovaVariant&) const = default;

private:
    Value value_;
};

}  // namespace vocalith
