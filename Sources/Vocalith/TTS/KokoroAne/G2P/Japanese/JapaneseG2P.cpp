/*
 * Sets up the Japanese front end from one folder. It loads the compiled MeCab dictionary through
 * the tokenizer, and a word list from a mapped file that must decode as UTF-8 and is split into
 * one entry per line. phonemize bounds the size of a request and trims it. It then runs
 * JapaneseCutlet under the object's mutex, so the tokenizer serves one request at a time, and
 * turns an empty result into an error.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseG2P.hpp"

#include <system_error>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMappedFile.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

bool isValidUtf8(std::string_view text) {
    // Decoding replaces each invalid sequence with U+FFFD, so a text that round-trips unchanged is valid
    // unless it held U+FFFD itself, which then also round-trips.
    return TtsText::utf8(TtsText::scalars(text)) == text;
}

// The mapping lasts only for this call; parseWordList copies each entry into its own string before
// the mapping is released.
std::unordered_set<std::string> readWordList(const std::filesystem::path& file) {
    JapaneseMappedFile mapped(file);
    const auto bytes = mapped.bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!isValidUtf8(text)) {
        throw std::filesystem::filesystem_error("cannot decode as UTF-8", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return JapaneseG2P::parseWordList(text);
}

}  // namespace

// The breaks recognised are LF, VT, FF, CR, CRLF (counted as one break), NEL, LS and PS. Example:
// "a\r\nb\n\n" gives the entries "a" and "b", because a line with no bytes between two breaks is
// not taken.
std::unordered_set<std::string> JapaneseG2P::parseWordList(std::string_view text) {
    std::unordered_set<std::string> entries;
    size_t start = 0;
    auto take = [&](size_t end) {
        if (end > start) entries.insert(TtsText::trimmedBlanks(text.substr(start, end - start)));
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t breakLength = 0;
        if (c == '\n' || c == '\v' || c == '\f') breakLength = 1;
        else if (c == '\r') breakLength = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        else if (text.substr(i, 2) == "\u0085") breakLength = 2;
        else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") breakLength = 3;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        take(i);
        i += breakLength;
        start = i;
    }
    take(text.size());
    return entries;
}

// The dictionary and the word list are read in the constructor, so a missing or damaged file fails
// here and not on the first request.
JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<JapaneseMecabDictionary>(directory)),
      dictionaryWords_(readWordList(directory / KokoroAneConstants::japaneseWordListFile)) {}

std::string JapaneseG2P::phonemize(std::string_view text) {
    // Refused before any work: even folding and composing a text costs time and memory in its length.
    if (text.size() > JapaneseCutlet::maxTextBytes)
        throw KokoroAneError::inputProcessingFailed("Japanese G2P cannot read a text of " + std::to_string(text.size()) +
                                                    " bytes (at most " + std::to_string(JapaneseCutlet::maxTextBytes) + ").");
    // The size limit is applied to the raw text before trimming, so trimming never runs on an
    // oversized input.
    const std::string trimmed = TtsText::trimmedWhiteSpace(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string phonemes;
    {
        // The lock covers only the cutlet run; the checks before it and the error after it run
        // outside the lock.
        std::lock_guard lock(mutex_);
        phonemes = JapaneseCutlet::phonemize(trimmed, tokenizer_, dictionaryWords_);
    }
    // This happens, for example, with a text made only of words that have no reading.
    if (phonemes.empty()) {
        throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) + "'.");
    }
    return phonemes;
}

}  // namespace vocalith
