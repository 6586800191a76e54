/*
 * Maps the rescorer's base words back onto byte ranges in their source text, and cuts substrings
 * only at grapheme-cluster boundaries. The alignment walks character positions with an explicit
 * stack, trying every start each word may take without skipping a letter or number, and memoises
 * states that led nowhere. It accepts an alignment only when exactly one covers the text. Each
 * matched span is then trimmed of quotation wrappers and trailing sentence punctuation, and kept
 * only when both edges are letters, numbers, technical punctuation or symbols.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <unordered_set>

#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

namespace vocalith {

namespace {

using ByteRange = std::pair<std::size_t, std::size_t>;

// Characters are compared as whole clusters: a quotation mark with a combining accent is no wrapper.
template <std::size_t N>
bool isOneOf(std::string_view character, const std::array<std::string_view, N>& members) {
    for (const auto member : members) {
        if (character == member) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 6> leadingQuotationWrappers{
    "\"", "\u201C", "\u00AB", "\u2039", "\u300C", "\u300E"};
constexpr std::array<std::string_view, 6> trailingQuotationWrappers{
    "\"", "\u201D", "\u00BB", "\u203A", "\u300D", "\u300F"};
constexpr std::array<std::string_view, 7> trailingSentencePunctuation{
    ".", ",", ";", "\u2026", "\u3002", "\u3001", "\uFF1B"};
constexpr std::array<std::string_view, 14> technicalPunctuation{
    "#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\u2019", "^"};

bool isLetterOrNumber(std::string_view character) {
    // A negative scalar counts as no letter; only the first scalar decides, so a letter followed
    // by combining marks still counts.
    const int32_t c = firstScalar(character);
    return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Besides letters, numbers and technical punctuation, a cluster made only of math or currency
// symbols plus combining marks counts; marks alone, or bytes that fail to decode, do not.
bool isSafeLexicalBoundary(std::string_view character) {
    if (isLetterOrNumber(character) || isOneOf(character, technicalPunctuation)) return true;
    bool sawSymbol = false;
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(character.size());
    while (offset < length) {
        UChar32 c;
        U8_NEXT(character.data(), offset, length, c);
        if (c < 0) return false;
        const auto mask = U_GET_GC_MASK(c);
        // Marks are skipped, so a cluster must contain at least one symbol to pass.
        if ((mask & U_GC_M_MASK) != 0) continue;
        if ((mask & (U_GC_SM_MASK | U_GC_SC_MASK)) == 0) return false;
        sawSymbol = true;
    }
    return sawSymbol;
}

// The text's characters, addressed by position 0..count.
struct Characters {
    std::string_view text;
    std::vector<std::size_t> boundaries;

    explicit Characters(std::string_view text) : text(text), boundaries(graphemeBoundaries(text)) {}
    // Relies on boundaries holding one more offset than there are characters.
    std::size_t count() const { return boundaries.size() - 1; }
    std::string_view at(std::size_t position) const {
        return text.substr(boundaries[position], boundaries[position + 1] - boundaries[position]);
    }
};

// Trimmed of wrapping quotation marks and trailing sentence punctuation; absent when nothing is left or
// an edge is not a safe character.
std::optional<ByteRange> lexicalUTF8Range(std::size_t lower, std::size_t upper, const Characters& characters) {
    if (lower >= upper) return std::nullopt;
    // Example: for the characters `"Foo."` at positions 0..6, the leading loop moves lower to 1,
    // the trailing loop drops the closing quote and the period so upper becomes 4, and F and o are
    // safe edges, giving bytes 1..4.
    while (isOneOf(characters.at(lower), leadingQuotationWrappers)) {
        ++lower;
        if (lower >= upper) return std::nullopt;
    }
    while (true) {
        const auto last = characters.at(upper - 1);
        if (!isOneOf(last, trailingQuotationWrappers) && !isOneOf(last, trailingSentencePunctuation)) break;
        // Checked before the decrement so the range never becomes empty; a span made only of
        // wrappers and punctuation is absent.
        if (lower >= upper - 1) return std::nullopt;
        --upper;
    }
    if (!isSafeLexicalBoundary(characters.at(lower)) || !isSafeLexicalBoundary(characters.at(upper - 1))) {
        return std::nullopt;
    }
    return ByteRange{characters.boundaries[lower], characters.boundaries[upper]};
}

}  // namespace

std::vector<std::optional<ByteRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    const std::size_t n = baseWords.size();
    std::vector<std::optional<ByteRange>> absent(n);
    if (n == 0) return {};
    for (const auto& word : baseWords) {
        // An empty word would match anywhere without advancing, so the alignment is refused up
        // front and every entry is absent.
        if (word.empty()) return absent;
    }
    const Characters characters(baseText);
    const std::size_t end = characters.count();

    // anchors[p]: the first position at or after p whose character is a letter or a number.
    std::vector<std::size_t> anchors(end + 1, end);
    // Built backwards in one pass: anchors[end] is end, and each earlier position is either its
    // own anchor or takes the next position's anchor.
    for (std::size_t p = end; p-- > 0;) anchors[p] = isLetterOrNumber(characters.at(p)) ? p : anchors[p + 1];

    // Positions index character boundaries, so a byte offset that splits a character never matches.
    std::vector<std::size_t> positionOfByte(baseText.size() + 1, SIZE_MAX);
    // Byte offsets inside a character keep SIZE_MAX.
    for (std::size_t p = 0; p <= end; ++p) positionOfByte[characters.boundaries[p]] = p;

    // Gives the position just after the word when its bytes occur at that character and end on a
    // character boundary.
    const auto matchEnd = [&](std::size_t wordIndex, std::size_t position) -> std::optional<std::size_t> {
        const auto& word = baseWords[wordIndex];
        const std::size_t byte = characters.boundaries[position];
        if (baseText.substr(byte, word.size()) != word) return std::nullopt;
        const std::size_t after = positionOfByte[byte + word.size()];
        if (after == SIZE_MAX) return std::nullopt;
        return after;
    };

    struct State {
        std::size_t wordIndex;
        std::size_t cursor;
    };
    struct Frame {
        State state;
        std::size_t limit;
        std::optional<std::size_t> next;
        int alignmentsAtEntry;
    };
    // Each state gets a unique key because cursor ranges over 0..end.
    const auto key = [&](const State& state) { return state.wordIndex * (end + 1) + state.cursor; };

    std::unordered_set<std::size_t> dead;
    std::vector<std::pair<std::size_t, std::size_t>> path;
    std::vector<std::pair<std::size_t, std::size_t>> saved;
    int solutions = 0;
    // A frame tries start positions for its word from next up to limit, the next letter or number,
    // so only characters that are not letters or numbers can be skipped before a word.
    std::vector<Frame> stack{{{0, 0}, anchors[0], 0, 0}};

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.state.wordIndex == n) {
            // No letter or number may follow the last word.
            if (frame.limit == end) {
                // The first complete alignment is saved; a second one makes the text ambiguous,
                // and the whole search answers with all entries absent.
                if (solutions == 0) {
                    saved = path;
                    solutions = 1;
                } else {
                    solutions = 2;
                }
            }
            stack.pop_back();
            // The last path entry is the final word's span, pushed together with this frame.
            path.pop_back();
            if (solutions == 2) return absent;
            continue;
        }
        // Either the candidates are used up, or a word would have to start at the end of the text.
        if (!frame.next || *frame.next >= end) {
            // Marked dead only when no new alignment was found below this frame; states on the
            // saved path stay live, so a second path through them can still reveal ambiguity.
            if (frame.alignmentsAtEntry == solutions) dead.insert(key(frame.state));
            stack.pop_back();
            // The root frame has no path entry, hence the check.
            if (!path.empty()) path.pop_back();
            continue;
        }
        const std::size_t candidate = *frame.next;
        // The limit itself is tried before next becomes empty, so a word may start on the anchor
        // character.
        frame.next = candidate < frame.limit ? std::optional<std::size_t>(candidate + 1) : std::nullopt;
        const auto matched = matchEnd(frame.state.wordIndex, candidate);
        if (!matched) continue;
        const State nextState{frame.state.wordIndex + 1, *matched};
        if (dead.contains(key(nextState))) continue;
        path.emplace_back(candidate, *matched);
        stack.push_back({nextState, anchors[*matched], *matched, solutions});
    }

    if (solutions == 0) return absent;
    std::vector<std::optional<ByteRange>> result;
    result.reserve(n);
    // Even a unique alignment can give an absent entry, when a word's trimmed span is empty or has
    // an unsafe edge.
    for (const auto& [lower, upper] : saved) result.push_back(lexicalUTF8Range(lower, upper, characters));
    return result;
}

// Offsets are bytes; nothing is returned when they fall out of range or either one splits a
// grapheme cluster, such as a letter and its combining accent.
std::optional<std::string> VocabularyRescorer::substring(std::string_view text, std::pair<int64_t, int64_t> utf8Range) {
    const auto [lower, upper] = utf8Range;
    if (lower < 0 || upper < lower || upper > static_cast<int64_t>(text.size())) return std::nullopt;
    const auto boundaries = graphemeBoundaries(text);
    const auto isBoundary = [&](int64_t offset) {
        // binary_search needs the boundary offsets in ascending order.
        return std::binary_search(boundaries.begin(), boundaries.end(), static_cast<std::size_t>(offset));
    };
    if (!isBoundary(lower) || !isBoundary(upper)) return std::nullopt;
    return std::string(text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower)));
}

}  // namespace vocalith
