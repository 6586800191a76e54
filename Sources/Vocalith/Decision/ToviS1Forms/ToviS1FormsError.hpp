/*
 * Carries each failure of the ToviS1Forms scorer as a kind and a readable description held by the
 * Error base. It also keeps the count, index or raw message the case was made with, so callers can
 * match on the kind or compare whole errors.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the form option scorer.
class ToviS1FormsError : public Error {
public:
    enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    // The description states the accepted range of 2 to 32, while the count itself is kept in
    // number.
    static ToviS1FormsError invalidOptionCount(int64_t count) {
        return {Kind::invalidOptionCount, "TOVI-S1-FORMS requires 2\u201332 options; received " + std::to_string(count) + ".",
                count, {}};
    }
    static ToviS1FormsError emptyOption(int64_t index) {
        return {Kind::emptyOption, "TOVI-S1-FORMS option " + std::to_string(index) + " is empty.", index, {}};
    }
    static ToviS1FormsError invalidModel(const std::string& message) {
        return {Kind::invalidModel, "Invalid TOVI-S1-FORMS model: " + message, 0, message};
    }
    static ToviS1FormsError invalidOutput(const std::string& message) {
        return {Kind::invalidOutput, "Invalid TOVI-S1-FORMS output: " + message, 0, message};
    }
    static ToviS1FormsError emptyContext() { return {Kind::emptyContext, "TOVI-S1-FORMS requires a nonempty context.", 0, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The option count or index of the cases that carry one.
    int64_t number() const noexcept { return number_; }
    const std::string& message() const noexcept { return message_; }
    // Equality compares kind, number and raw message; each factory derives the description from
    // these, so it is not compared.
    bool operator==(const ToviS1FormsError& other) const {
        return kind_ == other.kind_ && number_ == other.number_ && message_ == other.message_;
    }

private:
    // The constructor is private, so only the factories build errors. Cases without a count or
    // index carry 0, and those without a raw message carry an empty one.
    ToviS1FormsError(Kind kind, std::string description, int64_t number, std::string message)
        : Error(std::move(description)), kind_(kind), number_(number), message_(std::move(message)) {}

    Kind kind_;
    int64_t number_;
    std::string message_;
};

}  // namespace vocalith
