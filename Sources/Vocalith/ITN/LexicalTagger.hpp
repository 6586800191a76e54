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

// A small rule-based tagger: a word after a determiner or possessive is a noun ("the period"), a word
// after "to" or a modal verb is a verb ("to dash"); any other word has no class.
class RuleBasedLexicalTagger : public LexicalTagger {
public:
    std::optional<LexicalClass> lexicalClassAt(std::string_view text, std::size_t offset) const override;
};

std::shared_ptr<const LexicalTagger> defaultLexicalTagger();

}  // namespace vocalith
