#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeam.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/LogitRows.hpp"

namespace vocalith {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
const std::string kWordBoundary = "\u2581";

// NaN from a model must not reach a sort comparator.
float sortable(float value) { return std::isnan(value) ? kMinusInfinity : value; }

bool isTrimmedSpace(const std::string& text, size_t position, size_t& length) {
    const auto byte = static_cast<unsigned char>(text[position]);
    if (byte == ' ' || byte == '\t') {
        length = 1;
        return true;
    }
    // The multi-byte space separators: U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
    static const char* const separators[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
                                             "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F",
                                             "\u205F", "\u3000"};
    for (const char* separator : separators) {
        const std::string_view candidate(separator);
        if (text.compare(position, candidate.size(), candidate) == 0) {
            length = candidate.size();
            return true;
        }
    }
    return false;
}

std::string trimSpaces(const std::string& text) {
    size_t start = 0;
    size_t length = 0;
    while (start < text.size() && isTrimmedSpace(text, start, length)) start += length;
    size_t end = text.size();
    // Walk back to the start of the last character before testing it.
    while (end > start) {
        size_t characterStart = end - 1;
        while (characterStart > start && (static_cast<unsigned char>(text[characterStart]) & 0xC0) == 0x80) --characterStart;
        if (!isTrimmedSpace(text, characterStart, length) || characterStart + length != end) break;
        end = characterStart;
    }
    return text.substr(start, end - start);
}

// Rows of the first batch entry of a [1, T, V] array.
LogitRows rowsOf(const platform::ml::MultiArray& array) {
    const auto& shape = array.shape();
    if (shape.size() != 3) throw std::invalid_argument("CTC log-probabilities must have rank 3 [1, T, V]");
    if (shape[0] <= 0) return {};
    const auto& strides = array.strides();
    return {array, shape[1], shape[2], strides[1], strides[2]};
}

void greedyStep(int64_t best, int64_t blankId, int64_t& prev, std::vector<int64_t>& ids) {
    if (best != blankId && best != prev) ids.push_back(best);
    prev = best;
}

std::string joinedPieces(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

}  // namespace

std::string decodeCtcTokenIds(const std::vector<int64_t>& ids, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (const int64_t id : ids) {
        if (auto found = vocabulary.find(id); found != vocabulary.end()) joined += found->second;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    for (size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kWordBoundary.size(), kWordBoundary) == 0) {
            spaced += ' ';
            i += kWordBoundary.size();
        } else {
            spaced += joined[i++];
        }
    }
    return trimSpaces(spaced);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    int64_t prev = -1;
    std::vector<int64_t> ids;
    for (const auto& frame : logProbs) {
        if (frame.empty()) continue;
        size_t best = 0;
        for (size_t v = 1; v < frame.size(); ++v) {
            if (frame[v] > frame[best]) best = v;
        }
        greedyStep(static_cast<int64_t>(best), blankId, prev, ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    const LogitRows reader = rowsOf(logProbs);
    int64_t prev = -1;
    std::vector<int64_t> ids;
    // Rows without entries all give token 0, which collapses to one.
    if (reader.vocabulary() == 0) {
        if (reader.frames() > 0) greedyStep(0, blankId, prev, ids);
        return decodeCtcTokenIds(ids, vocabulary);
    }
    for (size_t t = 0; t < reader.frames(); ++t) {
        const auto frame = reader.row(t);
        float maximum = kMinusInfinity;
        int64_t best = 0;
        for (size_t v = 0; v < frame.size(); ++v) {
            if (frame[v] > maximum) {
                maximum = frame[v];
                best = static_cast<int64_t>(v);
            }
        }
        greedyStep(best, blankId, prev, ids);
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

namespace {

// The prefix beam search over `frameCount` frames that `frameAt(t)` gives one at a time; the candidates
// are the ids of the first frame's `vocabularySize` entries.
template <class FrameAt>
std::string beamSearch(size_t frameCount, size_t vocabularySize, FrameAt&& frameAt, const CtcVocabulary& vocabulary,
                       const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                       int64_t tokenCandidates) {
    if (beamWidth < 0 || tokenCandidates < 0) throw std::invalid_argument("beam width and token candidates must not be negative");
    if (frameCount == 0 || vocabularySize == 0) return {};

    using Beams = std::map<std::vector<int64_t>, CtcBeam>;
    Beams beams;
    beams[{}] = CtcBeam{{}, 0.0f, kMinusInfinity, 0.0f, {}, std::nullopt};

    std::vector<int64_t> candidates;
    for (size_t t = 0; t < frameCount; ++t) {
        const auto& frame = frameAt(t);
        // A ragged frame is read only where it has entries; the rest, and NaN, count as impossible.
        const auto entry = [&frame](int64_t id) {
            return id >= 0 && static_cast<size_t>(id) < frame.size() ? sortable(frame[static_cast<size_t>(id)]) : kMinusInfinity;
        };
        const float blankLP = entry(blankId);

        candidates.clear();
        for (size_t v = 0; v < vocabularySize; ++v) {
            if (static_cast<int64_t>(v) != blankId) candidates.push_back(static_cast<int64_t>(v));
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](int64_t a, int64_t b) { return sortable(entry(a)) > sortable(entry(b)); });
        if (candidates.size() > static_cast<size_t>(tokenCandidates)) candidates.resize(static_cast<size_t>(tokenCandidates));

        Beams next;
        for (const auto& [prefix, beam] : beams) {
            const float total = logAddExp(beam.pBlank, beam.pNonBlank);
            const float blankValue = total + blankLP;
            if (auto found = next.find(prefix); found != next.end()) {
                found->second.pBlank = logAddExp(found->second.pBlank, blankValue);
            } else {
                next[prefix] = CtcBeam{prefix, blankValue, kMinusInfinity, beam.lmScore, beam.wordPieces, beam.prevWord};
            }

            for (const int64_t c : candidates) {
                const float lp = entry(c);
                const bool repeat = !prefix.empty() && prefix.back() == c;

                float lmDelta = 0;
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prev = beam.prevWord;
                if (lm) {
                    const auto found = vocabulary.find(c);
                    const std::string piece = found != vocabulary.end() ? found->second : std::string();
                    if (!piece.starts_with(kWordBoundary)) {
                        pieces.push_back(piece);
                    } else {
                        const std::string word = joinedPieces(beam.wordPieces);
                        if (!word.empty()) {
                            lmDelta = wordBonus + lmWeight * lm->score(word, beam.prevWord);
                            prev = word;
                        }
                        const std::string rest = piece.substr(kWordBoundary.size());
                        pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
                    }
                }

                float value;
                if (repeat) {
                    const float collapsed = beam.pNonBlank + lp;
                    if (auto found = next.find(prefix); found != next.end()) {
                        found->second.pNonBlank = logAddExp(found->second.pNonBlank, collapsed);
                    } else {
                        next[prefix] = CtcBeam{prefix, kMinusInfinity, collapsed, beam.lmScore, beam.wordPieces, beam.prevWord};
                    }
                    value = beam.pBlank + lp;
                } else {
                    value = total + lp;
                }
                std::vector<int64_t> extended = prefix;
                extended.push_back(c);
                if (auto found = next.find(extended); found != next.end()) {
                    found->second.pNonBlank = logAddExp(found->second.pNonBlank, value);
                } else {
                    next.emplace(extended, CtcBeam{extended, kMinusInfinity, value, beam.lmScore + lmDelta,
                                                   std::move(pieces), std::move(prev)});
                }
            }
        }

        std::vector<CtcBeam> ranked;
        ranked.reserve(next.size());
        for (auto& [prefix, beam] : next) ranked.push_back(std::move(beam));
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const CtcBeam& a, const CtcBeam& b) { return sortable(a.total()) > sortable(b.total()); });
        if (ranked.size() > static_cast<size_t>(beamWidth)) ranked.resize(static_cast<size_t>(beamWidth));
        beams.clear();
        for (auto& beam : ranked) {
            auto key = beam.prefix;
            beams.emplace(std::move(key), std::move(beam));
        }
    }

    if (lm) {
        for (auto& [prefix, beam] : beams) {
            const std::string word = joinedPieces(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    const CtcBeam* best = nullptr;
    for (const auto& [prefix, beam] : beams) {
        if (!best || sortable(beam.total()) > sortable(best->total())) best = &beam;
    }
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

}  // namespace

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    return beamSearch(
        logProbs.size(), logProbs.empty() ? 0 : logProbs.front().size(),
        [&logProbs](size_t t) -> const std::vector<float>& { return logProbs[t]; }, vocabulary, lm, beamWidth,
        lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    const LogitRows reader = rowsOf(logProbs);
    return beamSearch(
        reader.frames(), reader.vocabulary(), [&reader](size_t t) { return reader.row(t); }, vocabulary, lm, beamWidth,
        lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace vocalith
