#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Renders short text as the English words a speaker says for it, by say-as kind. Never fails: text it
// cannot read comes back trimmed, or as received for "year" and unknown kinds.
class SayAsInterpreter {
public:
    SayAsInterpreter() = delete;

    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format = std::nullopt);

    static std::string interpretCharacters(std::string_view text);
    static std::string interpretCardinal(std::string_view text);
    static std::string interpretOrdinal(std::string_view text);
    static std::string interpretYear(int64_t year);
    static std::string interpretDigits(std::string_view text);
    static std::string interpretDate(std::string_view text, const std::optional<std::string>& format);
    static std::string formatDate(const std::vector<int64_t>& components, std::string_view format);
    static std::vector<int64_t> extractDateComponents(std::string_view text);
    static std::string interpretTime(std::string_view text);
    static std::string interpretDuration(std::string_view text);
    static std::string interpretClockTime(std::string_view text);
    static std::string interpretTelephone(std::string_view text);
    static std::string interpretFraction(std::string_view text);
    static std::optional<std::string> parseFractionPart(std::string_view text);
    static std::string spellFraction(int64_t numerator, int64_t denominator);
    static std::string ordinalWord(int64_t number);
    static std::string addOrdinalSuffix(const std::string& words, int64_t number);

    // The English spell-out of a whole number ("twenty-one", "minus five"), or nothing.
    static std::optional<std::string> spellOut(int64_t number);
    // An optional sign and ASCII digits only, within the signed 64-bit range.
    static std::optional<int64_t> parseInteger(std::string_view text);
};

}  // namespace vocalith
