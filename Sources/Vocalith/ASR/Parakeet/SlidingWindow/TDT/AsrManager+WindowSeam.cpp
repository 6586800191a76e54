/*
 * Groups tokenizer pieces into words and settles the seam between two decoding windows. A piece
 * begins a word when it starts with the U+2581 mark or a space; apostrophes and hyphens join parts
 * into one word. `wordCore` normalizes a word for comparison, and `words` lists word cores with
 * the frame of their first piece. `reconcileFinalWindowSeam` runs in three stages. It skips
 * current words that repeat earlier words, then decides whether the re-decoded first word replaces
 * the previous trailing word. Finally it skips current tokens that duplicate kept previous tokens
 * by id and frame.
 */
#include <algorithm>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

constexpr std::string_view mark = "\u2581";
constexpr std::string_view rightQuote = "\u2019";

std::vector<UChar32> scalarsOf(std::string_view text) { return StringUtils::scalars(text); }

std::string textOf(const std::vector<UChar32>& scalars, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        // Negative scalar values are skipped rather than encoded.
        if (scalars[i] < 0) continue;
        uint8_t buffer[4];
        int32_t written = 0;
        // A valid scalar needs at most four UTF-8 bytes, which fits the buffer.
        U8_APPEND_UNSAFE(buffer, written, scalars[i]);
        text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
    }
    return text;
}

// Only tab and Unicode space separators count; newlines and other control whitespace do not.
bool isSpace(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }
bool isPunctuation(UChar32 c) { return c >= 0 && u_ispunct(c); }

// Trims scalars for which `drop` holds from both ends.
template <class Drop>
std::string trimmed(std::string_view text, Drop drop) {
    const std::vector<UChar32> scalars = scalarsOf(text);
    std::size_t from = 0;
    std::size_t to = scalars.size();
    while (from < to && drop(scalars[from])) ++from;
    while (to > from && drop(scalars[to - 1])) --to;
    return textOf(scalars, from, to);
}

bool hasBoundaryPrefix(const std::string& piece) { return piece.starts_with(mark) || piece.starts_with(' '); }

std::string strippedPiece(const std::string& piece) {
    std::string_view rest = piece;
    if (rest.starts_with(mark)) rest.remove_prefix(mark.size());
    // One leading mark is removed, then spaces are trimmed from both ends.
    return trimmed(rest, isSpace);
}

// These pieces join word parts, as in "don't" or "well-known".
bool isJoiner(std::string_view text) { return text == "'" || text == rightQuote || text == "-"; }

// A piece continues the current word when it has no boundary prefix and is not pure punctuation.
bool continuesWord(const std::string& piece) { return !hasBoundaryPrefix(piece) && !AsrManager::isPunctuationPiece(piece); }

}  // namespace

std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    // Pieces are joined first, so marks inside the word become spaces before trimming; the curly
    // apostrophe is then turned into a straight one.
    std::string spaced = ASRConstants::replacingWordBoundaries(joined);
    std::string text;
    for (std::size_t at = 0; at < spaced.size();) {
        if (spaced.compare(at, rightQuote.size(), rightQuote) == 0) {
            text += '\'';
            at += rightQuote.size();
        } else {
            text += spaced[at++];
        }
    }
    std::vector<UChar32> scalars = scalarsOf(text);
    for (UChar32& c : scalars) {
        if (c >= 0) c = u_tolower(c);
    }
    // Lowercasing and edge trimming let "▁Don", "’", "t," compare as "don't"; inner apostrophes
    // survive because only the ends are trimmed.
    return trimmed(textOf(scalars, 0, scalars.size()), [](UChar32 c) { return isSpace(c) || isPunctuation(c); });
}

std::optional<int64_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    // The scan runs backward to the last piece that opens a word.
    for (auto i = static_cast<int64_t>(pieces.size()) - 1; i >= 0; --i) {
        if (hasBoundaryPrefix(pieces[static_cast<std::size_t>(i)])) {
            // A trailing word at index 0 would leave no earlier text, so it is reported as absent,
            // just like no boundary at all.
            if (i >= 1) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool AsrManager::isPunctuationPiece(const std::string& piece) {
    // A piece that is empty after stripping is not punctuation.
    const std::vector<UChar32> scalars = scalarsOf(strippedPiece(piece));
    return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), isPunctuation);
}

bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, int64_t index) {
    const std::string& piece = pieces[static_cast<std::size_t>(index)];
    if (!hasBoundaryPrefix(piece)) return false;
    // A boundary punctuation piece starts a word only if it is a joiner followed by a continuing
    // piece, as in "▁'" then "em".
    if (!isPunctuationPiece(piece)) return true;
    std::string unmarked;
    for (std::size_t at = 0; at < piece.size();) {
        if (piece.compare(at, mark.size(), mark) == 0) {
            at += mark.size();
        } else {
            unmarked += piece[at++];
        }
    }
    // Every mark is removed here, not just the leading one.
    if (!isJoiner(trimmed(unmarked, isSpace))) return false;
    const auto next = static_cast<std::size_t>(index) + 1;
    return next < pieces.size() && continuesWord(pieces[next]);
}

int64_t AsrManager::wordExtent(const std::vector<std::string>& pieces, int64_t from) {
    const auto count = static_cast<int64_t>(pieces.size());
    // Returns the exclusive end of the word. Passing -1 measures the run of continuation pieces at
    // the very start. For example, "▁well", "-", "known" from 0 gives 3.
    int64_t k = from + 1;
    while (k < count) {
        const std::string& piece = pieces[static_cast<std::size_t>(k)];
        if (continuesWord(piece)) {
            ++k;
        } else if (hasBoundaryPrefix(piece)) {
            break;
        } else if (isJoiner(piece) && k + 1 < count && continuesWord(pieces[static_cast<std::size_t>(k + 1)])) {
            k += 2;
        } else {
            break;
        }
    }
    return k;
}

std::vector<AsrManager::WordEntry> AsrManager::words(const std::vector<std::string>& pieces,
                                                     const std::vector<int64_t>& timestamps, int64_t upTo) {
    // The limit is the smallest of `upTo` and the two lengths, so a shorter timestamp list is
    // never overrun.
    const int64_t limit = std::min({upTo, static_cast<int64_t>(pieces.size()), static_cast<int64_t>(timestamps.size())});
    std::vector<WordEntry> entries;
    for (int64_t i = 0; i < limit;) {
        if (startsWordPiece(pieces, i)) {
            // The word is clipped at the limit, so pieces past `upTo` never join it.
            const int64_t end = std::min(wordExtent(pieces, i), limit);
            entries.push_back({wordCore(std::span(pieces).subspan(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i))),
                               timestamps[static_cast<std::size_t>(i)]});
            i = end;
        } else {
            // Pieces that do not start a word, such as leftover fragments or stray punctuation,
            // are skipped.
            ++i;
        }
    }
    return entries;
}

// Returns the first word's pieces, or nothing if no piece starts a word.
std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (int64_t i = 0; i < static_cast<int64_t>(pieces.size()); ++i) {
        if (startsWordPiece(pieces, i)) {
            return {pieces.begin() + i, pieces.begin() + wordExtent(pieces, i)};
        }
    }
    return {};
}

