#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

// The subset of the SentencePiece model format the tokenizer reads: the piece list.
class SentencePieceProto {
public:
    SentencePieceProto() = delete;

    // The piece's kind as the model file records it; a piece without one is normal.
    enum class PieceType : int32_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

    struct Piece {
        std::string piece;
        float score = 0;
        PieceType type = PieceType::normal;
    };

    // pieceTooLong is the tokenizer's: a piece over its length limit.
    enum class ParseError { invalidData, unexpectedEnd, invalidUtf8, pieceTooLong };

    class ParseFailure : public std::exception {
    public:
        explicit ParseFailure(ParseError error) : error_(error) {}
        ParseError error() const { return error_; }
        const char* what() const noexcept override;

    private:
        ParseError error_;
    };

    // Throws ParseFailure.
    static std::vector<Piece> parse(std::span<const uint8_t> data);
};

}  // namespace vocalith
