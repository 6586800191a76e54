#pragma once

// Grammar normalisation of written text into spoken form, in one of seven languages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

class NemoTextNormalizer {
public:
    class Language {
    public:
        enum class Value { english, mandarin, japanese, french, spanish, german, hindi };
        constexpr Language(Value value) : value_(value) {}  // NOLINT: used like the enumeration it wraps
        static Language english() { return Value::english; }
        static Language mandarin() { return Value::mandarin; }
        static Language japanese() { return Value::japanese; }
        static Language french() { return Value::french; }
        static Language spanish() { return Value::spanish; }
        static Language german() { return Value::german; }
        static Language hindi() { return Value::hindi; }
        static std::vector<Language> allCases();
        static std::optional<Language> fromRawValue(std::string_view raw);
        std::string rawValue() const;
        Value value() const { return value_; }
        bool operator==(const Language&) const = default;

    private:
        Value value_;
    };

    static constexpr bool isAvailable = true;

    // The input unchanged when the library gives nothing back.
    static std::string normalize(const std::string& text, Language language);
};

}  // namespace vocalith
