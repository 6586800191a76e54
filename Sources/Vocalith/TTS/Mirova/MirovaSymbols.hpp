#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The Mirova model's vocabulary: one id per Unicode scalar (not per character, unlike StyleTTS2's table).
class MirovaSymbols {
public:
    MirovaSymbols() = delete;

    // 178 scalars in id order; the apostrophe stands twice.
    static const std::u32string& symbols();
    // A repeated scalar keeps its later id, so the apostrophe is 176 and 174 is never produced.
    static const std::unordered_map<char32_t, int32_t>& scalarToID();

    // Ids of the text's scalars; scalars outside the table are dropped.
    static std::vector<int32_t> sequence(std::string_view text);
    // 0, then each id followed by 0.
    static std::vector<int32_t> intersperse(const std::vector<int32_t>& ids);
};

}  // namespace vocalith
