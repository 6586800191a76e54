/*
 * Defines the diarizers' error. Each case has a factory that pairs a Kind with a fixed readable
 * text. Only processingFailed also keeps the caller's detail on its own, so callers can branch on
 * kind() and still read the bare message. The constructor is private, so new values come only from
 * these factories.
 */
#pragma once

#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The diarizers' error; it lives here because the array helpers of Shared raise two of its cases.
class DiarizerError : public Error {
  public:
    enum class Kind {
        notInitialized,
        processingFailed,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError notInitialized() {
        return {Kind::notInitialized, "Diarization system not initialized. Call initialize() first."};
    }
    static DiarizerError processingFailed(const std::string& message) {
        // The full text carries the "Processing failed: " prefix, while message() returns the
        // detail without it.
        return {Kind::processingFailed, "Processing failed: " + message, message};
    }
    static DiarizerError modelDownloadFailed() {
        return {Kind::modelDownloadFailed, "Failed to download required models."};
    }
    static DiarizerError modelCompilationFailed() {
        return {Kind::modelCompilationFailed, "Failed to compile models."};
    }
    static DiarizerError embeddingExtractionFailed() {
        return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
    }
    static DiarizerError invalidAudioData() {
        return {Kind::invalidAudioData, "Invalid audio data provided."};
    }
    static DiarizerError memoryAllocationFailed() {
        return {Kind::memoryAllocationFailed, "Failed to allocate aligned model-input memory."};
    }
    static DiarizerError invalidArrayBounds() {
        return {Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."};
    }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    // message defaults to empty, so message() is empty for every case except processingFailed.
    DiarizerError(Kind kind, std::string text, std::string message = {})
        : Error(std::move(text)), kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace vocalith
