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
    // The underlying error's text of corruptedModel and inferenceFailed (empty for the others).
    const std::string& underlying() const { return underlying_; }
    // The two counts of degenerateDuration (0 for the others).
    int featuresLength() const { return featuresLength_; }
    int tokensCount() const { return tokensCount_; }
    const std::string& errorDescription() const { return description(); }

  private:
    LuxTtsError(Kind kind, std::string detail, std::string text, std::string underlying = {})
        : Error(std::move(text)),
          kind_(kind),
          detail_(std::move(detail)),
          underlying_(std::move(underlying)) {}
    Kind kind_;
    std::string detail_;
    std::string underlying_;
    int featuresLength_ = 0;
    int tokensCount_ = 0;
};

}  // namespace vocalith
