#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

namespace vocalith {

// Splits Japanese text into words: a lattice of every dictionary word and unknown-word candidate
// starting at each character, and the path of least word plus connection cost through it. Holds only
// the immutable dictionary, so any number of threads may tokenize at once.
class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;
        std::string pron;
        std::string kana;
        int64_t charType = 0;
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    // A run of like characters longer than this is not made one unknown word.
    static constexpr int64_t maxGroupCharacters = 25;

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

    // Never throws; empty text, or text with no complete path, gives no words.
    std::vector<Word> tokenize(std::string_view text) const;

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
    // The unknown-word entries of each character category, and last those of "DEFAULT" for a category
    // beyond the names: looked up once, not per text.
    std::vector<std::vector<JapaneseMecabDictionary::Entry>> unknownEntries_;
};

}  // namespace vocalith
