/*
 * Finds the most probable begin/middle/end/single labelling of a character run with the Viterbi
 * algorithm, using the tables' start, transition and emission log-probabilities. It then cuts a
 * word after each end or single character. Scores and back-pointers are kept per character and
 * state, so time and memory grow linearly with the run.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <limits>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// These state numbers index every Row, each score array and the transition table.
constexpr int begin = 0, middle = 1, end = 2, single = 3;

// Allowed previous states of each state, in the order ties are decided.
constexpr std::array<std::array<int, 2>, 4> predecessors = {{{end, single}, {middle, begin}, {begin, middle}, {single, end}}};

}  // namespace

std::vector<std::string> MandarinJiebaHmm::segment(std::string_view text) const {
    const auto characters = TtsText::characters(text);
    const size_t n = characters.size();
    if (n == 0) return {};
    if (n == 1) return {std::string(characters[0])};

    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    constexpr MandarinJiebaHmmTables::Row unknown = {MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb,
                                                     MandarinJiebaHmmTables::unknownCharLogProb};
    // A character missing from the emission table scores unknownCharLogProb in all four states.
    const auto emission = [&](size_t t) -> const MandarinJiebaHmmTables::Row& {
        const auto found = tables.emit.find(std::string(characters[t]));
        return found == tables.emit.end() ? unknown : found->second;
    };

    std::vector<std::array<double, 4>> scores(n, {minusInfinity, minusInfinity, minusInfinity, minusInfinity});
    std::vector<std::array<uint8_t, 4>> back(n, {0, 0, 0, 0});
    for (int s = 0; s < 4; ++s) back[0][static_cast<size_t>(s)] = static_cast<uint8_t>(s);
    // A word can only open in begin or single, so middle and end stay at minus infinity for the
    // first character and can never be chosen there.
    scores[0][begin] = tables.start[begin] + emission(0)[begin];
    scores[0][single] = tables.start[single] + emission(0)[single];

    for (size_t t = 1; t < n; ++t) {
        const auto& emit = emission(t);
        for (int s = 0; s < 4; ++s) {
            double best = minusInfinity;
            int from = predecessors[static_cast<size_t>(s)][0];
            for (int p : predecessors[static_cast<size_t>(s)]) {
                // A NaN score is never strictly larger, so it cannot win.
                const double score = emit[static_cast<size_t>(s)] + (scores[t - 1][static_cast<size_t>(p)] + tables.trans[static_cast<size_t>(p)][static_cast<size_t>(s)]);
                if (score > best) {
                    best = score;
                    from = p;
                }
            }
            scores[t][static_cast<size_t>(s)] = best;
            back[t][static_cast<size_t>(s)] = static_cast<uint8_t>(from);
        }
    }

    std::vector<uint8_t> states(n);
    // The last character must close a word, so the path ends in single or end, with end winning a
    // tie. For two characters the paths are begin then end, giving one word, or single twice,
    // giving two.
    states[n - 1] = scores[n - 1][single] > scores[n - 1][end] ? single : end;
    // The loop stops once t reaches 0, so the first character's back-pointers are never read.
    for (size_t t = n - 1; t >= 1; --t) states[t - 1] = back[t][states[t]];

    std::vector<std::string> words;
    std::string current;
    for (size_t t = 0; t < n; ++t) {
        current += characters[t];
        if (states[t] == end || states[t] == single) {
            words.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

}  // namespace vocalith
