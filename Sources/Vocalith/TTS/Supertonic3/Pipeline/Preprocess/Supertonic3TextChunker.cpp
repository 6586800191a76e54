/*
 * Splits text into chunks of bounded length by falling through ever finer cuts. It first cuts
 * paragraphs at blank lines, then sentences at . ! or ? followed by whitespace (unless the text
 * before ends with a listed abbreviation), then comma clauses, then whitespace-separated words.
 * pack fills chunks greedily at every level and hands any piece longer than the limit to the next
 * finer level through its overflow callback. The overload with a predicate then re-chunks each
 * result at half its length, or cuts it in two, until the predicate accepts it.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"

#include <array>

#include <unicode/uchar.h>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

int64_t length(std::string_view text) { return int64_t(TtsText::characters(text).size()); }

std::string trimmed(std::string_view text) { return TtsText::trimmedWhiteSpace(text); }

bool endsWithAbbreviation(std::string_view text) {
    // Matched by exact, case-sensitive suffix: "Dr." and "e.g." match, "DR." does not.
    static constexpr std::array<std::string_view, 21> abbreviations = {
        "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
        "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};
    for (std::string_view abbreviation : abbreviations)
        if (text.ends_with(abbreviation)) return true;
    return false;
}

// The end of `piece` that decides whether it ends with an abbreviation: its trailing blanks, with the
// marks that trimming by character takes along with a blank, and a few characters before them.
// Trimming the whole piece at every sentence mark made a text of abbreviations take quadratic time.
std::string_view abbreviationWindow(std::string_view piece) {
    constexpr size_t context = 32;  // bytes, several times the longest abbreviation
    auto isContinuation = [&](size_t i) { return (static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80; };
    size_t cut = piece.size();
    // Walks backward one UTF-8 scalar at a time over blanks and over extend, ZWJ and spacing-mark
    // scalars, which trimming by character removes together with a blank, and stops at the first
    // other scalar.
    while (cut > 0) {
        size_t lead = cut - 1;
        while (lead > 0 && cut - lead < 4 && isContinuation(lead)) --lead;
        const char32_t c = TtsText::firstScalar(piece.substr(lead, cut - lead));
        const auto joins = u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
        if (!TtsText::isBlank(c) && joins != U_GCB_EXTEND && joins != U_GCB_ZWJ && joins != U_GCB_SPACING_MARK) break;
        cut = lead;
    }
    // Keeps up to 32 bytes before the stopping point, e.g. cut 100 gives from 68, then steps back
    // over up to three continuation bytes so the window does not start inside a scalar.
    size_t from = cut > context ? cut - context : 0;
    for (int step = 0; step < 3 && from > 0 && isContinuation(from); ++step) --from;
    return piece.substr(from);
}

// Packs pieces into chunks joined by `separator`; a piece longer than the limit goes to `overflow`.
template <class Overflow>
void pack(const std::vector<std::string>& pieces, int64_t maxLen, std::string_view separator,
          std::vector<std::string>& chunks, Overflow overflow) {
    const int64_t separatorLength = length(separator);
    std::string current;
    for (const std::string& piece : pieces) {
        const int64_t pieceLength = length(piece);
        // The pending chunk is flushed before overflow appends its own chunks, so the output stays
        // in text order.
        if (pieceLength > maxLen) {
            if (std::string t = trimmed(current); !t.empty()) chunks.push_back(std::move(t));
            current.clear();
            overflow(piece);
        } else if (!current.empty() && length(current) + pieceLength + separatorLength > maxLen) {
            chunks.push_back(current);
            current = piece;
        } else if (!current.empty()) {
            current += std::string(separator) + piece;
        } else {
            current = piece;
        }
    }
    // Flushes the last partial chunk; trimming keeps a whitespace-only remainder from adding an
    // empty chunk.
    if (std::string t = trimmed(current); !t.empty()) chunks.push_back(std::move(t));
}

// At most two pieces at a character boundary near the middle.
std::vector<std::string> halves(const std::string& text) {
    const auto characters = TtsText::characters(text);
    // fitInto calls this only for pieces longer than one character, so middle is a valid index;
    // e.g. 5 characters give middle 2 and a cut before the third character.
    const size_t middle = characters.size() / 2;
    const size_t cut = size_t(characters[middle].data() - text.data());
    std::vector<std::string> pieces;
    // A half that trims to nothing is dropped, so the recursion never receives an empty piece.
    for (std::string piece : {trimmed(std::string_view(text).substr(0, cut)), trimmed(std::string_view(text).substr(cut))})
        if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

void fitInto(const std::string& piece, const std::function<bool(const std::string&)>& fits, int depth,
             std::vector<std::string>& out) {
    const int64_t characters = length(piece);
    // Every level at least halves the longest piece, so the depth bound is never what ends a real text.
    if (characters <= 1 || depth > 64 || fits(piece)) {
        out.push_back(piece);
        return;
    }
    // Re-chunking at half the length tries sentence, comma and word boundaries first; e.g. a
    // 40-character piece is re-chunked with maxLen 20.
    std::vector<std::string> pieces = Supertonic3TextChunker::chunk(piece, characters / 2);
    // Getting back fewer than two pieces means no boundary helped, as with one long word, so the
    // piece is cut between characters instead.
    if (pieces.size() < 2) pieces = halves(piece);
    for (const std::string& smaller : pieces) fitInto(smaller, fits, depth + 1, out);
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int64_t maxLen) {
    std::vector<std::string> chunks;
    const std::string whole = trimmed(text);
    // Empty or whitespace-only input yields no chunks.
    if (whole.empty()) return chunks;
    for (const std::string& raw : splitParagraphs(whole)) {
        const std::string paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        // A paragraph that fits is kept as one chunk even with several sentences, and paragraphs
        // are never merged with each other.
        if (length(paragraph) <= maxLen) chunks.push_back(paragraph);
        else packSentences(paragraph, maxLen, chunks);
    }
    return chunks;
}

std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, int64_t maxLen,
                                                       const std::function<bool(const std::string&)>& fits) {
    std::vector<std::string> out;
    for (const std::string& piece : chunk(text, maxLen)) fitInto(piece, fits, 0, out);
    return out;
}

std::vector<std::string> Supertonic3TextChunker::splitParagraphs(std::string_view text) {
    // A newline, any run of whitespace, and another newline mark a break; the break text itself is
    // dropped.
    static const TtsRegex paragraphBreak("\\n\\s*\\n");
    std::vector<std::string> paragraphs;
    size_t start = 0;
    for (const TtsRegex::Match& match : paragraphBreak.matches(text)) {
        paragraphs.emplace_back(text.substr(start, match.start() - start));
        start = match.end();
    }
    if (start < text.size()) paragraphs.emplace_back(text.substr(start));
    if (paragraphs.empty()) paragraphs.emplace_back(text);
    return paragraphs;
}

std::vector<std::string> Supertonic3TextChunker::splitSentences(std::string_view text) {
    // Group 1 captures the mark so it can be re-attached to the candidate for the abbreviation
    // test.
    static const TtsRegex sentenceEnd("([.!?])\\s+");
    const auto matches = sentenceEnd.matches(text);
    if (matches.empty()) return {std::string(text)};
    std::vector<std::string> sentences;
    size_t start = 0;
    for (const TtsRegex::Match& match : matches) {
        const std::string candidate =
            TtsText::trimmedBlanks(abbreviationWindow(text.substr(start, match.start() - start))) + match.group(text, 1);
        // start stays where it was, so the next accepted sentence also carries this text.
        if (endsWithAbbreviation(candidate)) continue;
        // Each sentence keeps its mark and trailing whitespace; packSentences trims them
        // afterwards.
        sentences.emplace_back(text.substr(start, match.end() - start));
        start = match.end();
    }
    if (start < text.size()) sentences.emplace_back(text.substr(start));
    if (sentences.empty()) sentences.emplace_back(text);
    return sentences;
}

void Supertonic3TextChunker::packSentences(std::string_view paragraph, int64_t maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> sentences;
    for (const std::string& sentence : splitSentences(paragraph))
        if (std::string s = trimmed(sentence); !s.empty()) sentences.push_back(std::move(s));
    // Sentences are rejoined with one space, and an overlong sentence is split at commas into the
    // same chunk list.
    pack(sentences, maxLen, " ", chunks, [&](const std::string& s) { packCommas(s, maxLen, chunks); });
}

void Supertonic3TextChunker::packCommas(std::string_view sentence, int64_t maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = sentence.find(',', start);
        // With no comma left, npos as the length takes the rest of the sentence.
        const std::string part = trimmed(sentence.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!part.empty()) parts.push_back(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Clauses are rejoined with ", " because the split dropped each comma and trimmed the space
    // after it.
    pack(parts, maxLen, ", ", chunks, [&](const std::string& part) { packWords(part, maxLen, chunks); });
}

void Supertonic3TextChunker::packWords(std::string_view segment, int64_t maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> words;
    // Any whitespace scalar, not only a space, separates words, and runs of it produce no empty
    // words.
    const std::u32string scalars = TtsText::scalars(segment);
    std::u32string word;
    for (char32_t c : scalars) {
        if (TtsText::isWhiteSpace(c)) {
            if (!word.empty()) words.push_back(TtsText::utf8(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(TtsText::utf8(word));
    // A word longer than the limit becomes a chunk of its own.
    pack(words, maxLen, " ", chunks, [&](const std::string& w) { chunks.push_back(w); });
}

}  // namespace vocalith
