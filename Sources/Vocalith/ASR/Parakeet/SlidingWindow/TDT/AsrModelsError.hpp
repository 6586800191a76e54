/*
 * Error type for failures to find, download, load or compile the ASR models. Instances are made
 * only through the four static factories. Each factory stores a Kind, a full description for the
 * Error base, and the bare name or message that text() returns. modelNotFound puts the location
 * into the description but not into text.
 */
#pragma once

#include <filesystem>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class AsrModelsError : public Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location) {
        return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string(), name};
    }
    static AsrModelsError downloadFailed(const std::string& message) {
        return {Kind::downloadFailed, "Failed to download ASR models: " + message, message};
    }
    static AsrModelsError loadingFailed(const std::string& message) {
        return {Kind::loadingFailed, "Failed to load ASR models: " + message, message};
    }
    static AsrModelsError modelCompilationFailed(const std::string& message) {
        return {Kind::modelCompilationFailed,
                "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.", message};
    }

    Kind kind() const noexcept { return kind_; }
    // The file name (modelNotFound) or the message of the other cases.
    const std::string& text() const noexcept { return text_; }

private:
    // Private, so every instance carries a kind, description and text that belong together.
    AsrModelsError(Kind kind, std::string description, std::string text)
        : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

}  // namespace vocalith
