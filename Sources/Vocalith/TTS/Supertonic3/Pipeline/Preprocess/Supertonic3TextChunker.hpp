#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Cuts text into chunks the models can take in one run, never inside a word: paragraphs stay apart,
// whole sentences are packed while they fit, then comma clauses, then words. Lengths are characters
// (extended grapheme clusters).
class Supertonic3TextChunker {
public:
    Supertonic3TextChunker() = delete;

    // Trimmed, non-empty chunks in text order. A single word longer than maxLen is a chunk of its own.
    static std::vector<std::string> chunk(std::string_view text, int64_t maxLen);

    // The same chunks, each cut further until `fits` accepts it: a length limit in characters does not
    // bound what a chunk becomes after normalisation (a Hangul syllable is two or three scalars). Pieces
    // are cut at words where possible, else between characters; a single character is kept as it is.
    static std::vector<std::string> chunk(std::string_view text, int64_t maxLen,
                                          const std::function<bool(const std::string&)>& fits);

private:
    static std::vector<std::string> splitParagraphs(std::string_view text);
    static std::vector<std::string> splitSentences(std::string_view text);
    static void packSentences(std::string_view paragraph, int64_t maxLen, std::vector<std::string>& chunks);
    static void packCommas(std::string_view sentence, int64_t maxLen, std::vector<std::string>& chunks);
    static void packWords(std::string_view segment, int64_t maxLen, std::vector<std::string>& chunks);
};

}  // namespace vocalith
