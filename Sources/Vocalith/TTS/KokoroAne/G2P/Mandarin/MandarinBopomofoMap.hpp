#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

// Pinyin spelling, tone and erhua into the bopomofo symbols of the Kokoro Mandarin vocabulary. Pure
// functions over constant tables.
class MandarinBopomofoMap {
public:
    MandarinBopomofoMap() = delete;

    // Nothing when the spelling has no initial and final in the tables.
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
    // Whole-syllable rewrite of the y- and w- spellings to their finals.
    static std::string normalizePinyinForLookup(std::string_view syllable);

    static const std::unordered_set<char32_t>& allowedPunctuation();
    static const std::unordered_map<std::string, std::string>& initialMap();
    static const std::unordered_map<std::string, std::string>& finalMap();
};

}  // namespace vocalith
