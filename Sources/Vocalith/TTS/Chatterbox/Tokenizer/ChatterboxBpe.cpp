/*
 * Static byte-pair-encoding helpers shared by the Chatterbox tokenizers. A tokenizer reads its
 * assets through readFile, readTextFile and parseMerges, sorts its added tokens with
 * sortLongestFirst and sizes its token budget with longestAdded and longestTokenBytes. At encode
 * time, splitAddedTokens cuts the text into added-token ids and plain runs. Each plain run is
 * split into chunks, turned into one-character symbols (bytes through byteChars on the byte-level
 * path) and collapsed by mergeLoop before the vocabulary lookup. puncNorm is a separate clean-up
 * that runs before encoding, and the only state kept between calls is the byteChars table, built
 * once on first use.
 */
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <queue>
#include <sstream>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

// The character count is taken before each token is moved into its pair. stable_sort keeps tokens
// of equal length in their incoming order, so ties resolve by file order when matching.
void ChatterboxBpe::sortLongestFirst(std::vector<AddedToken>& tokens) {
    std::vector<std::pair<size_t, AddedToken>> keyed;
    keyed.reserve(tokens.size());
    for (AddedToken& token : tokens) keyed.emplace_back(TtsText::characters(token.content).size(), std::move(token));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    tokens.clear();
    for (auto& entry : keyed) tokens.push_back(std::move(entry.second));
}

// Scans one character at a time, trying the tokens in the order given; the first full match wins,
// which is why callers pass them longest first. Example: with a token "[en]" of id 5, the text
// "[en]hi" gives AddedSegment{5}, then the text segment "hi". A token with empty content never
// matches.
std::vector<ChatterboxBpe::Segment> ChatterboxBpe::splitAddedTokens(std::string_view text,
                                                                    std::span<const AddedToken> tokens,
                                                                    bool onlyAtBracket) {
    const std::vector<std::string_view> characters = TtsText::characters(text);
    std::vector<std::vector<std::string_view>> tokenCharacters;
    for (const AddedToken& token : tokens) tokenCharacters.push_back(TtsText::characters(token.content));

    std::vector<Segment> segments;
    std::string pending;
    size_t position = 0;
    while (position < characters.size()) {
        bool matched = false;
        if (!onlyAtBracket || characters[position] == "[") {
            for (size_t t = 0; t < tokens.size() && !matched; ++t) {
                const auto& wanted = tokenCharacters[t];
                // The remaining-length check comes first, so std::equal never reads past the end
                // of the text.
                if (wanted.empty() || characters.size() - position < wanted.size()) continue;
                if (!std::equal(wanted.begin(), wanted.end(), characters.begin() + static_cast<ptrdiff_t>(position)))
                    continue;
                // Flushes the text gathered so far, so segments stay in text order; exchange
                // leaves pending empty for the next run.
                if (!pending.empty()) segments.emplace_back(std::exchange(pending, {}));
                segments.emplace_back(AddedSegment{tokens[t].id});
                position += wanted.size();
                matched = true;
            }
        }
        if (!matched) pending += characters[position++];
    }
    if (!pending.empty()) segments.emplace_back(std::move(pending));
    return segments;
}

