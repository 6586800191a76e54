#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// A language of the multilingual grapheme-to-phoneme model; the raw value is the tag the model was
// trained with.
class MultilingualG2PLanguage {
public:
    enum class Value {
        americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese,
        mandarinChinese
    };
    constexpr MultilingualG2PLanguage(Value value) : value_(value) {}  // NOLINT: used like the enumeration

    static MultilingualG2PLanguage americanEnglish() { return Value::americanEnglish; }
    static MultilingualG2PLanguage britishEnglish() { return Value::britishEnglish; }
    static MultilingualG2PLanguage spanish() { return Value::spanish; }
    static MultilingualG2PLanguage french() { return Value::french; }
    static MultilingualG2PLanguage hindi() { return Value::hindi; }
    static MultilingualG2PLanguage italian() { return Value::italian; }
    static MultilingualG2PLanguage japanese() { return Value::japanese; }
    static MultilingualG2PLanguage brazilianPortuguese() { return Value::brazilianPortuguese; }
    static MultilingualG2PLanguage mandarinChinese() { return Value::mandarinChinese; }

    static std::vector<MultilingualG2PLanguage> allCases();
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view raw);
    // The language whose Kokoro voice prefix equals the voice's first two characters, compared exactly.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    std::string rawValue() const;
    std::string charsiuCode() const { return rawValue(); }
    // "<" + code + ">: ", put before the word.
    std::string prefix() const { return "<" + rawValue() + ">: "; }

    Value value() const { return value_; }
    bool operator==(const MultilingualG2PLanguage&) const = default;

private:
    Value value_;
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::MultilingualG2PLanguage> {
    size_t operator()(const vocalith::MultilingualG2PLanguage& language) const noexcept {
        return std::hash<std::string>{}(language.rawValue());
    }
};
