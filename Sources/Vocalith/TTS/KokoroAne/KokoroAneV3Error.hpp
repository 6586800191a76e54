#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The error of the v3 pipeline and its harmonic source; the payload is the whole message.
class KokoroAneV3Error : public Error {
public:
    enum class Kind { invalidInput, missingOutput, missingModel };

    static KokoroAneV3Error invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
    // The name of the output feature a model did not return.
    static KokoroAneV3Error missingOutput(std::string feature) { return {Kind::missingOutput, std::move(feature)}; }
    // A model's base name or key, or "Static buckets".
    static KokoroAneV3Error missingModel(std::string name) { return {Kind::missingModel, std::move(name)}; }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return description(); }

private:
    KokoroAneV3Error(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
