#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"

namespace vocalith {

// Japanese text into a Kokoro phoneme string: normalise (digit runs read in kana), tokenize, take each
// word's kana reading, join compounds the word list names, map kana to phonemes with their neighbours in
// view, and space words around brackets and punctuation. Stateless.
class JapaneseCutlet {
public:
    JapaneseCutlet() = delete;

    // Character classes of the compiled dictionary's standard category order that the rules read.
    static constexpr int64_t symbolClass = 3;
    static constexpr int64_t hiraganaClass = 6;
    static constexpr int64_t katakanaClass = 7;

    // The most text the tokenizer is given, with numbers read out and compatibility forms spelled out: its
    // time and memory grow with the text, and a digit or a ligature may grow tenfold on the way there.
    static constexpr size_t maxTextBytes = size_t{1} << 20;

    struct Word {
        std::string surface;
        std::string hira;
        int64_t charType = 0;
        bool operator==(const Word&) const = default;
    };

    struct Token {
        std::string surface;
        bool space = false;
        bool operator==(const Token&) const = default;
    };

    static std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                 const std::unordered_set<std::string>& words);
    // Half-width katakana folded to full width, and a full-width tilde before a digit to the wave dash.
    static std::string foldingHalfWidthForms(std::string_view text);

    static std::string normalize(std::string_view text);
    static std::string katakanaToHiragana(std::string_view text);
    static bool isDecimalDigit(std::string_view character);
    static std::vector<Token> romajiTokens(const std::vector<Word>& words,
                                           const std::unordered_set<std::string>& dictionaryWords);
    static std::string romajiWord(const Word& word);
    static std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                                     std::optional<std::string_view> next);
    static std::optional<std::string> addDakuten(std::string_view character);
    static std::string removingSpacesAroundGlottalStop(std::string_view text);
};

}  // namespace vocalith
