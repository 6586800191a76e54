#include "Vocalith/TTS/KokoroAne/G2P/French/FrenchG2P.hpp"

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

}  // namespace

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

std::string FrenchG2P::phonemize(std::string_view input) {
    // The rules drop digits, so numbers are read out by the French grammar before they reach them.
    const std::string text =
        hasDigit(input) ? NemoTextNormalizer::normalize(std::string(input), NemoTextNormalizer::Language::french())
                        : std::string(input);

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
