#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

namespace vocalith {

// Unigram segmentation of text into token ids over a SentencePiece model's pieces, with byte fallback.
// Immutable once built; encode is safe from any thread.
class SentencePieceTokenizer {
  public:
    // Trained pieces are at most a few dozen bytes; longer ones are refused at load (pieceTooLong).
    static constexpr size_t maxPieceBytes = 256;
    // A matchable piece whose decomposed form holds marks or other scalars composition may change is
    // refused past this many scalars of that form.
    static constexpr int maxComposedPieceScalars = 64;

    // Throws SentencePieceProto::ParseFailure.
    explicit SentencePieceTokenizer(std::span<const uint8_t> modelData);

    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    int maxPieceLength() const { return maxPieceLength_; }
    float unknownScore() const { return unknownScore_; }

  private:
    // A byte trie over piece keys, flattened so that a walk touches contiguous memory.
    struct ByteTrie {
        struct Node {
            int32_t pieceId = -1;
            uint32_t edgesBegin = 0;
            uint32_t edgeCount = 0;
        };
        struct Edge {
            uint8_t byte;
            uint32_t child;
        };
        static constexpr uint32_t none = UINT32_MAX;

        void build(const std::unordered_map<std::string, int>& keys);
        // The node below `node` by `byte`, or `none`.
        uint32_t child(uint32_t node, uint8_t byte) const;
        int pieceId(uint32_t node) const { return nodes[node].pieceId; }

        std::vector<Node> nodes;
        std::vector<Edge> edges;
        std::array<uint32_t, 256> rootChildren{};
    };
    class DecomposedMatcher;

    std::vector<int> viterbiDecode(const std::string& text, const std::vector<size_t>& offsets,
                                   const std::vector<uint8_t>& needsNormalizing) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    // Pieces user text may match (normal and user-defined), keyed by their composed form; the later
    // index wins. Control, unknown and byte pieces are never matched against text.
    std::unordered_map<std::string, int> pieceToId_;
    ByteTrie trie_;
    // The same pieces keyed by their decomposed form. Two texts compose alike exactly when they decompose
    // alike, and decomposing a text grows scalar by scalar (only its trailing marks are reordered), so a
    // candidate that composition may change is matched by extending one walk, not by composing each
    // candidate afresh.
    ByteTrie decomposedTrie_;
    int maxPieceLength_ = 0;
    int windowLength_ = 0;
    // A candidate holding a scalar that composition may change can only equal a piece whose decomposed
    // form holds one too: the longest such form bounds the decomposed walks.
    int composedWindowLength_ = 0;
    std::array<int, 256> byteToId_{};
    float unknownScore_ = -10;
};

}  // namespace vocalith
