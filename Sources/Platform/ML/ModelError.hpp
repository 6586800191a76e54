#pragma once

#include <stdexcept>
#include <string>

namespace platform::ml {

// Every failure of the model runtime: loading, compiling, writing bundles and predictions.
class ModelError : public std::runtime_error {
  public:
    enum class Kind {
        backendUnavailable,  // the TorchScript backend library could not be opened
        invalidBundle,       // a bundle or package is missing, malformed or disagrees with its program
        invalidInput,        // a prediction's inputs do not match the description
        invalidOutput,       // a model's outputs do not match the description or the output backings
        predictionFailed,    // the model itself failed
        io,                  // reading, writing or copying files failed
        outOfMemory,         // memory ran out while loading or running a program
    };

    ModelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

}  // namespace platform::ml
