/*
 * Turns a list of pieces into protobuf wire-format bytes for tests and benchmarks. `model` wraps
 * each piece's message from `pieceMessage` as a length-delimited field 1. `pieceMessage` writes
 * text as field 1, score as field 2 and type as field 3, and leaves out each field whose optional
 * is empty. `varint` does all tag and length encoding.
 */
#pragma once

// Writes SentencePiece model files (the piece list of the protobuf format) for tests and benchmarks.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {

class SentencePieceModelFile {
public:
    struct Piece {
        std::optional<std::string> text;
        std::optional<float> score = std::nullopt;
        std::optional<int> type = std::nullopt;
    };

    // Base-128, lowest seven bits first; the cast keeps the low byte, so `value | 0x80` is seven
    // payload bits plus the continuation bit. Example: 300 becomes 0xAC 0x02.
    static void varint(std::vector<uint8_t>& out, uint64_t value) {
        while (value >= 0x80) {
            out.push_back(static_cast<uint8_t>(value | 0x80));
            value >>= 7;
        }
        out.push_back(static_cast<uint8_t>(value));
    }

    static std::vector<uint8_t> pieceMessage(const Piece& piece) {
        std::vector<uint8_t> message;
        if (piece.text) {
            // Tag is field number shifted left three bits, ored with wire type 2
            // (length-delimited), giving 0x0A.
            varint(message, (1 << 3) | 2);
            varint(message, piece.text->size());
            message.insert(message.end(), piece.text->begin(), piece.text->end());
        }
        if (piece.score) {
            varint(message, (2 << 3) | 5);
            uint32_t bits;
            // The float's bit pattern is pushed low byte first, as fixed32 needs, whatever the
            // host byte order.
            std::memcpy(&bits, &*piece.score, 4);
            for (int i = 0; i < 4; ++i) message.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
        if (piece.type) {
            varint(message, (3 << 3) | 0);
            // A negative type is sign-extended to 64 bits, so it takes ten varint bytes.
            varint(message, static_cast<uint64_t>(*piece.type));
        }
        return message;
    }

    static std::vector<uint8_t> model(const std::vector<Piece>& pieces) {
        std::vector<uint8_t> out;
        for (const Piece& piece : pieces) {
            const auto message = pieceMessage(piece);
            varint(out, (1 << 3) | 2);
            varint(out, message.size());
            out.insert(out.end(), message.begin(), message.end());
        }
        return out;
    }
};

}  // namespace quillet::test
