#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Repo.hpp"

namespace vocalith {

// A language variant of the Kokoro engine: its repository, voices and where voice packs lie.
class KokoroAneVariant {
public:
    enum class Value { english, mandarin, japanese, spanish, french };
    constexpr KokoroAneVariant(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static KokoroAneVariant english() { return Value::english; }
    static KokoroAneVariant mandarin() { return Value::mandarin; }
    static KokoroAneVariant japanese() { return Value::japanese; }
    static KokoroAneVariant spanish() { return Value::spanish; }
    static KokoroAneVariant french() { return Value::french; }

    static std::vector<KokoroAneVariant> allCases();
    static std::optional<KokoroAneVariant> fromRawValue(std::string_view raw);
    std::string rawValue() const;

    Repo repo() const;
    std::string defaultVoice() const;
    const std::vector<std::string>& knownVoices() const;
    bool useVoicesSubdir() const { return value_ == Value::mandarin || value_ == Value::japanese; }

    Value value() const { return value_; }
    bool operator==(const KokoroAneVariant&) const = default;

private:
    Value value_;
};

}  // namespace vocalith

// Hashes the raw value text, so a variant can key a map as its text does.
template <>
struct std::hash<vocalith::KokoroAneVariant> {
    size_t operator()(const vocalith::KokoroAneVariant& variant) const noexcept {
        return std::hash<std::string>{}(variant.rawValue());
    }
};
