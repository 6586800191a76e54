/*
 * Joins the token streams of overlapping chunks into one transcript, and builds the vocabulary
 * tables the join relies on. When the chunks do not meet in time, mergeInto simply appends the
 * right chunk. Otherwise it collects each side's tokens near the overlap and looks for a long
 * contiguous run of matching tokens, then for a longest common subsequence. It rebuilds the tail
 * of left along those matches with mergeUsingMatches, or cuts at the time midpoint with
 * mergeByMidpoint when nothing matches. The splice-safe id set lets cuts land on word boundaries,
 * and the case-variant map lets tokens that differ only in case count as a match.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <span>

#include <unicode/uchar.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// A token with timestamp t is taken to span [t·0.08, t·0.08 + 0.08) seconds, so timestamp 100
// covers 8.00 s to 8.08 s.
constexpr double frameSeconds = 0.08;

}  // namespace

// True when the piece decodes to at least one code point and each one falls in a Unicode
// punctuation (P) or symbol (S) general category. An empty piece gives false, and so does any
// negative scalar.
bool ChunkProcessor::isPunctuationOrSymbolPiece(const std::string& piece) {
    const std::vector<int32_t> scalars = StringUtils::scalars(piece);
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), [](int32_t c) {
        return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
    });
}

// Cutting before such a piece cannot split a word: it either opens a new word (U+2581 marker or
// leading space) or is pure punctuation or symbols.
bool ChunkProcessor::isSpliceSafePiece(const std::string& piece) {
    return piece.starts_with("\u2581") || piece.starts_with(' ') || isPunctuationOrSymbolPiece(piece);
}

// Returns nullopt for an empty vocabulary, and callers then skip every boundary adjustment. A
// non-empty vocabulary with no safe pieces yields an empty set, for which every boundary search
// finds nothing.
std::optional<ChunkProcessor::TokenIdSet> ChunkProcessor::spliceSafeTokenIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    TokenIdSet safe;
    for (const auto& [id, piece] : vocabulary) {
        if (isSpliceSafePiece(piece)) safe.insert(id);
    }
    return safe;
}

// Maps every id that shares its lowercased text with another id to one canonical id, so that
// sameToken can treat them as equal. Within a group, the id whose piece already equals the
// lowercased text wins; otherwise the smallest id wins. If ids 5 and 9 share a lowercased form and
// only 9's piece equals it, both map to 9; if neither does, both map to 5.
std::optional<ChunkProcessor::CaseVariantMap> ChunkProcessor::caseVariantCanonicalIds(const Vocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Ordered by id inside each group, so that the choice does not follow the map's iteration order.
    std::map<std::string, std::map<int64_t, const std::string*>> groups;
    for (const auto& [id, piece] : vocabulary) groups[StringUtils::lowercased(piece)].emplace(id, &piece);
    CaseVariantMap canonical;
    for (const auto& [lowered, members] : groups) {
        // A piece with no case partner is left out. find() then misses for it, and sameToken reads
        // that as "no variant".
        if (members.size() < 2) continue;
        int64_t chosen = members.begin()->first;
        for (const auto& [id, piece] : members) {
            if (*piece == lowered) {
                chosen = id;
                break;
            }
        }
        for (const auto& member : members) canonical[member.first] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Raises each timestamp to at least the one before it and never lowers one, so [3, 5, 4, 6]
// becomes [3, 5, 5, 6].
std::vector<TokenEntry> ChunkProcessor::enforceMonotonicTimestamps(std::vector<TokenEntry> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    }
    return tokens;
}

// Same merge as mergeInto, but on a copy, so left stays unchanged.
std::vector<TokenEntry> ChunkProcessor::mergeChunks(const std::vector<TokenEntry>& left,
                                                    const std::vector<TokenEntry>& right,
                                                    const std::optional<TokenIdSet>& spliceSafe,
                                                    const std::optional<CaseVariantMap>& caseVariants) const {
    std::vector<TokenEntry> merged = left;
    mergeInto(merged, right, spliceSafe, caseVariants);
    return merged;
}

void ChunkProcessor::mergeInto(std::vector<TokenEntry>& left, const std::vector<TokenEntry>& right,
                               const std::optional<TokenIdSet>& spliceSafe,
                               const std::optional<CaseVariantMap>& caseVariants) const {
    // With nothing on the left, the right chunk is the whole result. An empty right leaves left as
    // it is.
    if (left.empty()) {
        left = right;
        return;
    }
    if (right.empty()) return;
    // Example: left ending at timestamp 100 (8.08 s) and right starting at 95 (7.60 s) overlap.
    // With right starting at 101 (8.08 s), the chunks only touch and right is appended whole.
    const double leftEndTime = double(left.back().timestamp) * frameSeconds + frameSeconds;
    const double rightStartTime = double(right.front().timestamp) * frameSeconds;
    if (leftEndTime <= rightStartTime) {
        left.insert(left.end(), right.begin(), right.end());
        return;
    }

    // The index recorded here is the token's position in its own full vector; the rebuild later
    // cuts the vectors at these indices.
    const auto indexed = [](const std::vector<TokenEntry>& tokens, std::size_t i) {
        const double start = double(tokens[i].timestamp) * frameSeconds;
        return IndexedToken{static_cast<int64_t>(i), tokens[i], start, start + frameSeconds};
    };
    std::vector<IndexedToken> overlapLeft;
    std::vector<IndexedToken> overlapRight;
    // The candidate regions are widened by overlapSeconds past the strict overlap on each side, so
    // that tokens whose timestamps drift between the two chunks can still be paired.
    const double leftFrom = rightStartTime - overlapSeconds;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (double(left[i].timestamp) * frameSeconds + frameSeconds > leftFrom) overlapLeft.push_back(indexed(left, i));
    }
    const double rightUntil = leftEndTime + overlapSeconds;
    for (std::size_t i = 0; i < right.size(); ++i) {
        if (double(right[i].timestamp) * frameSeconds < rightUntil) overlapRight.push_back(indexed(right, i));
    }
    // The merge keeps everything before its first use of `left`; only the rest is rebuilt, so that
    // merging a long transcript chunk by chunk does not copy it once per chunk.
    const auto midpoint = [&] {
        // The rebuild starts one token before the first left token at or past the cutoff, so
        // mergeByMidpoint still sees the token next to the cut.
        const double cutoff = (leftEndTime + rightStartTime) / 2;
        std::size_t first = 0;
        while (first < left.size() && double(left[first].timestamp) * frameSeconds < cutoff) ++first;
        replaceTail(left, first > 0 ? first - 1 : 0, [&](const std::vector<TokenEntry>& tail) {
            return mergeByMidpoint(tail, right, leftEndTime, rightStartTime, frameSeconds, spliceSafe);
        });
    };
    const auto alongMatches = [&](const std::vector<std::pair<int64_t, int64_t>>& matches) {
        // From a word start at or before the first match, so that a seam word popped off the result
        // lies inside the rebuilt part.
        const int64_t firstMatch = overlapLeft[static_cast<std::size_t>(matches.front().first)].index;
        // Walking back to a splice-safe token, or to 0, makes the kept prefix end at a word
        // boundary. The overlap indices are then shifted by keep so that they index into the tail
        // handed to mergeUsingMatches.
        int64_t keep = firstMatch;
        if (spliceSafe) {
            while (keep > 0 && !spliceSafe->contains(left[static_cast<std::size_t>(keep)].token)) --keep;
        }
        std::vector<IndexedToken> shifted = overlapLeft;
        for (IndexedToken& token : shifted) token.index -= keep;
        replaceTail(left, static_cast<std::size_t>(keep), [&](const std::vector<TokenEntry>& tail) {
            return mergeUsingMatches(matches, shifted, overlapRight, tail, right, spliceSafe);
        });
    };
    // With fewer than two overlap tokens on either side there is too little to align, so the cut
    // is made by time alone.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return midpoint();

    const bool variants = caseVariants && !caseVariants->empty();
    // Ids match when they are equal, or when both appear in the case-variant map with the same
    // canonical id. An id missing from the map matches only itself.
    const auto sameToken = [&](int64_t a, int64_t b) {
        if (a == b) return true;
        if (!variants) return false;
        const auto ca = caseVariants->find(a);
        const auto cb = caseVariants->find(b);
        return ca != caseVariants->end() && cb != caseVariants->end() && ca->second == cb->second;
    };
    // Two tokens must also start less than half the overlap apart, so that a word repeated later
    // in the overlap is not paired with an earlier copy.
    const double tolerance = overlapSeconds / 2;
    const auto matches = [&](const IndexedToken& a, const IndexedToken& b) {
        return sameToken(a.token.token, b.token.token) && std::abs(a.start - b.start) < tolerance;
    };

    // Searches exhaustively for the longest contiguous run of matches from every pair (e, h), in
    // O(nLeft·nRight·run). On ties, the first run found is kept: the smallest e, then the smallest
    // h.
    const auto nLeft = static_cast<int64_t>(overlapLeft.size());
    const auto nRight = static_cast<int64_t>(overlapRight.size());
    int64_t bestLeft = 0;
    int64_t bestRight = 0;
    int64_t bestLength = 0;
    for (int64_t e = 0; e < nLeft; ++e) {
        for (int64_t h = 0; h < nRight; ++h) {
            int64_t length = 0;
            while (e + length < nLeft && h + length < nRight &&
                   matches(overlapLeft[static_cast<std::size_t>(e + length)],
                           overlapRight[static_cast<std::size_t>(h + length)])) {
                ++length;
            }
            if (length > bestLength) {
                bestLeft = e;
                bestRight = h;
                bestLength = length;
            }
        }
    }
    // A run is used on its own only when it covers at least half the left overlap, rounded down
    // and at least one token. With nLeft = 9 a run of 4 suffices; with nLeft = 1 a single match
    // does.
    if (bestLength >= 1 && bestLength >= std::max<int64_t>(1, nLeft / 2)) {
        std::vector<std::pair<int64_t, int64_t>> run;
        for (int64_t k = 0; k < bestLength; ++k) run.emplace_back(bestLeft + k, bestRight + k);
        return alongMatches(run);
    }

    // Otherwise, scattered matches under the same rule are tried through a longest common
    // subsequence. Each match contributes its start indices on both sides.
    const std::vector<SequenceMatch> common = SequenceMatcher::findLongestCommonSubsequence(
        std::span<const IndexedToken>(overlapLeft), std::span<const IndexedToken>(overlapRight), matches);
    if (!common.empty()) {
        std::vector<std::pair<int64_t, int64_t>> pairs;
        for (const SequenceMatch& match : common) pairs.emplace_back(match.leftStartIndex, match.rightStartIndex);
        return alongMatches(pairs);
    }
    // No match of either kind: the cut is made by time.
    midpoint();
}

// The prefix tokens[0..keep) is never touched. Only the copied tail is handed to rebuild, and its
// result is appended. keep must not exceed tokens.size().
template <class Rebuild>
void ChunkProcessor::replaceTail(std::vector<TokenEntry>& tokens, std::size_t keep, Rebuild&& rebuild) {
    const std::vector<TokenEntry> tail(tokens.begin() + static_cast<std::ptrdiff_t>(keep), tokens.end());
    tokens.resize(keep);
    const std::vector<TokenEntry> rebuilt = rebuild(tail);
    tokens.insert(tokens.end(), rebuilt.begin(), rebuilt.end());
}

// Builds the merged tail in order: the left tokens before the first match, then each matched left
// token. Each gap between consecutive matches is filled from whichever chunk has more tokens
// there, with left winning a tie. Example: matches at left 10 and 13 (gap 2) and right 3 and 7
// (gap 3) put right tokens 4–6 between left 10 and 13. Right's tokens after the last match come
// last. matches must be non-empty.
std::vector<TokenEntry> ChunkProcessor::mergeUsingMatches(const std::vector<std::pair<int64_t, int64_t>>& matches,
                                                          const std::vector<IndexedToken>& overlapLeft,
                                                          const std::vector<IndexedToken>& overlapRight,
                                                          const std::vector<TokenEntry>& left,
                                                          const std::vector<TokenEntry>& right,
                                                          const std::optional<TokenIdSet>& spliceSafe) const {
    const auto leftIndex = [&](std::size_t k) { return overlapLeft[static_cast<std::size_t>(matches[k].first)].index; };
    const auto rightIndex = [&](std::size_t k) {
        return overlapRight[static_cast<std::size_t>(matches[k].second)].index;
    };
    const auto append = [](std::vector<TokenEntry>& into, const std::vector<TokenEntry>& from, int64_t begin,
                           int64_t end) {
        if (begin < end) into.insert(into.end(), from.begin() + begin, from.begin() + end);
    };

    std::vector<TokenEntry> result;
    result.reserve(left.size() + right.size());
    append(result, left, 0, leftIndex(0));
    for (std::size_t k = 0; k < matches.size(); ++k) {
        result.push_back(left[static_cast<std::size_t>(leftIndex(k))]);
        if (k + 1 == matches.size()) break;
        const int64_t leftGap = leftIndex(k + 1) - leftIndex(k) - 1;
        const int64_t rightGap = rightIndex(k + 1) - rightIndex(k) - 1;
        if (rightGap > leftGap) append(result, right, rightIndex(k) + 1, rightIndex(k + 1));
        else append(result, left, leftIndex(k) + 1, leftIndex(k + 1));
    }

    const int64_t lastLeft = leftIndex(matches.size() - 1);
    const int64_t lastRight = rightIndex(matches.size() - 1);
    const auto rightCount = static_cast<int64_t>(right.size());
    const int64_t tail = lastRight + 1;
    // Right ends at the last match, so there is nothing more to add.
    if (tail >= rightCount) return result;
    // The token after the last match opens a word, or no boundary set exists, so the rest of right
    // joins cleanly.
    if (!spliceSafe || spliceSafe->contains(right[static_cast<std::size_t>(tail)].token)) {
        append(result, right, tail, rightCount);
        return result;
    }
    // The seam falls inside a word: take the word whole from one chunk.
    if (const auto start = wordInitialIndex(right, lastRight, *spliceSafe); start && popSeamWord(result, *spliceSafe)) {
        append(result, right, *start, rightCount);
        return result;
    }
    // The word is finished from the left chunk when the left chunk saw its end; a left chunk that stops
    // inside the word leaves the rest of it to the right chunk, which decoded it.
    auto wordEnd = static_cast<std::size_t>(lastLeft + 1);
    while (wordEnd < left.size() && !spliceSafe->contains(left[wordEnd].token)) ++wordEnd;
    if (wordEnd == left.size()) {
        append(result, right, tail, rightCount);
        return result;
    }
    // The left chunk supplies the rest of the word. The right chunk's leftover pieces of that word
    // are then skipped up to its next word start; if right has none, it resumes right after the
    // last match.
    append(result, left, lastLeft + 1, static_cast<int64_t>(wordEnd));
    int64_t from = tail;
    while (from < rightCount && !spliceSafe->contains(right[static_cast<std::size_t>(from)].token)) ++from;
    append(result, right, from < rightCount ? from : tail, rightCount);
    return result;
}

// Cuts both chunks at the midpoint between leftEndTime and rightStartTime. Left keeps the tokens
// that start before the cutoff, and right contributes the tokens from it on. Example: 8.08 s and
// 7.60 s give a cutoff of 7.84 s, so left keeps tokens up to timestamp 97 (7.76 s). With a
// boundary set, the right cut moves forward to right's next word start when one exists.
std::vector<TokenEntry> ChunkProcessor::mergeByMidpoint(const std::vector<TokenEntry>& left,
                                                        const std::vector<TokenEntry>& right, double leftEndTime,
                                                        double rightStartTime, double frameDuration,
                                                        const std::optional<TokenIdSet>& spliceSafe) const {
    const double cutoff = (leftEndTime + rightStartTime) / 2;
    const auto firstAtCutoff = [&](const std::vector<TokenEntry>& tokens) {
        std::size_t i = 0;
        while (i < tokens.size() && double(tokens[i].timestamp) * frameDuration < cutoff) ++i;
        return i;
    };
    std::size_t i = firstAtCutoff(left);
    std::size_t j = firstAtCutoff(right);
    if (spliceSafe) {
        // At i == 0 left contributes nothing, and at i == size it contributes everything. Only a
        // cut strictly inside left moves forward to the next word start, so the left word ends
        // whole.
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !spliceSafe->contains(left[i].token)) ++i;
        }
        std::size_t k = j;
        while (k < right.size() && !spliceSafe->contains(right[k].token)) ++k;
        if (k < right.size()) j = k;
    }
    std::vector<TokenEntry> result(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(i));
    result.insert(result.end(), right.begin() + static_cast<std::ptrdiff_t>(j), right.end());
    return result;
}

// Scans back from index, clamped to the last token, for the nearest splice-safe token: the start
// of the word holding index. Returns nullopt when there is none, including for an empty vector.
std::optional<int64_t> ChunkProcessor::wordInitialIndex(const std::vector<TokenEntry>& tokens, int64_t index,
                                                        const TokenIdSet& safeIds) {
    for (int64_t i = std::min(index, static_cast<int64_t>(tokens.size()) - 1); i >= 0; --i) {
        if (safeIds.contains(tokens[static_cast<std::size_t>(i)].token)) return i;
    }
    return std::nullopt;
}

// Erases from the last splice-safe token to the end, removing the final word with its trailing
// pieces. Returns false and changes nothing when no token is splice-safe.
bool ChunkProcessor::popSeamWord(std::vector<TokenEntry>& tokens, const TokenIdSet& safeIds) {
    for (std::size_t i = tokens.size(); i > 0; --i) {
        if (safeIds.contains(tokens[i - 1].token)) {
            tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i - 1), tokens.end());
            return true;
        }
    }
    return false;
}

}  // namespace vocalith
