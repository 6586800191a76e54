#pragma once

// The driver's steps over any way of applying a grammar. The library runs them with engine::apply
// only; a test or a measurement can run the same steps with another application.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TextNorm/fst/driver.hpp"

namespace textnorm::fst::driver::detail {

// The top-level tokens of a classify output; absent unless the output is wholly a list of tokens.
std::optional<std::vector<Field>> tokensOf(std::string_view tagged);
// What a token said before verbalizing: its string values, in order.
std::string textOf(const Field& token);
// Spaces collapsed, white space trimmed at both ends.
std::string joinedText(std::string_view joined);
// Punctuation drawn to the word before it, then spaced as in the input.
std::string finished(std::string_view input, std::string text);

// A text cut where the grammars may read it in pieces: the white space before each piece, and the piece.
struct Piece {
    std::string_view gap;
    std::string_view text;
    // A number longer than one piece: no reading takes it, and none may take a part of it.
    bool asWritten = false;
    // The piece ends where its sentence does; a piece cut after "Dr." does not.
    bool endsSentence = true;
};
// Whether cutting a text at an offset keeps every reading of the grammars whole.
using CutCheck = std::function<bool(std::string_view text, std::size_t cut)>;
// One piece for a text of up to kMaxInputBytes; a longer one is cut at the last sentence end within
// reach, else at a clause end, else at white space, else between two characters, never inside a number,
// so that every piece fits but one that holds a number longer than the reach. A cut inside a sentence
// falls where `keepsReadings` (when given) agrees, if any such place is near. Leading and trailing white
// space stays with the first and the last piece.
std::vector<Piece> piecesOf(std::string_view text, const CutCheck& keepsReadings = nullptr);
inline bool isSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// Closing brackets and quotes that may follow a sentence's final mark ("(at 5 p.m.)"): the offset past
// those that start at `p`, and the offset where those that end at `end` begin.
std::size_t pastClosers(std::string_view text, std::size_t p);
std::size_t beforeClosers(std::string_view text, std::size_t end);
// A full stop that ended the input and was taken for an abbreviation's ("at 5 p.m.") ends the result too,
// inside the closing brackets and quotes that follow it.
void keepFinalStop(std::string_view input, std::string& result);

// The words around a cut, about this many bytes on each side, are read whole and in two to see whether
// the cut splits a reading.
inline constexpr std::size_t kCutContext = 96;

// Whether the classify grammar reads the words around `cut` into the same tokens whole as in two parts:
// a cut that does not split what one class reads ("$5 million", "March 25, 2008", "5 kg").
template <typename Apply>
bool cutKeepsReadings(Apply&& apply, const Grammar& classify, std::string_view text, std::size_t cut) {
    const auto isLead = [&](std::size_t p) {
        return p >= text.size() || (static_cast<unsigned char>(text[p]) & 0xC0) != 0x80;
    };
    // The window starts and ends at white space, or, in text without spaces, between two characters.
    std::size_t begin = cut > kCutContext ? cut - kCutContext : 0;
    std::size_t wordBegin = begin;
    while (wordBegin > 0 && wordBegin < cut && !isSpaceByte(text[wordBegin - 1])) ++wordBegin;
    if (wordBegin < cut) {
        begin = wordBegin;
    } else {
        while (begin < cut && !isLead(begin)) ++begin;
    }
    std::size_t end = std::min(text.size(), cut + kCutContext);
    std::size_t wordEnd = end;
    while (wordEnd < text.size() && wordEnd > cut && !isSpaceByte(text[wordEnd])) --wordEnd;
    if (wordEnd > cut) {
        end = wordEnd;
    } else {
        while (end > cut && !isLead(end)) --end;
    }
    std::size_t leftEnd = cut;
    while (leftEnd > begin && isSpaceByte(text[leftEnd - 1])) --leftEnd;
    std::size_t rightBegin = cut;
    while (rightBegin < end && isSpaceByte(text[rightBegin])) ++rightBegin;
    if (leftEnd == begin || rightBegin == end) return true;
    const auto tokensAt = [&](std::size_t from, std::size_t to) -> std::optional<std::vector<Field>> {
        const auto tagged = apply(classify, text.substr(from, to - from));
        if (!tagged) return std::nullopt;
        return tokensOf(*tagged);
    };
    const auto whole = tokensAt(begin, end);
    if (!whole) return true;
    auto parts = tokensAt(begin, leftEnd);
    const auto right = tokensAt(rightBegin, end);
    if (!parts || !right) return false;
    parts->insert(parts->end(), right->begin(), right->end());
    return *parts == *whole;
}

template <typename Apply>
std::string normalizePiece(Apply&& apply, const Grammar& classify, const Grammar& verbalize,
                           const Grammar* post, std::string_view text, std::string_view separator,
                           bool endsSentence = true) {
    const std::optional<std::string> tagged = apply(classify, text);
    if (!tagged) return std::string(text);
    const auto tokens = tokensOf(*tagged);
    if (!tokens) return std::string(text);

    std::string joined;
    for (std::size_t t = 0; t < tokens->size(); ++t) {
        std::optional<std::string> spoken;
        for (const auto& serialised : permute({(*tokens)[t]})) {
            spoken = apply(verbalize, serialised);
            if (spoken) break;
        }
        if (!spoken) {
            // A token no order makes acceptable keeps what it said rather than vanishing; one that
            // said nothing at all means the classify output was not tokens.
            std::string original = textOf((*tokens)[t]);
            if (original.empty()) return std::string(text);
            spoken = std::move(original);
        }
        if (t > 0) joined += separator;
        joined += *spoken;
    }

    std::string result = joinedText(joined);
    if (post) {
        if (auto processed = apply(*post, result)) result = std::move(*processed);
    }
    result = finished(text, std::move(result));
    if (endsSentence) keepFinalStop(text, result);
    return result;
}

// The grammars' reach per call is bounded, the text's length is not: a long text is read piece by piece.
template <typename Apply>
std::string normalizeLong(Apply&& apply, const Grammar& classify, const Grammar& verbalize,
                          const Grammar* post, std::string_view text, std::string_view separator) {
    if (text.size() <= kMaxInputBytes)
        return normalizePiece(apply, classify, verbalize, post, text, separator);
    const CutCheck keepsReadings = [&](std::string_view whole, std::size_t cut) {
        return cutKeepsReadings(apply, classify, whole, cut);
    };
    std::string out;
    for (const Piece& piece : piecesOf(text, keepsReadings)) {
        out += piece.gap;
        if (piece.asWritten) {
            out += piece.text;
        } else {
            out +=
                normalizePiece(apply, classify, verbalize, post, piece.text, separator, piece.endsSentence);
        }
    }
    return out;
}

template <typename Apply>
std::string normalizeWith(Apply&& apply, const Grammar& classify, const Grammar& verbalize,
                          const Grammar* post, std::string_view text, std::string_view separator,
                          const bundled::SentenceWords* words = nullptr) {
    const std::vector<std::size_t> ends = words ? sentenceEnds(text, *words) : std::vector<std::size_t>{};
    std::string out;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        if (end <= start || end >= text.size()) continue;
        out += normalizeLong(apply, classify, verbalize, post, text.substr(start, end - start), separator);
        // The white space between two sentences stays as written.
        std::size_t next = end;
        while (next < text.size() && isSpaceByte(text[next])) ++next;
        out += text.substr(end, next - end);
        start = next;
    }
    if (start == 0 || start < text.size()) {
        out += normalizeLong(apply, classify, verbalize, post, text.substr(start), separator);
    }
    return out;
}

}  // namespace textnorm::fst::driver::detail
