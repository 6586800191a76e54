#pragma once

#include <cstddef>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// A custom vocabulary file that holds more than one vocabulary may: its cost (the BK-tree, the
// rescorer's passes) grows with the terms and their lengths.
class CustomVocabularyError : public Error {
public:
    enum class Kind { tooManyTerms, termTooLong };

    static CustomVocabularyError tooManyTerms(std::size_t count, std::size_t limit) {
        return {Kind::tooManyTerms, "The custom vocabulary holds " + std::to_string(count) +
                                        " terms, more than the " + std::to_string(limit) + " one vocabulary may hold"};
    }
    static CustomVocabularyError termTooLong(const std::string& start, std::size_t characters, std::size_t limit) {
        return {Kind::termTooLong, "The custom vocabulary term \"" + start + "…\" is " +
                                       std::to_string(characters) + " characters long, more than the " +
                                       std::to_string(limit) + " a term may have"};
    }

    Kind kind() const noexcept { return kind_; }

private:
    CustomVocabularyError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

    Kind kind_;
};

}  // namespace vocalith
