/*
 * Parses the two binary pinyin dictionaries into maps. A singles record is a four-byte
 * little-endian code point, a one-byte reading count and that many syllables; a phrases record is
 * a two-byte little-endian byte length, the UTF-8 phrase, a one-byte count and the syllables. Both
 * formats share readSyllables, where each syllable is one length byte and that many bytes of
 * UTF-8. Any record cut short or any text that is not UTF-8 throws LoadError::truncated, and a key
 * seen twice keeps its later record.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include <algorithm>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinFile.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

uint8_t byteAt(std::string_view bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

// `count` length-prefixed UTF-8 strings from `position`, which is left after the last one. `what`
// prefixes the error texts.
std::vector<std::string> readSyllables(std::string_view bytes, size_t& position, unsigned count, const std::string& what) {
    std::vector<std::string> out;
    out.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        if (position >= bytes.size()) throw MandarinPinyinDict::LoadError::truncated(what + " pinyin");
        const size_t length = byteAt(bytes, position);
        // position is below bytes.size() here, so subtracting one more cannot wrap; the test holds
        // when the length byte plus its payload still fit.
        if (length > bytes.size() - position - 1)
            throw MandarinPinyinDict::LoadError::truncated(what + " pinyin payload");
        const std::string_view text = bytes.substr(position + 1, length);
        if (!MandarinFile::isValidUtf8(text)) throw MandarinPinyinDict::LoadError::truncated(what + " pinyin utf8");
        out.emplace_back(text);
        position += 1 + length;
    }
    return out;
}

}  // namespace

// The error text names the part that failed, for example "Mandarin G2P dict singles pinyin is
// truncated".
MandarinPinyinDict::LoadError::LoadError(std::string text)
    : Error("Mandarin G2P dict " + text + " is truncated"), text_(std::move(text)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(const std::string& text) { return LoadError(text); }

MandarinPinyinDict::MandarinPinyinDict(Phrases phraseMap, Singles singleMap)
    : phrases(std::move(phraseMap)), singles(std::move(singleMap)) {
    // Counts characters, not bytes; with no phrases the default of 1 stays.
    for (const auto& [key, readings] : phrases)
        maxPhraseCharCount = std::max(maxPhraseCharCount, static_cast<int>(TtsText::characters(key).size()));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
    Singles out;
    size_t offset = 0;
    while (offset < bytes.size()) {
        // Five bytes are the code point and the count byte; fewer left than that is a cut record.
        if (bytes.size() - offset < 5) throw LoadError::truncated("singles");
        const uint32_t codePoint = static_cast<uint32_t>(byteAt(bytes, offset)) |
                                   static_cast<uint32_t>(byteAt(bytes, offset + 1)) << 8 |
                                   static_cast<uint32_t>(byteAt(bytes, offset + 2)) << 16 |
                                   static_cast<uint32_t>(byteAt(bytes, offset + 3)) << 24;
        size_t position = offset + 5;
        // The count byte at offset + 4 says how many syllables follow; position ends after the
        // last of them and starts the next record.
        out[codePoint] = readSyllables(bytes, position, byteAt(bytes, offset + 4), "singles");
        offset = position;
    }
    return out;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
    Phrases out;
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 3) throw LoadError::truncated("phrases");
        const size_t length = static_cast<size_t>(byteAt(bytes, offset)) | static_cast<size_t>(byteAt(bytes, offset + 1)) << 8;
        // The 3 covers the two length bytes and the count byte after the phrase, so a length of 6
        // needs 9 bytes left.
        if (length + 3 > bytes.size() - offset) throw LoadError::truncated("phrases payload");
        const std::string_view text = bytes.substr(offset + 2, length);
        if (!MandarinFile::isValidUtf8(text)) throw LoadError::truncated("phrases utf8");
        size_t position = offset + 3 + length;
        // The count byte sits right after the phrase text.
        out[std::string(text)] = readSyllables(bytes, position, byteAt(bytes, offset + 2 + length), "phrases");
        offset = position;
    }
    return out;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL) {
    Singles singles = parseSingles(MandarinFile::contents(singlesURL));
    Phrases phrases = parsePhrases(MandarinFile::contents(phrasesURL));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace vocalith
