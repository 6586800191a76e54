/*
 * Scores CTC alignments of a keyword's tokens against per-frame log-probabilities and finds the
 * frames where the keyword ends. The tokens are laid out as the usual blank-interleaved state
 * chain. One pass over the frames keeps only two rows of scores, start frames and last-match
 * frames, and hands each row to a callback. `fillDPTable` copies every row's per-token best into
 * full tables, while `fillLastColumn` keeps only the last token. `ctcWordSpotMultiple` turns that
 * last column into occurrences through per-token normalisation, peak picking and optional merging
 * of overlaps.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <cmath>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace vocalith::CtcDPAlgorithm {

namespace {

// Half of `unreachable`. A best predecessor at or below it comes from an unreachable state, even
// after emissions were added to it, so it stays unreachable rather than being scored.
constexpr float kHalfUnreachable = -1.7014117e38f;

// One state of the chain: a keyword token, a wildcard, or the blank between them.
struct ExpandedSymbol {
    enum class Kind { token, blank, wildcard };
    Kind kind = Kind::blank;
    int64_t token = 0;

    bool isSymbol() const { return kind != Kind::blank; }
    // Two wildcards count as the same symbol, so the chain never skips the blank between adjacent
    // wildcards, just as it never skips the blank between a repeated token.
    bool sameSymbol(const ExpandedSymbol& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::token || token == other.token;
    }
};

// Lays out blank, s1, blank, s2, ..., blank. For tokens {7, 9} the states are blank, 7, blank, 9,
// blank, so symbol j sits at state 2j - 1 and its trailing blank at 2j.
std::vector<ExpandedSymbol> buildExpandedSequence(const std::vector<int64_t>& tokens) {
    std::vector<ExpandedSymbol> states;
    states.reserve(2 * tokens.size() + 1);
    states.push_back({});
    for (const int64_t token : tokens) {
        if (token == ContextBiasingConstants::wildcardTokenId) states.push_back({ExpandedSymbol::Kind::wildcard, token});
        else states.push_back({ExpandedSymbol::Kind::token, token});
        states.push_back({});
    }
    return states;
}

// Runs the programme over the rows of `logProbs`, keeping only the previous row of the 2N + 1 states, and
// hands every row t = 0 .. T to `readRow(t, score, start, last)`.
template <class ReadRow>
void runStates(std::span<const std::vector<float>> logProbs, const std::vector<int64_t>& keywordTokens,
               int64_t blankId, ReadRow&& readRow) {
    const auto states = buildExpandedSequence(keywordTokens);
    const size_t stateCount = states.size();
    // Before any frame is read, row 0 has only state 0 reachable, at score 0.
    std::vector<float> score(stateCount, unreachable), previousScore(stateCount);
    std::vector<int64_t> start(stateCount, 0), previousStart(stateCount);
    std::vector<int64_t> last(stateCount, 0), previousLast(stateCount);
    score[0] = 0;
    readRow(size_t{0}, score, start, last);

    for (size_t t = 1; t <= logProbs.size(); ++t) {
        score.swap(previousScore);
        start.swap(previousStart);
        last.swap(previousLast);
        std::fill(score.begin(), score.end(), unreachable);
        std::fill(start.begin(), start.end(), 0);
        std::fill(last.begin(), last.end(), 0);
        // State 0 is re-seeded at every row at no cost and never reads the blank probability, so a
        // match may begin at any frame. Its start of t becomes the start frame of a symbol that
        // leaves it in the next row, which consumes frame t.
        score[0] = 0;
        start[0] = static_cast<int64_t>(t);

        // Row t consumes frame t - 1.
        const auto& row = logProbs[t - 1];
        // For an id outside a ragged row, a token scores unreachable and the blank scores 0.
        const auto inRow = [&row](int64_t id) { return id >= 0 && static_cast<size_t>(id) < row.size(); };
        // A NaN from a model is an impossible frame; left in, it would make its neighbours' scores
        // incomparable and hide an occurrence next to it.
        const auto entry = [&row](int64_t id) {
            const float value = row[static_cast<size_t>(id)];
            return std::isnan(value) ? unreachable : value;
        };
        for (size_t s = 1; s < stateCount; ++s) {
            const ExpandedSymbol& state = states[s];
            float emission = 0;
            switch (state.kind) {
            case ExpandedSymbol::Kind::token:
                emission = inRow(state.token) ? entry(state.token) : unreachable;
                break;
            case ExpandedSymbol::Kind::blank:
                emission = inRow(blankId) ? entry(blankId) : 0.0f;
                break;
            // A wildcard emits at no cost on any frame.
            case ExpandedSymbol::Kind::wildcard:
                break;
            }

            const float stay = previousScore[s];
            const float advance = previousScore[s - 1];
            // This is the usual CTC skip over the blank between two different symbols. It never
            // enters a blank, and it is refused between equal symbols, which need the blank to
            // stay apart.
            const bool canSkip = s >= 2 && state.isSymbol() && !state.sameSymbol(states[s - 2]);
            const float skip = canSkip ? previousScore[s - 2] : unreachable;
            // Strict comparisons prefer staying, then advancing, then skipping on equal scores,
            // and that order decides which start frame is kept.
            float best = stay;
            size_t from = s;
            if (advance > best) {
                best = advance;
                from = s - 1;
            }
            if (skip > best) {
                best = skip;
                from = s - 2;
            }
            // This also rejects a NaN best, and the state keeps its reset values.
            if (!(best > kHalfUnreachable)) continue;

            score[s] = emission + best;
            // The start frame is carried along from the chosen predecessor. The last-match frame
            // moves to t, one past frame t - 1, only on symbol states, so trailing blanks keep the
            // end at the last symbol.
            start[s] = previousStart[from];
            last[s] = state.isSymbol() ? static_cast<int64_t>(t) : previousLast[from];
        }
        readRow(t, score, start, last);
    }
}

// Symbol state 2j - 1 or the blank after it, whichever scores higher (the symbol on ties).
size_t readOutState(const std::vector<float>& score, size_t j) {
    // For j = 2 this compares states 3 and 4, that is, ending on token 2 or on the blank after it.
    const size_t symbol = 2 * j - 1;
    return score[symbol] >= score[symbol + 1] ? symbol : symbol + 1;
}

}  // namespace

DPTables fillDPTable(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
                     int64_t blankId) {
    const size_t frames = logProbs.size();
    const size_t tokens = keywordTokens.size();
    DPTables tables;
    // Column 0 is 0 in every row because the empty prefix matches anywhere. Row 0 holds
    // `unreachable` in every other column, since no frame has been read yet.
    tables.dp.assign(frames + 1, std::vector<float>(tokens + 1, unreachable));
    tables.backtrack.assign(frames + 1, std::vector<int64_t>(tokens + 1, 0));
    tables.lastMatch.assign(frames + 1, std::vector<int64_t>(tokens + 1, 0));
    for (auto& row : tables.dp) row[0] = 0;
    if (tokens == 0) return tables;

    runStates(logProbs, keywordTokens, blankId,
              [&](size_t t, const std::vector<float>& score, const std::vector<int64_t>& start,
                  const std::vector<int64_t>& last) {
                  for (size_t j = 1; j <= tokens; ++j) {
                      const size_t chosen = readOutState(score, j);
                      tables.dp[t][j] = score[chosen];
                      tables.backtrack[t][j] = start[chosen];
                      tables.lastMatch[t][j] = last[chosen];
                  }
              });
    return tables;
}

DPColumn fillLastColumn(std::span<const std::vector<float>> logProbs, const std::vector<int64_t>& keywordTokens,
                        int64_t blankId) {
    const size_t frames = logProbs.size();
    const size_t tokens = keywordTokens.size();
    DPColumn column;
    // With no tokens, the empty keyword scores 0 at every frame.
    column.dp.assign(frames + 1, tokens == 0 ? 0.0f : unreachable);
    column.backtrack.assign(frames + 1, 0);
    column.lastMatch.assign(frames + 1, 0);
    if (tokens == 0) return column;

    runStates(logProbs, keywordTokens, blankId,
              [&](size_t t, const std::vector<float>& score, const std::vector<int64_t>& start,
                  const std::vector<int64_t>& last) {
                  const size_t chosen = readOutState(score, tokens);
                  column.dp[t] = score[chosen];
                  column.backtrack[t] = start[chosen];
                  column.lastMatch[t] = last[chosen];
              });
    return column;
}

int64_t nonWildcardCount(const std::vector<int64_t>& tokens) {
    return std::count_if(tokens.begin(), tokens.end(),
                         [](int64_t token) { return token != ContextBiasingConstants::wildcardTokenId; });
}

std::vector<Occurrence> ctcWordSpotMultiple(const std::vector<std::vector<float>>& logProbs,
                                            const std::vector<int64_t>& keywordTokens, float minScore,
                                            bool mergeOverlap, int64_t blankId) {
    if (keywordTokens.empty() || logProbs.empty()) return {};
    const size_t frames = logProbs.size();
    const size_t tokens = keywordTokens.size();
    // Every symbol state, wildcards included, takes at least one frame of its own, so fewer frames
    // than tokens cannot hold a match.
    if (frames < tokens) return {};
    const auto column = fillLastColumn(logProbs, keywordTokens, blankId);
    const int64_t counted = nonWildcardCount(keywordTokens);
    // Dividing by the non-wildcard count puts keywords of different lengths on one per-token
    // scale. A keyword made only of wildcards divides by 1.
    const float divisor = static_cast<float>(counted > 0 ? counted : 1);
    const auto d = [&](size_t t) { return column.dp[t] / divisor; };

    std::vector<Occurrence> occurrences;
    // Peaks are picked from the first frame that can hold all tokens. `before <= here` together
    // with `after < here` keeps the last frame of a plateau, and the edge frames compare against
    // `unreachable`. Normalised scores -5, -2, -2, -4 give one occurrence, at the third of those
    // frames.
    for (size_t t = tokens; t <= frames; ++t) {
        const float here = d(t);
        const float before = t == tokens ? unreachable : d(t - 1);
        const float after = t == frames ? unreachable : d(t + 1);
        if (before <= here && after < here && here >= minScore) {
            occurrences.push_back({here, column.backtrack[t], column.lastMatch[t]});
        }
    }
    // When no peak reaches `minScore`, the earliest frame with the highest score is tried against
    // `minScore`.
    if (occurrences.empty()) {
        float best = unreachable;
        size_t bestFrame = 0;
        for (size_t t = tokens; t <= frames; ++t) {
            if (d(t) > best) {
                best = d(t);
                bestFrame = t;
            }
        }
        if (best >= minScore) {
            occurrences.push_back({best, column.backtrack[bestFrame], column.lastMatch[bestFrame]});
        }
    }
    if (!mergeOverlap || occurrences.size() < 2) return occurrences;

    // Occurrences are sorted by start frame, and ties keep detection order.
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.startFrame < b.startFrame; });
    std::vector<Occurrence> merged;
    for (const auto& occurrence : occurrences) {
        // Two occurrences merge when the next one starts at or before the kept one's end frame.
        // End frames lie one past the last symbol, so touching spans merge too.
        if (merged.empty() || merged.back().endFrame < occurrence.startFrame) {
            merged.push_back(occurrence);
            continue;
        }
        Occurrence& kept = merged.back();
        // The merged end grows to the larger end frame. The score and start frame come from the
        // later occurrence only when its score is strictly higher. For example, (-1, 10, 20) then
        // (-0.5, 15, 25) gives (-0.5, 15, 25), and with the two scores swapped the result is
        // (-0.5, 10, 25).
        const bool laterWins = occurrence.score > kept.score;
        kept.endFrame = std::max(kept.endFrame, occurrence.endFrame);
        if (laterWins) {
            kept.score = occurrence.score;
            kept.startFrame = occurrence.startFrame;
        }
    }
    return merged;
}

}  // namespace vocalith::CtcDPAlgorithm