AsrManager::SeamDrop AsrManager::reconcileFinalWindowSeam(
    const std::vector<int64_t>& previousTokens, const std::vector<int64_t>& previousTimestamps, int64_t w,
    const std::vector<int64_t>& currentTokens, const std::vector<int64_t>& currentTimestamps,
    const std::vector<std::string>& currentPieces, const std::vector<std::string>& previousPieces,
    const std::vector<std::string>& suppressedPieces, const std::vector<int64_t>& suppressedTimestamps,
    int64_t jitterFrames, int64_t frameTolerance) {
    const auto n = static_cast<int64_t>(previousTokens.size());
    const auto m = static_cast<int64_t>(currentTokens.size());
    // The trailing word must sit strictly inside the previous tokens, all parallel sizes must
    // agree, and the current tokens must be non-empty; otherwise nothing is dropped.
    if (!(0 < w && w < n) || static_cast<int64_t>(previousTimestamps.size()) != n ||
        static_cast<int64_t>(previousPieces.size()) != n || static_cast<int64_t>(currentTimestamps.size()) != m ||
        static_cast<int64_t>(currentPieces.size()) != m || m == 0) {
        return {};
    }
    const auto& CP = currentPieces;
    const auto CT = [&](int64_t i) { return currentTimestamps[static_cast<std::size_t>(i)]; };
    const auto core = [](const std::vector<std::string>& pieces, int64_t from, int64_t to) {
        return wordCore(std::span(pieces).subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    };
    const int64_t startF = previousTimestamps[static_cast<std::size_t>(w)];
    const int64_t lastF = previousTimestamps[static_cast<std::size_t>(n - 1)];
    const int64_t maxF = *std::max_element(currentTimestamps.begin(), currentTimestamps.end());
    // `limitPrev` is the last previous frame plus jitter, and `startF` is the frame where the
    // trailing word begins.
    const int64_t limitPrev = lastF + jitterFrames;
    // Leading punctuation at or before the trailing word's frame belongs to text already given.
    const auto skippablePunctuation = [&](int64_t e) {
        return isPunctuationPiece(CP[static_cast<std::size_t>(e)]) && !startsWordPiece(CP, e) && CT(e) <= startF;
    };

    // `e1` counts leading current pieces that continue a word from before, so they are skipped as
    // a fragment.
    const int64_t e1 = wordExtent(CP, -1);
    const std::vector<WordEntry> earlier = words(previousPieces, previousTimestamps, w);
    int64_t e = e1;
    // The loop skips current words that repeat a word before the trailing word: same core, start
    // at or before `startF` plus jitter, and within tolerance of that word's frame.
    while (e < m) {
        if (skippablePunctuation(e)) {
            ++e;
            continue;
        }
        if (!startsWordPiece(CP, e)) break;
        const int64_t x = wordExtent(CP, e);
        const std::string word = core(CP, e, x);
        const bool repeat = CT(e) <= startF + jitterFrames && !word.empty() &&
                            std::any_of(earlier.begin(), earlier.end(), [&](const WordEntry& entry) {
                                return entry.core == word && std::llabs(entry.frame - CT(e)) <= frameTolerance;
                            });
        if (!repeat) break;
        e = x;
    }
    const int64_t e2 = e;

    const std::string prevCore = core(previousPieces, w, n);
    const std::vector<std::string> rest(CP.begin() + e2, CP.end());
    const std::string curCore = wordCore(firstWordPieces(rest));
    // `f` is the first word start at or after `e2`.
    std::optional<int64_t> f;
    for (int64_t i = e2; i < m; ++i) {
        if (startsWordPiece(CP, i)) {
            f = i;
            break;
        }
    }

    // The previous trailing word is retracted when the current window extends past it and
    // re-decodes a different, non-empty word by `limitPrev`. One more condition must hold: the new
    // word extends the old one (for example "under" becoming "understand"), there is no leading
    // fragment, or the current tokens begin before `startF`.
    const bool dropPrevious = f && maxF > limitPrev && CT(*f) <= limitPrev && !curCore.empty() && !prevCore.empty() &&
                              curCore != prevCore &&
                              (curCore.starts_with(prevCore) || e1 == 0 || CT(0) < startF);
    const int64_t droppedPrevious = dropPrevious ? n - w : 0;
    const int64_t kept = dropPrevious ? w : n;
    const int64_t lastKeptF = kept > 0 ? previousTimestamps[static_cast<std::size_t>(kept - 1)] : -1;

    bool suppressedMatch = false;
    // Suppressed tokens are those withheld by the emission gate; if they contain the trailing word
    // near `startF`, the previous copy is treated as confirmed.
    if (suppressedPieces.size() == suppressedTimestamps.size()) {
        for (const WordEntry& entry :
             words(suppressedPieces, suppressedTimestamps, static_cast<int64_t>(suppressedPieces.size()))) {
            if (entry.core == prevCore && std::llabs(entry.frame - startF) <= frameTolerance) suppressedMatch = true;
        }
    }

    // The same word re-decoded at about the same frame is skipped here so the previous copy stays;
    // if the previous text ended in punctuation, the echoed punctuation is skipped too.
    if (!dropPrevious && !suppressedMatch && f && curCore == prevCore && std::llabs(CT(*f) - startF) <= frameTolerance) {
        e = wordExtent(CP, *f);
        if (isPunctuationPiece(previousPieces.back())) {
            while (e < m && isPunctuationPiece(CP[static_cast<std::size_t>(e)]) && !startsWordPiece(CP, e)) ++e;
        }
    } else {
        e = e2;
    }

    // Whole words are dropped while every token matches some kept previous token by id and frame.
    // The loop stops at the first token more than jitter past the last kept frame.
    while (e < m) {
        if (skippablePunctuation(e)) {
            ++e;
            continue;
        }
        if (CT(e) > lastKeptF + jitterFrames) break;
        const int64_t x = startsWordPiece(CP, e) ? wordExtent(CP, e) : e + 1;
        bool allKept = true;
        for (int64_t k = e; k < x && allKept; ++k) {
            bool found = false;
            for (int64_t j = 0; j < kept && !found; ++j) {
                found = previousTokens[static_cast<std::size_t>(j)] == currentTokens[static_cast<std::size_t>(k)] &&
                        std::llabs(previousTimestamps[static_cast<std::size_t>(j)] - CT(k)) <= frameTolerance;
            }
            allKept = found;
        }
        if (!allKept) break;
        e = x;
    }
    // The result gives how many trailing previous tokens to retract and how many leading current
    // tokens to drop.
    return {droppedPrevious, e};
}

}  // namespace vocalith
