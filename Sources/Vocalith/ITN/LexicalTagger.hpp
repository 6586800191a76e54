#pragma once

// The lexical class of a word inside a text: what the text normaliser asks before it lets an
// ambiguous word ("period", "dash", ...) become a symbol.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace vocalith {

enum class LexicalClass { noun, verb, adjective, adverb, pronoun, determiner, preposition, conjunction, number, other };

class LexicalTagger {
public:
    virtual ~LexicalTagger() = default;
    // The class of the word that starts at byte `offset` of `text`, or nothing when the tagger cannot tell.
    virtual std::optional<LexicalClass> lexicalClassAt(std::string_view text, std::size_t offset) const = 0;
};

// A rule-based tagger over a word list: closed word classes written here, open ones from the lexicon
// (EnglishLexicon), and the neighbours to choose between a word's classes. The names of marks and
// symbols ("period", "dot", "slash", ...) are words like any other, except where a dictation puts them
// between the parts of a number, an address or a path ("five dot two", "example dot com",
// "usr slash local slash bin"): there they have the class `other`.
class RuleBasedLexicalTagger : public LexicalTagger {
public:
    std::optional<LexicalClass> lexicalClassAt(std::string_view text, std::size_t offset) const override;
};

std::shared_ptr<const LexicalTagger> defaultLexicalTagger();

}  // namespace vocalith
