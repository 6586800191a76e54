#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

// Rewrites the digits left in a Mandarin text in Chinese characters: dates, clock times, money,
// percentages, fractions, decimals and integers, in that order of rules. Pure functions.
class MandarinNumberNormalizer {
public:
    MandarinNumberNormalizer() = delete;

    static std::string normalize(std::string_view text);
    // Ten thousand and up go by 万, 亿 and 兆; from 10^16 the digits are read one by one.
    static std::string cardinal(int64_t value);
    // Digits with at most one "."; trailing zeros of the fraction are not read.
    static std::string decimal(std::string_view text);
    // Decimal digits of any script one by one, "-" as 负 and "." as 点; anything else is dropped.
    static std::string digitString(std::string_view text);
};

}  // namespace vocalith
