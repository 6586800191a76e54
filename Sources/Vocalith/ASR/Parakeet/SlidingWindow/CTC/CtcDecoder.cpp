/*
 * Decodes CTC log-probabilities into text, either from nested float vectors or from a rank-3
 * platform array read through `LogitRows`. Greedy decoding takes each frame's argmax and collapses
 * repeats and blanks. The beam search keeps its prefixes in a tree and merges hypotheses that
 * reach the same prefix. It can also add weighted ARPA language-model scores each time a
 * word-boundary piece closes a word. Both paths end in `decodeCtcTokenIds`, which joins the
 * vocabulary pieces, turns the word-boundary mark into spaces and trims horizontal whitespace.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcBeam.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/LogitRows.hpp"

namespace vocalith {

namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
// The word-boundary mark that opens a piece starting a new word; decoding turns it into a space.
const std::string kCtcDecoderWordBoundary = "\u2581";

// NaN from a model must not reach a sort comparator.
float sortable(float value) { return std::isnan(value) ? kMinusInfinity : value; }

// Tells whether a horizontal space begins at `position` and sets `length` to its byte count. Line
// breaks are not in the set, so trimming keeps them.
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
        // `compare` clamps the count at the end of the text, so a separator cut off by the end
        // does not match.
        if (text.compare(position, candidate.size(), candidate) == 0) {
            length = candidate.size();
            return true;
        }
    }
    return false;
}

// Rows of the first batch entry of a [1, T, V] array.
LogitRows rowsOf(const platform::ml::MultiArray& array) {
    const auto& shape = array.shape();
    if (shape.size() != 3) throw std::invalid_argument("CTC log-probabilities must have rank 3 [1, T, V]");
    // An empty batch gives no frames. Only batch entry 0 is read, through its frame and vocabulary
    // strides.
    if (shape[0] <= 0) return {};
    const auto& strides = array.strides();
    return {array, shape[1], shape[2], strides[1], strides[2]};
}

void greedyStep(int64_t best, int64_t blankId, int64_t& prev, std::vector<int64_t>& ids) {
    // `prev` follows every frame, blanks included, so a blank between two equal tokens lets the
    // second one through: 5, 5, blank, 5 gives 5, 5.
    if (best != blankId && best != prev) ids.push_back(best);
    prev = best;
}

std::string joinedPieces(const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
}

}  // namespace

std::string trimHorizontalWhitespace(const std::string& text) {
    size_t start = 0;
    size_t length = 0;
    while (start < text.size() && isTrimmedSpace(text, start, length)) start += length;
    size_t end = text.size();
    // Walk back to the start of the last character before testing it.
    while (end > start) {
        size_t characterStart = end - 1;
        while (characterStart > start && (static_cast<unsigned char>(text[characterStart]) & 0xC0) == 0x80) --characterStart;
        // Trimming stops at the first character that is not a space. It also stops when the match
        // does not end exactly at `end`.
        if (!isTrimmedSpace(text, characterStart, length) || characterStart + length != end) break;
        end = characterStart;
    }
    return text.substr(start, end - start);
}

std::string decodeCtcTokenIds(const std::vector<int64_t>& ids, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (const int64_t id : ids) {
        // Ids missing from the vocabulary add nothing.
        if (auto found = vocabulary.find(id); found != vocabulary.end()) joined += found->second;
    }
    std::string spaced;
    spaced.reserve(joined.size());
    // Each word-boundary mark becomes one space. For example, pieces "▁hel", "lo", "▁world" join
    // to " hello world", which trims to "hello world".
    for (size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kCtcDecoderWordBoundary.size(), kCtcDecoderWordBoundary) == 0) {
            spaced += ' ';
            i += kCtcDecoderWordBoundary.size();
        } else {
            spaced += joined[i++];
        }
    }
    return trimHorizontalWhitespace(spaced);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    int64_t prev = -1;
    std::vector<int64_t> ids;
    for (const auto& frame : logProbs) {
        // An empty frame is skipped without touching `prev`, so it neither emits a token nor
        // separates repeats.
        if (frame.empty()) continue;
        // NaN counts as minus infinity: as the running maximum it would never be replaced.
        size_t best = 0;
        // Ties keep the lowest id, and a frame made entirely of NaN gives id 0.
        for (size_t v = 1; v < frame.size(); ++v) {
            if (sortable(frame[v]) > sortable(frame[best])) best = v;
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
        // Strict `>` starting from minus infinity keeps the lowest id on ties and never picks a
        // NaN entry. A row of only NaN or minus infinity gives token 0.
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

// The prefixes of the beam search as nodes of a tree, one node per distinct prefix: extending a hypothesis
// and finding its prefix among the others take constant time, where whole prefixes copied and compared as
// keys made the search quadratic in the frames (8,000 frames took 19 s).
class PrefixTree {
public:
    static constexpr int64_t root = 0;

    int64_t lastToken(int64_t node) const { return nodes_[static_cast<size_t>(node)].token; }
    size_t size() const { return nodes_.size(); }

    // The node of `parent`'s prefix followed by `token`, made when new.
    int64_t child(int64_t parent, int64_t token) {
        // Each (parent, token) pair maps to one node, so an equal prefix reached from different
        // hypotheses gets the same id and merges in the beam map.
        const auto [found, made] = children_.try_emplace({parent, token}, static_cast<int64_t>(nodes_.size()));
        if (made) nodes_.push_back({parent, token});
        return found->second;
    }

    std::vector<int64_t> prefix(int64_t node) const {
        std::vector<int64_t> ids;
        // Follows parents up to the root, then reverses. The root's own entry is never read.
        for (; node != root; node = nodes_[static_cast<size_t>(node)].parent) ids.push_back(lastToken(node));
        std::reverse(ids.begin(), ids.end());
        return ids;
    }

    // Of the nodes made since the tree had `mark` nodes (leaves all), keeps those that `kept` points to,
    // renumbering them; the prefixes a frame tried and pruned do not pile up.
    void keepNewest(size_t mark, const std::vector<int64_t*>& kept) {
        // This relies on every node from `mark` on having its parent below `mark`, which holds
        // because a frame only extends nodes that existed when it began. Their lookup entries are
        // removed first. Each survivor is then made again in `kept` order, so the survivors end up
        // at `mark`, `mark` + 1, and so on.
        const std::vector<Node> tail(nodes_.begin() + static_cast<std::ptrdiff_t>(mark), nodes_.end());
        for (const Node& node : tail) children_.erase({node.parent, node.token});
        nodes_.resize(mark);
        for (int64_t* node : kept) {
            // Nodes older than `mark` keep their ids.
            if (*node < static_cast<int64_t>(mark)) continue;
            const Node& made = tail[static_cast<size_t>(*node) - mark];
            *node = child(made.parent, made.token);
        }
    }

private:
    struct Node {
        int64_t parent;
        int64_t token;
    };
    struct PairHash {
        size_t operator()(const std::pair<int64_t, int64_t>& key) const {
            // Multiplying the parent's hash before the XOR stops equal halves from cancelling, as
            // a plain XOR would.
            return std::hash<int64_t>()(key.first) * 0x9E3779B97F4A7C15ull ^ std::hash<int64_t>()(key.second);
        }
    };
    // Node 0 is the root, with -1 as its sentinel parent and token.
    std::vector<Node> nodes_{{-1, -1}};
    std::unordered_map<std::pair<int64_t, int64_t>, int64_t, PairHash> children_;
};

// The prefix beam search over `frameCount` frames that `frameAt(t)` gives one at a time; the candidates
// are the ids of the first frame's `vocabularySize` entries.
template <class FrameAt>
std::string beamSearch(size_t frameCount, size_t vocabularySize, FrameAt&& frameAt, const CtcVocabulary& vocabulary,
                       const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus, int64_t blankId,
                       int64_t tokenCandidates) {
    // A width of 0 is accepted: no hypothesis survives the first frame, and the result is empty.
    // With 0 candidates, only blank steps extend the beams.
    if (beamWidth < 0 || tokenCandidates < 0) throw std::invalid_argument("beam width and token candidates must not be negative");
    if (frameCount == 0 || vocabularySize == 0) return {};

    // Hypotheses by prefix node; their `prefix` stays empty, the tree holds it.
    using Beams = std::map<int64_t, CtcBeam>;
    PrefixTree tree;
    Beams beams;
    // The search starts from the empty prefix, with log-probability 0 on the blank path.
    beams[PrefixTree::root] = CtcBeam{{}, 0.0f, kMinusInfinity, 0.0f, {}, std::nullopt};

    // A weight of zero switches the model off, even for a word it scores minus infinity (0 x -inf is NaN).
    const auto weighted = [&](const std::string& word, const std::optional<std::string>& prev) {
        // This is only called inside `if (lm)` blocks, so `lm` is non-null whenever it is
        // dereferenced.
        return wordBonus + (lmWeight == 0 ? 0.0f : lmWeight * lm->score(word, prev));
    };

    std::vector<int64_t> candidates;
    for (size_t t = 0; t < frameCount; ++t) {
        const auto& frame = frameAt(t);
        // A ragged frame is read only where it has entries; the rest, and NaN, count as impossible.
        const auto entry = [&frame](int64_t id) {
            return id >= 0 && static_cast<size_t>(id) < frame.size() ? sortable(frame[static_cast<size_t>(id)]) : kMinusInfinity;
        };
        const float blankLP = entry(blankId);

        candidates.clear();
        // `vocabularySize` fixes the candidate ids for every frame, and the blank is never a
        // candidate.
        for (size_t v = 0; v < vocabularySize; ++v) {
            if (static_cast<int64_t>(v) != blankId) candidates.push_back(static_cast<int64_t>(v));
        }
        // Largest first, equal values in ascending id order (as a stable sort of the ascending ids).
        const size_t kept = std::min(candidates.size(), static_cast<size_t>(tokenCandidates));
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                          [&](int64_t a, int64_t b) { return entry(a) > entry(b) || (entry(a) == entry(b) && a < b); });
        candidates.resize(kept);

        // Nodes from `mark` on are this frame's new prefixes, and `keepNewest` prunes them below.
        const size_t mark = tree.size();
        Beams next;
        for (const auto& [node, beam] : beams) {
            // A blank keeps the prefix, so both paths of the old hypothesis flow into its blank
            // mass.
            const float total = logAddExp(beam.pBlank, beam.pNonBlank);
            const float blankValue = total + blankLP;
            if (auto found = next.find(node); found != next.end()) {
                found->second.pBlank = logAddExp(found->second.pBlank, blankValue);
            } else {
                next[node] = CtcBeam{{}, blankValue, kMinusInfinity, beam.lmScore, beam.wordPieces, beam.prevWord};
            }

            for (const int64_t c : candidates) {
                const float lp = entry(c);
                // Repeating the last token without a blank collapses into the same prefix and
                // feeds its non-blank mass. Only the path ending in a blank may extend to a real
                // repeat. For prefix [4] and c = 4, pNonBlank + lp stays on [4], while pBlank + lp
                // goes to [4, 4].
                const bool repeat = node != PrefixTree::root && tree.lastToken(node) == c;

                float value;
                if (repeat) {
                    const float collapsed = beam.pNonBlank + lp;
                    if (auto found = next.find(node); found != next.end()) {
                        found->second.pNonBlank = logAddExp(found->second.pNonBlank, collapsed);
                    } else {
                        next[node] = CtcBeam{{}, kMinusInfinity, collapsed, beam.lmScore, beam.wordPieces, beam.prevWord};
                    }
                    value = beam.pBlank + lp;
                } else {
                    value = total + lp;
                }
                const int64_t extended = tree.child(node, c);
                // A prefix already entered this frame, by another hypothesis's extension or by a
                // blank step, only gains acoustic mass. Its language-model state stays that of
                // whichever entry was made first.
                if (auto found = next.find(extended); found != next.end()) {
                    found->second.pNonBlank = logAddExp(found->second.pNonBlank, value);
                    continue;
                }

                float lmDelta = 0;
                std::vector<std::string> pieces = beam.wordPieces;
                std::optional<std::string> prev = beam.prevWord;
                // Without a model, `pieces` and `prev` pass through unchanged and no word terms
                // are added.
                if (lm) {
                    const auto found = vocabulary.find(c);
                    const std::string piece = found != vocabulary.end() ? found->second : std::string();
                    // A piece without the mark continues the open word. A piece with the mark
                    // closes the open word, scores it against the previous word, and opens a new
                    // word with the rest of the piece. For example, open pieces "hel", "lo"
                    // followed by piece "▁wor" score "hello" and leave "wor" open. An id missing
                    // from the vocabulary adds an empty piece.
                    if (!piece.starts_with(kCtcDecoderWordBoundary)) {
                        pieces.push_back(piece);
                    } else {
                        const std::string word = joinedPieces(beam.wordPieces);
                        // A boundary with no open word, such as at the start, scores nothing and
                        // keeps `prev`.
                        if (!word.empty()) {
                            lmDelta = weighted(word, beam.prevWord);
                            prev = word;
                        }
                        const std::string rest = piece.substr(kCtcDecoderWordBoundary.size());
                        pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
                    }
                }
                next.emplace(extended, CtcBeam{{}, kMinusInfinity, value, beam.lmScore + lmDelta, std::move(pieces),
                                               std::move(prev)});
            }
        }

        std::vector<std::pair<int64_t, CtcBeam>> ranked(std::make_move_iterator(next.begin()),
                                                        std::make_move_iterator(next.end()));
        // The stable ranking keeps ascending node order among equal totals, and NaN totals rank
        // last.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return sortable(a.second.total()) > sortable(b.second.total());
        });
        if (ranked.size() > static_cast<size_t>(beamWidth)) ranked.resize(static_cast<size_t>(beamWidth));
        std::vector<int64_t*> survivors;
        for (auto& [node, beam] : ranked) survivors.push_back(&node);
        // Renumbering has to come before the map is rebuilt, because it rewrites the node keys in
        // `ranked`. Nodes older than `mark` are never removed, so the tree grows by at most the
        // beam width per frame.
        tree.keepNewest(mark, survivors);
        beams = Beams(std::make_move_iterator(ranked.begin()), std::make_move_iterator(ranked.end()));
    }

    // Each final hypothesis's open word is scored here, since no boundary piece closed it.
    if (lm) {
        for (auto& [node, beam] : beams) {
            const std::string word = joinedPieces(beam.wordPieces);
            if (!word.empty()) beam.lmScore += weighted(word, beam.prevWord);
        }
    }
    const std::pair<const int64_t, CtcBeam>* best = nullptr;
    // Ties go to the smallest node id, which comes first in map order. An empty beam gives an
    // empty string.
    for (const auto& hypothesis : beams) {
        if (!best || sortable(hypothesis.second.total()) > sortable(best->second.total())) best = &hypothesis;
    }
    return best ? decodeCtcTokenIds(tree.prefix(best->first), vocabulary) : std::string();
}

}  // namespace

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    // The first frame's width sets the candidate ids for all frames, and missing entries in later
    // frames count as impossible.
    return beamSearch(
        logProbs.size(), logProbs.empty() ? 0 : logProbs.front().size(),
        [&logProbs](size_t t) -> const std::vector<float>& { return logProbs[t]; }, vocabulary, lm, beamWidth,
        lmWeight, wordBonus, blankId, tokenCandidates);
}

std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    // A tensor whose rank is not 3 throws before the search starts.
    const LogitRows reader = rowsOf(logProbs);
    return beamSearch(
        reader.frames(), reader.vocabulary(), [&reader](size_t t) { return reader.row(t); }, vocabulary, lm, beamWidth,
        lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace vocalith
