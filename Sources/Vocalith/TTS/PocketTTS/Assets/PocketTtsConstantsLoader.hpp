#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace vocalith {

// Reads a language pack's constants and its published voices. Stateless; every call reads anew.
class PocketTtsConstantsLoader {
public:
    PocketTtsConstantsLoader() = delete;

    // The payload strings are the messages; `description()` is the message too.
    class LoadError : public Error {
    public:
        enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        static LoadError fileNotFound(std::string name) { return {Kind::fileNotFound, std::move(name), 0, 0}; }
        static LoadError invalidSize(std::string message, int64_t expected, int64_t actual) {
            return {Kind::invalidSize, std::move(message), expected, actual};
        }
        static LoadError malformed(std::string message) { return {Kind::malformed, std::move(message), 0, 0}; }
        static LoadError tokenizerLoadFailed(std::string message) { return {Kind::tokenizerLoadFailed, std::move(message), 0, 0}; }

        Kind kind() const { return kind_; }
        const std::string& message() const { return description(); }
        int64_t expected() const { return expected_; }
        int64_t actual() const { return actual_; }

    private:
        LoadError(Kind kind, std::string message, int64_t expected, int64_t actual)
            : Error(std::move(message)), kind_(kind), expected_(expected), actual_(actual) {}
        Kind kind_;
        int64_t expected_;
        int64_t actual_;
    };

    // One tensor of a voice file: absolute byte position and size in the file.
    struct SafetensorsTensor {
        std::string dtype;
        std::vector<int64_t> shape;
        int64_t byteOffset = 0;
        int64_t byteCount = 0;
    };

    // Throws LoadError, or a std::filesystem::filesystem_error when an existing file cannot be read.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageFolder);
    static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& languageFolder);

    // The voice files' header reading, under the lenient rules; `fileLabel` + ".safetensors" names the file.
    static std::map<std::string, SafetensorsTensor> parseSafetensors(std::span<const uint8_t> data, const std::string& fileLabel);
    // Letters, numbers and "_" of the name, in order.
    static std::string cleanVoiceName(const std::string& voice);
};

}  // namespace vocalith
