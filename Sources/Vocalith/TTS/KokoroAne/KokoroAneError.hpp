/*
 * Declares the engine's error as a subclass of the shared Error, holding the message in the base
 * class and a Kind beside it. Callers branch on kind() rather than parsing the text, and
 * errorDescription returns the base class's description unchanged.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace vocalith {

// The error of the Kokoro engine and of the text front-ends it drives.
class KokoroAneError : public Error {
public:
    enum class Kind {
        modelNotLoaded, downloadFailed, vocabMissing, vocabParseFailed, voicePackMissing, voiceNotFound,
        invalidVoicePack, phonemeSequenceTooLong, inputProcessingFailed, acousticFramesExceedCap, predictionFailed,
        unexpectedOutputShape, nonFiniteModelOutput, audioConversionFailed
    };

    static KokoroAneError modelNotLoaded(const std::string& name);
    static KokoroAneError downloadFailed(const std::string& text);
    static KokoroAneError vocabMissing(const std::filesystem::path& file);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& file, const std::string& text);
    static KokoroAneError voicePackMissing(const std::filesystem::path& file);
    static KokoroAneError voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                       const std::vector<std::string>& available);
    static KokoroAneError invalidVoicePack(const std::string& text);
    static KokoroAneError phonemeSequenceTooLong(int64_t count);
    static KokoroAneError inputProcessingFailed(const std::string& text);
    static KokoroAneError acousticFramesExceedCap(int64_t have, int64_t cap);
    // The nested error's own description follows "' failed: ".
    static KokoroAneError predictionFailed(const std::string& stage, const std::exception& underlying);
    static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected, const std::string& got);
    static KokoroAneError nonFiniteModelOutput(const std::string& stage, const std::string& output);
    static KokoroAneError audioConversionFailed(const std::string& text);

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return description(); }

private:
    // Because the constructor is private, an error with a Kind and a mismatched message can only
    // come from the factories in the .cpp.
    KokoroAneError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
