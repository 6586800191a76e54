/*
 * Exception type for recogniser failures, with a Kind tag and a set of static factories, one per
 * kind. Each factory sets the user-facing description held by the Error base and a separate
 * message. Some factories also keep the affected file and the underlying exception_ptr. The
 * constructor is private, so these factories are the only way to build one.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the recognisers.
class ASRError : public Error {
  public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    // The description gets a fixed prefix while message keeps the bare text, so callers can show
    // either one.
    static ASRError processingFailed(const std::string& message) {
        return {Kind::processingFailed, "ASR processing failed: " + message, message};
    }
    static ASRError unsupportedPlatform(const std::string& message) {
        return {Kind::unsupportedPlatform, message, message};
    }
    // The text comes from describeError of the underlying exception. The exception_ptr is kept
    // too, so a handler can rethrow the original.
    static ASRError streamingConversionFailed(std::exception_ptr underlying) {
        const std::string text = describeError(underlying);
        return {Kind::streamingConversionFailed,
                "Streaming audio conversion failed: " + text,
                text,
                {},
                underlying};
    }
    // The description names the file path; file() returns it, and the underlying exception is kept
    // as well.
    static ASRError fileAccessFailed(const std::filesystem::path& file, std::exception_ptr underlying) {
        const std::string text = describeError(underlying);
        return {Kind::fileAccessFailed, "Failed to access audio file at " + file.string() + ": " + text, text,
                file, underlying};
    }
    static ASRError encoderInstantiationFailed(const std::string& message) {
        return {Kind::encoderInstantiationFailed, "Encoder failed to instantiate: " + message, message};
    }
    // This factory and the three after it carry a fixed description and an empty message.
    static ASRError notInitialized() {
        return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first.", {}};
    }
    static ASRError invalidAudioData() {
        return {Kind::invalidAudioData,
                "Invalid audio data provided. Must be at least 300ms of 16kHz audio.",
                {}};
    }
    static ASRError modelLoadFailed() {
        return {Kind::modelLoadFailed, "Failed to load Parakeet models.", {}};
    }
    static ASRError modelCompilationFailed() {
        return {Kind::modelCompilationFailed, "Model compilation failed after recovery attempts.", {}};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& errorDescription() const noexcept { return description(); }
    // The message of the cases that carry one, or the underlying error's description.
    const std::string& message() const noexcept { return message_; }
    const std::filesystem::path& file() const noexcept { return file_; }
    std::exception_ptr underlying() const noexcept { return underlying_; }

  private:
    // file and underlying default to empty for the kinds that have none.
    ASRError(Kind kind, std::string description, std::string message, std::filesystem::path file = {},
             std::exception_ptr underlying = nullptr)
        : Error(std::move(description)),
          kind_(kind),
          message_(std::move(message)),
          file_(std::move(file)),
          underlying_(std::move(underlying)) {}

    Kind kind_;
    std::string message_;
    std::filesystem::path file_;
    std::exception_ptr underlying_;
};

}  // namespace vocalith
