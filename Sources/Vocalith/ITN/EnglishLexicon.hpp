#pragma once

// The open word classes of English words (noun, verb, adjective, adverb), read from WordNet when the
// library was built. A word's inflected forms ("ends", "stopped", "longer") find their base form.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vocalith {

namespace lexicon_data {
// Generated at build time (see LexiconBuilder): sorted lines of a word, 'A' + its class bits and '0' +
// the index of its most used class. Words that are only nouns are left out.
extern const bool kFromWordNet;
extern const std::string_view kEntries;
}  // namespace lexicon_data

struct WordClasses {
    enum Bit : uint8_t { noun = 1, verb = 2, adjective = 4, adverb = 8 };
    uint8_t bits = 0;
    // The class the word is most often used in: one of the bits.
    uint8_t main = 0;

    bool has(Bit b) const { return (bits & b) != 0; }
    bool only(Bit b) const { return bits == b; }
};

class EnglishLexicon {
public:
    // The classes of a lower-case ASCII word, its inflections undone; nothing for a word the list does
    // not hold (most of them are nouns: names, rare nouns, made-up words).
    static std::optional<WordClasses> lookup(std::string_view word);
    // False when the library was built without WordNet: the list is then empty.
    static bool fromWordNet() { return lexicon_data::kFromWordNet; }

private:
    static std::optional<WordClasses> exact(std::string_view word);
};

}  // namespace vocalith
