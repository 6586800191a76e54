/*
 * Reads the protobuf wire format by hand, with no generated code. Each top-level field 1 is a
 * nested Piece message whose field 1 is its UTF-8 text, field 2 a fixed32 float score and field 3
 * a varint type. Every other field is skipped by its wire type, and any malformed input throws
 * ParseFailure.
 */
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceProto.hpp"

#include <unicode/utf8.h>

#include <cstring>

namespace vocalith {

// Each string is a literal, so the returned pointer outlives the exception. The trailing return
// covers an error_ outside the listed values.
const char* SentencePieceProto::ParseFailure::what() const noexcept {
    switch (error_) {
        case ParseError::invalidData: return "invalidData";
        case ParseError::unexpectedEnd: return "unexpectedEnd";
        case ParseError::invalidUtf8: return "invalidUtf8";
        case ParseError::pieceTooLong: return "pieceTooLong";
    }
    return "invalidData";
}

namespace {

using ParseError = SentencePieceProto::ParseError;
using ParseFailure = SentencePieceProto::ParseFailure;

// A nested message gets its own Reader whose end is that message's end, so its fields cannot read
// past it.
struct Reader {
    const uint8_t* data;
    size_t position;
    size_t end;

    // Base-128 with the low group first: bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300. The tenth byte
    // may only add bit 63, and it fails if its continuation bit is set.
    uint64_t readVarint() {
        uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (position >= end) throw ParseFailure(ParseError::unexpectedEnd);
            const uint8_t byte = data[position++];
            if (i == 9) {
                if (byte & 0x80) throw ParseFailure(ParseError::invalidData);
                return value | (static_cast<uint64_t>(byte & 1) << 63);
            }
            value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return value;
        }
        throw ParseFailure(ParseError::invalidData);
    }

    // Lengths are compared against what remains, never added to the position first, so a huge length
    // cannot wrap around and pass the check.
    size_t take(uint64_t length) {
        if (length > end - position) throw ParseFailure(ParseError::unexpectedEnd);
        const size_t start = position;
        // The cast cannot truncate, since length was just bounded by a size_t difference.
        position += static_cast<size_t>(length);
        return start;
    }

    // A length-delimited value: its first byte and its length.
    std::pair<size_t, size_t> lengthDelimited() {
        const uint64_t length = readVarint();
        const size_t start = take(length);
        return {start, static_cast<size_t>(length)};
    }

    // Calls visit(field number, wire type) for every field up to the end; fields it does not take are
    // skipped by their wire type.
    template <typename Visit>
    void fields(Visit visit) {
        while (position < end) {
            // The tag packs field << 3 | wire type, so 0x0A is field 1 with wire type 2.
            const uint64_t tag = readVarint();
            if (!visit(tag >> 3, tag & 7)) skip(tag & 7);
        }
    }

    void skip(uint64_t wireType) {
        // Wire types 3, 4, 6 and 7 are not accepted.
        switch (wireType) {
            case 0: readVarint(); break;
            case 1: take(8); break;
            case 2: take(readVarint()); break;
            case 5: take(4); break;
            default: throw ParseFailure(ParseError::invalidData);
        }
    }
};

SentencePieceProto::Piece parsePiece(const uint8_t* data, size_t begin, size_t end) {
    Reader reader{data, begin, end};
    // A field that never appears keeps its default: empty text, score 0, type normal.
    SentencePieceProto::Piece piece;
    reader.fields([&](uint64_t field, uint64_t wireType) {
        if (field == 1 && wireType == 2) {
            const auto [start, length] = reader.lengthDelimited();
            const char* text = reinterpret_cast<const char*>(data + start);
            // Reject malformed sequences, surrogates and out-of-range scalars alike.
            for (int32_t i = 0, n = static_cast<int32_t>(length); i < n;) {
                UChar32 c;
                U8_NEXT(text, i, n, c);
                if (c < 0) throw ParseFailure(ParseError::invalidUtf8);
            }
            // A repeated field 1 replaces the earlier text.
            piece.piece.assign(text, length);
        } else if (field == 2 && wireType == 5) {
            const size_t start = reader.take(4);
            // The bytes are assembled little-endian, independent of host byte order, then
            // reinterpreted as a float: 00 00 80 3F gives 0x3F800000, which is 1.0f.
            const uint32_t bits = static_cast<uint32_t>(data[start]) | static_cast<uint32_t>(data[start + 1]) << 8 |
                                  static_cast<uint32_t>(data[start + 2]) << 16 | static_cast<uint32_t>(data[start + 3]) << 24;
            std::memcpy(&piece.score, &bits, sizeof bits);
        } else if (field == 3 && wireType == 0) {
            const uint64_t type = reader.readVarint();
            // Values such as 0 or 7 fall back to normal.
            piece.type = type >= 1 && type <= 6 ? static_cast<SentencePieceProto::PieceType>(type)
                                                : SentencePieceProto::PieceType::normal;
        } else {
            // Returning false makes fields() skip the value, so a known field number with the
            // wrong wire type is ignored too.
            return false;
        }
        return true;
    });
    return piece;
}

}  // namespace

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const uint8_t> bytes) {
    std::vector<Piece> pieces;
    Reader reader{bytes.data(), 0, bytes.size()};
    reader.fields([&](uint64_t field, uint64_t wireType) {
        if (field != 1 || wireType != 2) return false;
        const auto [start, length] = reader.lengthDelimited();
        // take has already bounded start + length within bytes. Pieces keep file order, and the
        // tokenizer uses each one's index as its id.
        pieces.push_back(parsePiece(bytes.data(), start, start + length));
        return true;
    });
    return pieces;
}

}  // namespace vocalith
