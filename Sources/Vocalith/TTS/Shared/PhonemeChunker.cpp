#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

#include <stdexcept>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

const std::unordered_set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    static const std::unordered_set<std::string> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return set;
}

namespace {

struct Unit {
    std::string text;
    bool whiteSpace;
};

void appendChunk(const std::vector<Unit>& units, size_t begin, size_t end, std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = begin; i < end; ++i) joined += units[i].text;
    std::string trimmed = TtsText::trimmedWhiteSpace(joined);
    if (!trimmed.empty()) pieces.push_back(std::move(trimmed));
}

}  // namespace

std::vector<std::string> PhonemeChunker::chunk(std::string_view text, int maxLength,
                                               const std::unordered_set<std::string>& boundaryPunctuation,
                                               bool countsUnicodeScalars) {
    if (maxLength < 1) throw std::invalid_argument("PhonemeChunker.chunk: maxLength must be at least 1");
    std::vector<Unit> units;
    if (countsUnicodeScalars) {
        for (char32_t c : TtsText::scalars(text)) units.push_back({TtsText::utf8(c), TtsText::isWhiteSpace(c)});
    } else {
        for (std::string_view c : TtsText::characters(text))
            units.push_back({std::string(c), TtsText::isWhiteSpace(TtsText::firstScalar(c))});
    }
    std::vector<std::string> pieces;
    if (units.empty()) return pieces;
    const size_t limit = static_cast<size_t>(maxLength);
    if (units.size() <= limit) {
        appendChunk(units, 0, units.size(), pieces);
        return pieces;
    }
    size_t position = 0;
    while (position < units.size() && units[position].whiteSpace) ++position;
    while (units.size() - position > limit) {
        const size_t windowEnd = position + limit;
        size_t cut = windowEnd;
        // The window's first unit is never a cut point, so every piece advances.
        for (size_t i = windowEnd - 1; i > position; --i) {
            if (units[i].whiteSpace || boundaryPunctuation.count(units[i].text) != 0) {
                cut = i + 1;
                break;
            }
        }
        appendChunk(units, position, cut, pieces);
        position = cut;
        while (position < units.size() && units[position].whiteSpace) ++position;
    }
    if (position < units.size()) appendChunk(units, position, units.size(), pieces);
    return pieces;
}

}  // namespace vocalith
