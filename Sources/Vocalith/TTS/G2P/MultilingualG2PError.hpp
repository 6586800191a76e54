/*
 * Error values for the multilingual grapheme-to-phoneme model: each factory pairs a Kind with a
 * fixed message, so callers can branch on kind() while logs show the text.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class MultilingualG2PError : public Error {
  public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

    static MultilingualG2PError modelLoadFailed(const std::string& text) {
        return {Kind::modelLoadFailed, "Failed to load multilingual G2P model: " + text};
    }
    static MultilingualG2PError encoderPredictionFailed() {
        return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed."};
    }
    static MultilingualG2PError decoderPredictionFailed() {
        return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed."};
    }

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return description(); }

  private:
    // The constructor is private, so the three factories are the only way to build one; the
    // message goes to the Error base, whose description() returns it.
    MultilingualG2PError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
