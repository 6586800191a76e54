#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchPhonology.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

bool allLetters(std::string_view word) {
    for (std::string_view character : TtsText::characters(word))
        if (!TtsText::isAlphabetic(TtsText::firstScalar(character))) return false;
    return true;
}

bool hasDigit(std::string_view text) {
    for (char32_t c : TtsText::scalars(text))
        if (TtsText::isNumeric(c)) return true;
    return false;
}

bool isSeparator(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'; }

// The rules drop digits, so numbers are read out by the French grammar before they reach them. The
// grammar leaves a text over 4096 bytes as it is and stops at a NUL, so a long text goes to it in pieces
// cut at blanks, after a sentence's end where one is near; the blanks and NULs themselves stay as they were.
std::string readNumbers(std::string_view text) {
    constexpr size_t pieceBytes = 4096;
    std::string out;
    size_t start = 0, nul = text.find('\0');
    while (start < text.size()) {
        if (isSeparator(text[start])) {
            out += text[start++];
            continue;
        }
        if (nul < start) nul = text.find('\0', start);
        size_t end = std::min(nul, text.size());
        if (end - start > pieceBytes) {
            size_t cut = std::string_view::npos, sentenceCut = std::string_view::npos;
            for (size_t i = start + pieceBytes; i > start && sentenceCut == std::string_view::npos; --i) {
                if (!isSeparator(text[i])) continue;
                if (cut == std::string_view::npos) cut = i;
                if (std::string_view(".!?;:").find(text[i - 1]) != std::string_view::npos) sentenceCut = i;
            }
            if (sentenceCut != std::string_view::npos && sentenceCut > start + pieceBytes / 2) cut = sentenceCut;
            if (cut == std::string_view::npos) {
                // One run of that length without a blank: cut it between UTF-8 sequences.
                cut = start + pieceBytes;
                while (cut > start + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            }
            end = cut;
        }
        const std::string piece(text.substr(start, end - start));
        out += hasDigit(piece) ? NemoTextNormalizer::normalize(piece, NemoTextNormalizer::Language::french()) : piece;
        start = end;
    }
    return out;
}

}  // namespace

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

std::string FrenchG2P::phonemize(std::string_view input) {
    const std::string text = hasDigit(input) ? readNumbers(input) : std::string(input);

    const FrenchPhonology::IsLexiconEntry isLexiconEntry = [this](const std::string& word) {
        return lexicon_.caseSensitive.count(word) != 0 || lexicon_.lower.count(TtsText::lowercased(word)) != 0;
    };

    std::vector<std::string> missing;
    FrenchPhonology::phonemize(text, isLexiconEntry, [&](const std::string& word) {
        auto found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) missing.push_back(word);
        return found;
    });

    // Each unknown word is asked once per call; only real answers are kept, so a word the fallback could
    // not answer this time is asked again by a later call.
    std::unordered_map<std::string, std::string> answers;
    std::unordered_set<std::string> asked;
    for (const std::string& word : missing) {
        if (!asked.insert(word).second) continue;
        {
            std::lock_guard lock(mutex_);
            if (const auto cached = fallbackCache_.find(word); cached != fallbackCache_.end()) {
                answers[word] = cached->second;
                continue;
            }
        }
        if (!allLetters(word)) continue;
        std::optional<std::string> answer = fallback_(word);
        if (!answer || answer->empty()) continue;
        answers[word] = *answer;
        std::lock_guard lock(mutex_);
        fallbackCache_[word] = std::move(*answer);
    }

    return FrenchPhonology::phonemize(text, isLexiconEntry, [&](const std::string& word) {
        if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
        if (const auto answer = answers.find(word); answer != answers.end())
            return std::optional(FrenchPhonology::Pronunciation::unmapped(answer->second));
        return std::optional<FrenchPhonology::Pronunciation>();
    });
}

}  // namespace vocalith
