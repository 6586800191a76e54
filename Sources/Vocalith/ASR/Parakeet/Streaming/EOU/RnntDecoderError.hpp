#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the end-of-utterance transducer decoder.
class RnntDecoderError : public Error {
  public:
    enum class Kind { missingOutput };

    static RnntDecoderError missingOutput(const std::string& name) {
        return RnntDecoderError(Kind::missingOutput, "RNNT decoder missing expected output: " + name, name);
    }

    Kind kind() const noexcept { return kind_; }
    // The feature that was missing or unusable.
    const std::string& featureName() const noexcept { return name_; }

  private:
    RnntDecoderError(Kind kind, std::string description, std::string name)
        : Error(std::move(description)), kind_(kind), name_(std::move(name)) {}

    Kind kind_;
    std::string name_;
};

}  // namespace vocalith