// Example: symbols a, b, c with ranks "a b" = 0 and "ab c" = 1. Pair (0,1) pops, slot 0 becomes
// "ab" at version 1 and slot 1 dies. Offering (0,2) queues "ab c", which pops next and leaves the
// single symbol "abc". A merge key is the two sides joined by one space, the same form parseMerges
// stores.
std::vector<std::string> ChatterboxBpe::mergeLoop(std::vector<std::string> symbols, const MergeRanks& ranks) {
    // The symbols form a linked list and every adjacent pair with a rank waits in a heap ordered by rank,
    // then by position, so each merge costs a logarithm rather than a scan of the whole word. A pair whose
    // sides changed since it was queued is stale and skipped.
    const size_t n = symbols.size();
    if (n < 2) return symbols;
    constexpr size_t none = std::numeric_limits<size_t>::max();
    std::vector<size_t> previous(n), next(n);
    // A slot's version grows each time it absorbs its right neighbour. A candidate records both
    // versions, so a pair whose text has since changed is recognised as stale.
    std::vector<uint32_t> version(n, 0);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
        previous[i] = i == 0 ? none : i - 1;
        next[i] = i + 1 == n ? none : i + 1;
    }
    struct Candidate {
        int64_t rank;
        size_t left, right;
        uint32_t leftVersion, rightVersion;
        bool operator>(const Candidate& other) const {
            // Ties on rank go to the smaller left index; with std::greater the queue pops the
            // smallest candidate, so the leftmost lowest-ranked pair merges first.
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    std::string key;
    const auto offer = [&](size_t left, size_t right) {
        if (left == none || right == none) return;
        key.assign(symbols[left]).append(" ").append(symbols[right]);
        if (const auto rank = ranks.find(key); rank != ranks.end())
            queue.push({rank->second, left, right, version[left], version[right]});
    };
    for (size_t i = 0; i + 1 < n; ++i) offer(i, i + 1);
    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        // The next[left] == right test also rejects pairs that stopped being adjacent after a
        // merge beside them.
        if (!alive[top.left] || !alive[top.right] || next[top.left] != top.right || version[top.left] != top.leftVersion ||
            version[top.right] != top.rightVersion)
            continue;
        // The left slot absorbs the right one, so slot 0 is never removed and the final walk can
        // start there.
        symbols[top.left] += symbols[top.right];
        ++version[top.left];
        alive[top.right] = false;
        next[top.left] = next[top.right];
        if (next[top.right] != none) previous[next[top.right]] = top.left;
        // Only the two pairs that touch the new symbol can have changed, so re-offering those two
        // is enough.
        offer(previous[top.left], top.left);
        offer(top.left, next[top.left]);
    }
    std::vector<std::string> merged;
    for (size_t i = 0; i != none; i = next[i]) merged.push_back(std::move(symbols[i]));
    return merged;
}

// Counts bytes of content, not characters as sortLongestFirst does.
size_t ChatterboxBpe::longestAdded(std::span<const AddedToken> tokens) {
    size_t longest = 0;
    for (const AddedToken& token : tokens) longest = std::max(longest, token.content.size());
    return longest;
}

size_t ChatterboxBpe::longestTokenBytes(const std::unordered_map<std::string, int64_t>& vocab, const MergeRanks& ranks,
                                        size_t longestAdded) {
    // Starts at 4, the most bytes one UTF-8 character takes, so a single-character symbol is
    // covered. Merge keys carry the joining space, so they are one byte longer than the symbol
    // they produce and can only overestimate.
    size_t longest = std::max<size_t>(longestAdded, 4);
    for (const auto& entry : vocab) longest = std::max(longest, entry.first.size());
    for (const auto& entry : ranks) longest = std::max(longest, entry.first.size());
    return longest;
}

const std::vector<std::string>& ChatterboxBpe::byteChars() {
    static const std::vector<std::string> chars = [] {
        std::vector<std::string> out(256);
        // Bytes in the printable ranges map to the code point of the same value. Every other byte
        // takes the next code point from 256 upward in byte order, so byte 0 maps to U+0100 and
        // byte 1 to U+0101, and all 256 entries are distinct.
        char32_t next = 256;
        for (int byte = 0; byte < 256; ++byte) {
            const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
            out[static_cast<size_t>(byte)] = TtsText::utf8(printable ? static_cast<char32_t>(byte) : next++);
        }
        return out;
    }();
    return chars;
}

