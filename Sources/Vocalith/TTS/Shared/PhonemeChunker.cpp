/*
 * Splits text into units, either characters or Unicode scalars, each marked as white space or not
 * and as the start of a character or not. It then cuts greedy windows of maxLength units. Each
 * window is cut after its last white-space or boundary-punctuation unit where the cut keeps
 * characters whole; failing that, at the window end moved back to a character start. White space
 * is skipped before each piece, every piece is trimmed, and empty pieces are dropped.
 */
#include "Vocalith/TTS/Shared/PhonemeChunker.hpp"

#include <optional>
#include <stdexcept>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

const std::unordered_set<std::string>& PhonemeChunker::defaultBoundaryPunctuation() {
    // Built once on first use. Entries are compared against whole units, so each must equal a
    // unit's text exactly.
    static const std::unordered_set<std::string> set{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"};
    return set;
}

namespace {

struct Unit {
    std::string text;
    bool whiteSpace;
    bool startsCharacter;  // a cut before this unit keeps every character whole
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
    for (std::string_view character : TtsText::characters(text)) {
        if (!countsUnicodeScalars) {
            // When counting characters, every unit starts one, so every cut keeps characters
            // whole.
            units.push_back({std::string(character), TtsText::isWhiteSpace(TtsText::firstScalar(character)), true});
            continue;
        }
        bool first = true;
        for (char32_t c : TtsText::scalars(character)) {
            units.push_back({TtsText::utf8(c), TtsText::isWhiteSpace(c), first});
            first = false;
        }
    }
    std::vector<std::string> pieces;
    if (units.empty()) return pieces;
    const size_t limit = static_cast<size_t>(maxLength);
    // Text that fits comes back as one trimmed piece, or as none when it is all white space.
    if (units.size() <= limit) {
        appendChunk(units, 0, units.size(), pieces);
        return pieces;
    }
    size_t position = 0;
    while (position < units.size() && units[position].whiteSpace) ++position;
    // Counting scalars, a cut inside a character would part a combining mark from its base.
    const auto cutAllowed = [&](size_t at) { return at == units.size() || units[at].startsCharacter; };
    while (units.size() - position > limit) {
        const size_t windowEnd = position + limit;
        std::optional<size_t> boundary;
        // The window's first unit is never a cut point, so every piece advances.
        for (size_t i = windowEnd - 1; i > position; --i) {
            // Example: "ab cd ef" with maxLength 4 has 8 units. The first window "ab c" is cut
            // after the blank at index 2, which gives "ab"; the next window gives "cd", and "ef"
            // follows once at most 4 units remain.
            if ((units[i].whiteSpace || boundaryPunctuation.count(units[i].text) != 0) && cutAllowed(i + 1)) {
                boundary = i + 1;
                break;
            }
        }
        size_t cut = windowEnd;
        if (boundary) {
            cut = *boundary;
        } else {
            while (cut > position + 1 && !cutAllowed(cut)) --cut;
            // One character longer than the whole window can only be cut inside.
            if (!cutAllowed(cut)) cut = windowEnd;
        }
        appendChunk(units, position, cut, pieces);
        position = cut;
        while (position < units.size() && units[position].whiteSpace) ++position;
    }
    // After the loop, the tail holds at most maxLength units and starts with a non-blank unit, so
    // it becomes the last piece.
    if (position < units.size()) appendChunk(units, position, units.size(), pieces);
    return pieces;
}

}  // namespace vocalith
