#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

namespace vocalith::CtcDPAlgorithm {

namespace {

constexpr float kHalfUnreachable = -1.7014117e38f;

struct ExpandedSymbol {
    enum class Kind { token, blank, wildcard };
    Kind kind = Kind::blank;
    int64_t token = 0;

    bool isSymbol() const { return kind != Kind::blank; }
    bool sameSymbol(const ExpandedSymbol& other) const {
        if (kind != other.kind) return false;
        return kind != Kind::token || token == other.token;
    }
};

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

}  // namespace

DPTables fillDPTable(const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens,
                     int64_t blankId) {
    const size_t frames = logProbs.size();
    const size_t tokens = keywordTokens.size();
    DPTables tables;
    tables.dp.assign(frames + 1, std::vector<float>(tokens + 1, unreachable));
    tables.backtrack.assign(frames + 1, std::vector<int64_t>(tokens + 1, 0));
    tables.lastMatch.assign(frames + 1, std::vector<int64_t>(tokens + 1, 0));
    for (auto& row : tables.dp) row[0] = 0;
    if (tokens == 0) return tables;

    const auto states = buildExpandedSequence(keywordTokens);
    const size_t stateCount = states.size();
    std::vector<std::vector<float>> score(frames + 1, std::vector<float>(stateCount, unreachable));
    std::vector<std::vector<int64_t>> start(frames + 1, std::vector<int64_t>(stateCount, 0));
    std::vector<std::vector<int64_t>> last(frames + 1, std::vector<int64_t>(stateCount, 0));
    for (size_t t = 0; t <= frames; ++t) {
        score[t][0] = 0;
        start[t][0] = static_cast<int64_t>(t);
    }

    for (size_t t = 1; t <= frames; ++t) {
        const auto& row = logProbs[t - 1];
        const auto inRow = [&row](int64_t id) { return id >= 0 && static_cast<size_t>(id) < row.size(); };
        for (size_t s = 1; s < stateCount; ++s) {
            const ExpandedSymbol& state = states[s];
            float emission = 0;
            switch (state.kind) {
            case ExpandedSymbol::Kind::token:
                emission = inRow(state.token) ? row[static_cast<size_t>(state.token)] : unreachable;
                break;
            case ExpandedSymbol::Kind::blank:
                emission = inRow(blankId) ? row[static_cast<size_t>(blankId)] : 0.0f;
                break;
            case ExpandedSymbol::Kind::wildcard:
                break;
            }

            const float stay = score[t - 1][s];
            const float advance = score[t - 1][s - 1];
            const bool canSkip = s >= 2 && state.isSymbol() && !state.sameSymbol(states[s - 2]);
            const float skip = canSkip ? score[t - 1][s - 2] : unreachable;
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
            if (!(best > kHalfUnreachable)) continue;

            score[t][s] = emission + best;
            start[t][s] = start[t - 1][from];
            last[t][s] = state.isSymbol() ? static_cast<int64_t>(t) : last[t - 1][from];
        }
    }

    for (size_t t = 0; t <= frames; ++t) {
        for (size_t j = 1; j <= tokens; ++j) {
            const size_t symbol = 2 * j - 1;
            const size_t chosen = score[t][symbol] >= score[t][symbol + 1] ? symbol : symbol + 1;
            tables.dp[t][j] = score[t][chosen];
            tables.backtrack[t][j] = start[t][chosen];
            tables.lastMatch[t][j] = last[t][chosen];
        }
    }
    return tables;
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
    if (frames < tokens) return {};
    const auto tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int64_t counted = nonWildcardCount(keywordTokens);
    const float divisor = static_cast<float>(counted > 0 ? counted : 1);
    const auto d = [&](size_t t) { return tables.dp[t][tokens] / divisor; };

    std::vector<Occurrence> occurrences;
    for (size_t t = tokens; t <= frames; ++t) {
        const float here = d(t);
        const float before = t == tokens ? unreachable : d(t - 1);
        const float after = t == frames ? unreachable : d(t + 1);
        if (before <= here && after < here && here >= minScore) {
            occurrences.push_back({here, tables.backtrack[t][tokens], tables.lastMatch[t][tokens]});
        }
    }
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
            occurrences.push_back({best, tables.backtrack[bestFrame][tokens], tables.lastMatch[bestFrame][tokens]});
        }
    }
    if (!mergeOverlap || occurrences.size() < 2) return occurrences;

    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.startFrame < b.startFrame; });
    std::vector<Occurrence> merged;
    for (const auto& occurrence : occurrences) {
        if (merged.empty() || merged.back().endFrame < occurrence.startFrame) {
            merged.push_back(occurrence);
            continue;
        }
        Occurrence& kept = merged.back();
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