void ChatterboxBpe::encodeChunks(std::string_view text, const TtsRegex& split, const MergeRanks& ranks,
                                 const std::unordered_map<std::string, int64_t>& vocab, std::vector<int64_t>& ids) {
    const std::vector<std::string>& chars = byteChars();
    for (const TtsRegex::Match& match : split.matches(text)) {
        std::vector<std::string> symbols;
        // Each byte of the chunk becomes one alphabet character, so a multi-byte UTF-8 character
        // starts as several symbols that only merges can join.
        for (size_t i = match.start(); i < match.end(); ++i) symbols.push_back(chars[static_cast<unsigned char>(text[i])]);
        for (const std::string& symbol : mergeLoop(std::move(symbols), ranks)) {
            const auto found = vocab.find(symbol);
            if (found != vocab.end()) ids.push_back(found->second);
        }
    }
}

ChatterboxBpe::MergeRanks ChatterboxBpe::parseMerges(std::string_view text) {
    MergeRanks ranks;
    // Ranks count only the kept lines, starting at 0; assigning through operator[] lets a repeated
    // rule take its later rank.
    int64_t rank = 0;
    for (std::string line : TtsText::split(text, '\n')) {
        // Dropping a trailing CR makes CR LF files produce the same keys as LF files.
        if (line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        ranks[line] = rank++;
    }
    return ranks;
}

std::string ChatterboxBpe::readFile(const std::filesystem::path& path) {
    // Binary mode returns the bytes unchanged, CR characters included.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot read", path,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    std::ostringstream out;
    out << in.rdbuf();
    // bad() reports a failure during the copy, which the open check above cannot see.
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return out.str();
}

std::string ChatterboxBpe::readTextFile(const std::filesystem::path& path) {
    std::string text = readFile(path);
    const auto length = static_cast<int64_t>(text.size());
    for (int64_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence, so
        // one pass checks the whole text.
        U8_NEXT(text.data(), i, length, c);
        if (c < 0)
            throw std::filesystem::filesystem_error("not UTF-8 text", path,
                                                    std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return text;
}

// Example: "hello   world" becomes "Hello world" and then "Hello world.". With a replacement of
// "…" by ", " and "," among the closers, "wait…" becomes "Wait, ", loses its trailing space and
// gets no period.
std::string ChatterboxBpe::puncNorm(std::string_view text,
                                    std::span<const std::pair<std::string_view, std::string_view>> replacements,
                                    std::span<const std::string_view> closers) {
    std::string capitalised(text);
    const std::vector<std::string_view> characters = TtsText::characters(text);
    // Only the first character changes, and only when ICU classifies its first scalar as
    // lowercase; the rest is copied byte for byte.
    if (!characters.empty() && u_islower(static_cast<UChar32>(TtsText::firstScalar(characters.front())))) {
        capitalised = TtsText::uppercased(characters.front()) + std::string(text.substr(characters.front().size()));
    }

    std::string out;
    std::string word;
    // A space is written only before a word that follows another word, so runs of white space
    // become one space and leading and trailing white space disappears.
    for (std::string_view character : TtsText::characters(capitalised)) {
        if (TtsText::isWhiteSpace(TtsText::firstScalar(character))) {
            if (!word.empty()) out += (out.empty() ? "" : " ") + std::exchange(word, {});
        } else {
            word += character;
        }
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    // Empty here means the input held only white space, and the replacements are skipped.
    if (out.empty()) return out;

    for (const auto& [from, to] : replacements) {
        if (from.empty()) continue;
        std::string replaced;
        size_t start = 0;
        // Each pass finds non-overlapping matches from left to right and never rescans inserted
        // text, so a pair cannot feed itself; later pairs do see the output of earlier ones.
        for (size_t found; (found = out.find(from, start)) != std::string::npos; start = found + from.size())
            replaced.append(out, start, found - start).append(to);
        replaced.append(out, start);
        out = std::move(replaced);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return out;
    const std::vector<std::string_view> finalCharacters = TtsText::characters(out);
    // The check uses the last whole character, so multi-byte closers compare correctly.
    if (std::find(closers.begin(), closers.end(), finalCharacters.back()) == closers.end()) out += ".";
    return out;
}

}  // namespace vocalith
