#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The one error of the LuxTts engine, its front end, tokenizer and model store.
class LuxTtsError : public Error {
  public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized
    };

    static LuxTtsError downloadFailed(const std::string& message);
    static LuxTtsError modelFileNotFound(const std::string& name);
    static LuxTtsError corruptedModel(const std::string& name, const std::string& underlying);
    static LuxTtsError tokenizerFailed(const std::string& message);
    static LuxTtsError invalidPromptAudio(const std::string& message);
    static LuxTtsError inputTooLong(const std::string& message);
    static LuxTtsError degenerateDuration(int featuresLength, int tokensCount);
    static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
    static LuxTtsError notInitialized();

    Kind kind() const { return kind_; }
    // The message, name or stage the case carries (empty for those without).
    const std::string& detail() const { return detail_; }
    const std::string& errorDescription() const { return description(); }

  private:
    LuxTtsError(Kind kind, std::string detail, std::string text)
        : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace vocalith
