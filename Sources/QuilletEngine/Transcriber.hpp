#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"

namespace vocalith {
class AsrManager;
}  // namespace vocalith

namespace quillet {

// Milliseconds from seconds, halves away from zero; a time that is not finite counts as 0 so that it
// can never reach an integer field as undefined behaviour.
std::int64_t roundedMs(double seconds);
// `value` rounded to `decimals` places, halves away from zero; not finite gives 0.
double roundedTo(double value, int decimals);

// One recognised word; times in seconds from the start of the audio.
struct Word {
    std::string text;
    double start = 0;
    double end = 0;
    float confidence = 0;
};

struct TranscriptSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;
    std::optional<double> confidence;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("startMs", startMs).field("endMs", endMs).field("text", text);
        if (confidence) json.field("confidence", *confidence);
        json.endObject();
    }
};

struct Args;

struct TranscribeResult {
    std::string modelId = "parakeet-tdt-0.6b-v3";
    std::int64_t durationMs = 0;
    std::int64_t processingMs = 0;
    double rtf = 0;
    std::string language = "auto";
    std::vector<TranscriptSegment> segments;
    std::string text;

    void writeJson(JsonWriter& json) const;
};

// The recogniser run on a file, and the grouping of its word pieces into words and segments.
class Transcriber {
public:
    struct Raw {
        std::vector<Word> words;
        std::string text;
        double duration = 0;
        double processingTime = 0;
        float confidence = 0;
    };

    static constexpr double pause = 0.8;
    static constexpr double maxLength = 15;
    static constexpr double minSentence = 1.5;

    explicit Transcriber(vocalith::AsrManager& manager) : manager_(manager) {}

    // None for no text, "auto" or an empty text; throws EngineError "unsupported_language".
    static std::optional<vocalith::Language> languageHint(const std::optional<std::string>& text);

    // Throws EngineError "processing_failed" for a recogniser failure; audio too short is an empty run.
    Raw run(const std::filesystem::path& url, std::optional<vocalith::Language> language);

    static std::vector<Word> words(const vocalith::ASRResult& result);
    static std::vector<std::vector<Word>> segments(const std::vector<Word>& words, double pause, double maxLength,
                                                   double minSentence);
    static TranscriptSegment segment(const std::vector<Word>& group);
    static TranscribeResult result(const Raw& raw, std::optional<vocalith::Language> language);

private:
    vocalith::AsrManager& manager_;
};

// The transcribe command: arguments checked in order, then the recogniser run on the file.
TranscribeResult transcribe(const Args& args, bool allowDownload);

}  // namespace quillet
