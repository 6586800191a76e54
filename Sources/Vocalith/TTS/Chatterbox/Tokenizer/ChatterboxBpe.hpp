#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Vocalith/TTS/Shared/TtsRegex.hpp"

namespace vocalith {

// The byte-pair-encoding machinery the Chatterbox tokenizers share: ranked merges, added-token
// splitting, the byte-level alphabet and the punctuation clean-up before tokenizing.
class ChatterboxBpe {
public:
    ChatterboxBpe() = delete;

    struct AddedToken {
        std::string content;
        int64_t id = 0;
    };
    struct AddedSegment {
        int64_t id = 0;
    };
    using Segment = std::variant<AddedSegment, std::string>;
    using MergeRanks = std::unordered_map<std::string, int64_t>;

    // Longest first by characters, stable.
    static void sortLongestFirst(std::vector<AddedToken>& tokens);
    // Added tokens (longest first) are matched ahead of everything else; with `onlyAtBracket` a match is
    // tried only where the character is "[". Text between them comes out as text segments.
    static std::vector<Segment> splitAddedTokens(std::string_view text, std::span<const AddedToken> tokens,
                                                 bool onlyAtBracket);
    // Merges the leftmost lowest-ranked adjacent pair, one per step, until no pair has a rank.
    static std::vector<std::string> mergeLoop(std::vector<std::string> symbols, const MergeRanks& ranks);
    // The most bytes of text one token can stand for: no vocabulary entry, merge result or added token
    // (of `longestAdded` bytes) is longer, and an unknown symbol is one character. A text of more than
    // budget × this many bytes cannot fit a budget of tokens, which is known before encoding it.
    static size_t longestAdded(std::span<const AddedToken> tokens);
    static size_t longestTokenBytes(const std::unordered_map<std::string, int64_t>& vocab, const MergeRanks& ranks,
                                    size_t longestAdded);
    // The 256 one-character strings of the byte-level alphabet (index = byte value).
    static const std::vector<std::string>& byteChars();
    // Byte-level encoding of plain text: each match of `split` is a chunk (text between matches is
    // dropped), its bytes mapped to the alphabet and merged; the ids of the resulting symbols are appended
    // to `ids`, symbols missing from the vocabulary dropped.
    static void encodeChunks(std::string_view text, const TtsRegex& split, const MergeRanks& ranks,
                             const std::unordered_map<std::string, int64_t>& vocab, std::vector<int64_t>& ids);

    // The text of a merges file: one rule per line, "#" lines skipped, a later duplicate keeping its
    // later rank. Line ends may be LF or CR LF.
    static MergeRanks parseMerges(std::string_view text);

    // The whole file; a file that cannot be read is a std::filesystem::filesystem_error.
    static std::string readFile(const std::filesystem::path& path);
    // The whole file as UTF-8 text; bytes that are not UTF-8 are a std::filesystem::filesystem_error too.
    static std::string readTextFile(const std::filesystem::path& path);

    // The punctuation clean-up before tokenizing: capitalise a lowercase first character, collapse white
    // space, apply `replacements` in order, drop trailing spaces and close the sentence with "." unless
    // it ends in one of `closers`. Text with nothing but white space gives an empty text, which the
    // synthesizers refuse rather than speak a stand-in.
    static std::string puncNorm(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> replacements,
                                std::span<const std::string_view> closers);
};

}  // namespace vocalith
