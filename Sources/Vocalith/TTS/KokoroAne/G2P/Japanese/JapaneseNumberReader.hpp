#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// A run of ASCII digits read aloud in kana: as a number up to nine digits, digit by digit beyond.
class JapaneseNumberReader {
public:
    JapaneseNumberReader() = delete;

    // The longest run of digits the front-end reads out (a code, an account number); a longer run is
    // refused by its caller.
    static constexpr size_t maxDigitRun = 100;

    static std::string hiragana(std::string_view digits);

private:
    using Characters = std::vector<std::string_view>;
    static std::string convert(const Characters& c);
    static std::string one(std::string_view c);
    static std::string two(const Characters& c);
    static std::string three(const Characters& c);
    static std::string four(Characters c, bool standalone);
    static std::string longNumber(const Characters& c);
};

}  // namespace vocalith
