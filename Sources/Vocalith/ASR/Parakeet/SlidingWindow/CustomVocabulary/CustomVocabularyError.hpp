/*
 * Builds the exceptions the vocabulary loaders throw when a file goes beyond a limit. Each static
 * factory pairs a Kind with a readable message that holds the count or length and the limit. The
 * private constructor means every instance goes through those factories, and callers can branch on
 * kind() instead of parsing the text.
 */
#pragma once

#include <cstddef>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// A custom vocabulary file that holds more than one vocabulary may: its cost (the BK-tree, the
// rescorer's passes) grows with the terms and their lengths.
class CustomVocabularyError : public Error {
  public:
    // tooManyAliases serves both the per-term and the whole-vocabulary alias limit, so kind alone
    // does not tell those two apart.
    enum class Kind { tooManyTerms, termTooLong, tooManyAliases, aliasTooLong };

    static CustomVocabularyError tooManyTerms(std::size_t count, std::size_t limit) {
        return {Kind::tooManyTerms, "The custom vocabulary holds " + std::to_string(count) +
                                        " terms, more than the " + std::to_string(limit) +
                                        " one vocabulary may hold"};
    }
    // The message appends an ellipsis after `start`, so it reads as the opening of a longer term.
    static CustomVocabularyError termTooLong(const std::string& start, std::size_t characters,
                                             std::size_t limit) {
        return {Kind::termTooLong, "The custom vocabulary term \"" + start + "…\" is " +
                                       std::to_string(characters) + " characters long, more than the " +
                                       std::to_string(limit) + " a term may have"};
    }

    static CustomVocabularyError tooManyAliases(const std::string& term, std::size_t count,
                                                std::size_t limit) {
        return {Kind::tooManyAliases, "The custom vocabulary term \"" + term + "\" has " +
                                          std::to_string(count) + " aliases, more than the " +
                                          std::to_string(limit) + " a term may have"};
    }
    // Only the limit appears in this message; no count is reported.
    static CustomVocabularyError tooManyAliasesInAll(std::size_t limit) {
        return {Kind::tooManyAliases, "The custom vocabulary holds more than the " + std::to_string(limit) +
                                          " aliases one vocabulary may hold"};
    }
    static CustomVocabularyError aliasTooLong(const std::string& start, std::size_t characters,
                                              std::size_t limit) {
        return {Kind::aliasTooLong, "The custom vocabulary alias \"" + start + "…\" is " +
                                        std::to_string(characters) + " characters long, more than the " +
                                        std::to_string(limit) + " an alias may have"};
    }

    Kind kind() const noexcept { return kind_; }

  private:
    // Private, so outside the class the static factories are the only way to make one.
    CustomVocabularyError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

    // Set once at construction and never changed afterwards.
    Kind kind_;
};

}  // namespace vocalith
