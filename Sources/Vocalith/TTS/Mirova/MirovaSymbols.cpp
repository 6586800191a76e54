/*
 * Builds the Mirova id table once, as function-local statics, and turns text into ids. sequence
 * maps each scalar through scalarToID. intersperse then surrounds the ids with blank id 0, turning
 * n ids into 2n+1.
 */
#include "Vocalith/TTS/Mirova/MirovaSymbols.hpp"

#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace vocalith {

const std::u32string& MirovaSymbols::symbols() {
    // The same strings as StyleTTS2's table, walked by scalar with "_" as the blank.
    static const std::u32string table = U"_" + TtsText::scalars(StyleTTS2TextCleaner::punctuation()) +
                                        TtsText::scalars(StyleTTS2TextCleaner::letters()) +
                                        TtsText::scalars(StyleTTS2TextCleaner::ipaLetters());
    return table;
}

const std::unordered_map<char32_t, int32_t>& MirovaSymbols::scalarToID() {
    static const std::unordered_map<char32_t, int32_t> map = [] {
        std::unordered_map<char32_t, int32_t> out;
        const auto& all = symbols();
        // An id is the scalar's index in the table, so "_" at index 0 is the blank id that
        // intersperse inserts.
        for (size_t i = 0; i < all.size(); ++i) out[all[i]] = static_cast<int32_t>(i);
        return out;
    }();
    return map;
}

std::vector<int32_t> MirovaSymbols::sequence(std::string_view text) {
    std::vector<int32_t> ids;
    const auto& map = scalarToID();
    for (char32_t scalar : TtsText::scalars(text))
        if (auto it = map.find(scalar); it != map.end()) ids.push_back(it->second);
    return ids;
}

std::vector<int32_t> MirovaSymbols::intersperse(const std::vector<int32_t>& ids) {
    std::vector<int32_t> out;
    // For example, {5, 7} becomes {0, 5, 0, 7, 0}, and an empty input gives {0}.
    out.reserve(2 * ids.size() + 1);
    out.push_back(0);
    for (int32_t id : ids) {
        out.push_back(id);
        out.push_back(0);
    }
    return out;
}

}  // namespace vocalith
