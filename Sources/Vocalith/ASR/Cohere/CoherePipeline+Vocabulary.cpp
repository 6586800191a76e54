/*
 * Loads a token-id-to-piece table from a JSON object and turns generated ids back into text.
 * loadVocabulary keeps string values under keys that decimalTokenId accepts. convertTokensToText
 * skips control, unknown and bracketed pieces, and collects consecutive byte-fallback pieces into
 * a buffer. That buffer is passed through repairedUtf8 whenever an ordinary piece arrives or the
 * ids run out. Last, each occurrence of one fixed three-byte sequence becomes a space and the
 * result is trimmed.
 */
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDecoder.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// Returns the digit's value in either case, or -1 for any other character; callers treat -1 as
// rejecting the whole piece.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed sequences as they are; each maximal ill-formed part becomes one U+FFFD.
std::string repairedUtf8(const std::string& bytes) {
    std::string out;
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        // U8_NEXT always advances offset by at least one byte and sets c negative on an ill-formed
        // sequence, so the loop cannot stall.
        U8_NEXT(bytes.data(), offset, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            // The original bytes are copied rather than c re-encoded, so well-formed input passes
            // through byte for byte.
            out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
        }
    }
    return out;
}

}  // namespace

TokenVocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
    // Malformed JSON throws nlohmann's own parse error here, not a CohereAsrError.
    const nlohmann::json document = nlohmann::json::parse(readVocabularyFile(vocabDir));
    const auto invalid = [] { return CohereAsrError::modelNotFound("Invalid vocab.json format"); };
    if (!document.is_object()) throw invalid();
    TokenVocabulary vocabulary;
    for (const auto& [key, value] : document.items()) {
        // One non-string value rejects the whole file, even under a key that would otherwise be
        // skipped.
        if (!value.is_string()) throw invalid();
        // Keys that decimalTokenId rejects are skipped silently; if two keys give the same id, the
        // later one in iteration order wins.
        if (const auto id = decimalTokenId(key)) vocabulary[*id] = value.get<std::string>();
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

std::optional<uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Only the exact six-character form passes; for example "<0x41>" gives 4 * 16 + 1 = 65.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    // The integer reader behind this format takes a leading "+" as well.
    if (piece[3] == '+') {
        // After a sign only one digit fits, so "<0x+7>" gives 7.
        const int digit = hexDigit(piece[4]);
        return digit < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(digit));
    }
    const int high = hexDigit(piece[3]);
    const int low = hexDigit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(std::span<const int64_t> tokens, const TokenVocabulary& vocabulary) {
    std::string text;
    std::string pending;
    const auto flush = [&] {
        text += repairedUtf8(pending);
        pending.clear();
    };
    for (const int64_t id : tokens) {
        // Ids at or below startToken are dropped as control tokens.
        if (id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto found = vocabulary.find(id);
        // Skipped pieces do not flush the byte buffer, so a byte run interrupted by one still
        // joins up.
        if (found == vocabulary.end() || found->second.empty() || found->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(found->second)) {
            // Bytes are held back because one character may be spread over several fallback pieces
            // and can only be checked once complete.
            pending += static_cast<char>(*byte);
            continue;
        }
        // An ordinary piece ends the byte run; the pending bytes are repaired and appended first
        // to keep the order.
        flush();
        text += found->second;
    }
    // Bytes left at the end are flushed too; a sequence cut short there becomes one replacement
    // character.
    flush();
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // compare limits the count to what remains, so a tail shorter than three bytes never
        // matches and i stays in range.
        if (text.compare(i, 3, "\xE2\x96\x81") == 0) {
            spaced += ' ';
            i += 3;
        } else {
            spaced += text[i++];
        }
    }
    return trimHorizontalWhitespace(spaced);
}

}  // namespace vocalith
