/*
 * Represents a synthesis failure as one of four kinds plus a payload string, and builds the
 * Error's text from both.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The error of the synthesis layer.
class TTSError : public Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    // The factories are the only way to build one, since the constructor is private; each keeps
    // its argument unchanged as the payload.
    static TTSError downloadFailed(std::string text) { return {Kind::downloadFailed, std::move(text)}; }
    static TTSError corruptedModel(std::string model) { return {Kind::corruptedModel, std::move(model)}; }
    static TTSError modelNotFound(std::string model) { return {Kind::modelNotFound, std::move(model)}; }
    static TTSError processingFailed(std::string text) { return {Kind::processingFailed, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    const std::string& errorDescription() const { return description(); }

private:
    TTSError(Kind kind, std::string payload) : Error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}
    // The kind picks the wording around the payload: modelNotFound("voice") reads "Model voice not
    // found", and processingFailed("x") reads "Processing failed: x".
    static std::string describe(Kind kind, const std::string& payload) {
        switch (kind) {
            case Kind::downloadFailed: return "Download failed: " + payload;
            case Kind::corruptedModel: return "Model " + payload + " is corrupted";
            case Kind::modelNotFound: return "Model " + payload + " not found";
            case Kind::processingFailed: return "Processing failed: " + payload;
        }
        // This is reached only for a Kind value outside the four named ones, and the payload alone
        // then becomes the text.
        return payload;
    }

    Kind kind_;
    std::string payload_;
};

}  // namespace vocalith
