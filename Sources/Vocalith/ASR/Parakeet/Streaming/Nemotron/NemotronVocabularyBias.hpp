#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace vocalith {

// The custom-vocabulary logit bias of the multilingual recogniser: from the text of the tokens emitted so
// far it tells which tokens would begin or continue a vocabulary term, each with a boost. Terms are
// matched on lower-cased, composed characters in the vocabulary's piece form, so a term matches however
// the tokenizer splits it. Used by one recogniser at a time.
class NemotronVocabularyBias {
  public:
    struct Candidate {
        int64_t tokenId = 0;
        float boost = 0;
        bool operator==(const Candidate&) const = default;
    };

    // Nothing when no term has a usable surface. `pieces` maps token ids to raw vocabulary pieces.
    static std::unique_ptr<NemotronVocabularyBias> make(const std::vector<CustomVocabularyTerm>& terms,
                                                        const std::unordered_map<int64_t, std::string>& pieces,
                                                        float defaultBoost);

    // Records one emitted token; tokens without a piece (tags, special tokens) change nothing.
    void observe(int64_t tokenId);
    // Forgets any partly matched term.
    void resetMatchState();
    // The tokens that may come next, in ascending token id, so that ties between candidates go to the
    // lower id whatever the hashing.
    const std::vector<Candidate>& candidates();

    // Lower-cased and composed.
    static std::u32string normalized(const std::string& text);
    // The surface in piece form: normalised, whitespace dropped, a word-boundary mark before each word
    // unless the surface starts with a CJK character.
    static std::u32string pieceForm(const std::string& surface);
    static std::vector<std::string> usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost);

  private:
    struct Entry {
        std::u32string pieceForm;
        float boost = 0;
    };
    struct TrieNode {
        std::map<char32_t, std::unique_ptr<TrieNode>> children;
        std::vector<std::size_t> entryIndices;
    };

    NemotronVocabularyBias() = default;
    void accumulate(const Entry& entry, std::size_t offset, std::map<int64_t, float>& boosts) const;

    std::vector<Entry> entries_;
    TrieNode trieRoot_;
    std::map<int64_t, float> freshStartCandidates_;
    std::unordered_map<std::u32string, std::vector<int64_t>> idsByPiece_;
    std::unordered_map<int64_t, std::u32string> pieceById_;
    std::u32string tail_;
    std::size_t tailCap_ = 0;
    std::optional<std::vector<Candidate>> cached_;
};

}  // namespace vocalith
