/*
 * Converts ASRResult, TokenTiming, WordTiming and ASRPerformanceMetrics to and from JSON, and also
 * holds the metrics summary and the rescoring copy. Each reader fills a fresh value and assigns it
 * to the target only at the end, so a throw leaves the target unchanged. Required keys pass
 * through `required`, which throws on a missing key or the wrong kind of value. Optional keys use
 * getOptional, which treats a missing key and a null alike.
 */
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/WordTiming.hpp"

namespace vocalith {

namespace {

// Absent optionals leave their key out when written, and read back absent when missing or null.
template <class T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

template <class T>
std::optional<T> getOptional(const nlohmann::json& json, const char* key) {
    // A present, non-null value of the wrong type still throws from get.
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->template get<T>();
}

// Reading a required key also rejects a value of the wrong kind (nlohmann converts numbers silently).
const nlohmann::json& required(const nlohmann::json& json, const char* key, nlohmann::json::value_t kind) {
    // at() throws out_of_range when the key is missing.
    const nlohmann::json& value = json.at(key);
    // number_float accepts any JSON number, so 3 reads as 3.0. number_integer accepts signed and
    // unsigned integers but rejects 3.0. Every other kind must match exactly.
    const bool numberWanted = kind == nlohmann::json::value_t::number_float;
    const bool matches = numberWanted ? value.is_number() : value.type() == kind ||
        (kind == nlohmann::json::value_t::number_integer && value.is_number_integer());
    // Throws nlohmann's type_error 302 with the offending value attached.
    if (!matches) throw nlohmann::json::type_error::create(302, std::string("wrong kind of value for ") + key, &value);
    return value;
}

using Kind = nlohmann::json::value_t;

std::string formatNumber(const char* format, double value) {
    char buffer[64];
    // snprintf truncates its output to fit the 64-byte buffer.
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

// Returns a copy with text and both CTC term lists replaced; passing nullopt clears a list, and
// every other field is kept.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

std::string ASRPerformanceMetrics::summary() const {
    std::string text = "Performance Metrics:";
    text += "\n- Preprocessor: " + formatNumber("%.3f", preprocessorTime) + "s";
    text += "\n- Encoder: " + formatNumber("%.3f", encoderTime) + "s";
    text += "\n- Decoder: " + formatNumber("%.3f", decoderTime) + "s";
    text += "\n- Total: " + formatNumber("%.3f", totalProcessingTime) + "s";
    text += "\n- RTFx: " + formatNumber("%.1f", rtfx) + "x real-time";
    text += "\n- Peak Memory: " + formatNumber("%.1f", peakMemoryMB) + " MB";
    // %% prints a literal percent sign, and N/A is shown when no GPU figure was recorded.
    text += "\n- GPU Utilization: " + (gpuUtilization ? formatNumber("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return text;
}

void to_json(nlohmann::json& json, const TokenTiming& timing) {
    json = {{"token", timing.token},
            {"tokenId", timing.tokenId},
            {"startTime", timing.startTime},
            {"endTime", timing.endTime},
            {"confidence", timing.confidence}};
}

void from_json(const nlohmann::json& json, TokenTiming& timing) {
    TokenTiming read;
    read.token = required(json, "token", Kind::string).get<std::string>();
    // tokenId must be a JSON integer; a float such as 4.0 is rejected.
    read.tokenId = required(json, "tokenId", Kind::number_integer).get<int64_t>();
    read.startTime = required(json, "startTime", Kind::number_float).get<double>();
    read.endTime = required(json, "endTime", Kind::number_float).get<double>();
    read.confidence = required(json, "confidence", Kind::number_float).get<float>();
    timing = std::move(read);
}

void to_json(nlohmann::json& json, const WordTiming& timing) {
    json = {{"word", timing.word}, {"startTime", timing.startTime}, {"endTime", timing.endTime}};
}

void from_json(const nlohmann::json& json, WordTiming& timing) {
    WordTiming read;
    read.word = required(json, "word", Kind::string).get<std::string>();
    read.startTime = required(json, "startTime", Kind::number_float).get<double>();
    read.endTime = required(json, "endTime", Kind::number_float).get<double>();
    timing = std::move(read);
}

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics) {
    json = {{"preprocessorTime", metrics.preprocessorTime},
            {"encoderTime", metrics.encoderTime},
            {"decoderTime", metrics.decoderTime},
            {"totalProcessingTime", metrics.totalProcessingTime},
            {"rtfx", metrics.rtfx},
            {"peakMemoryMB", metrics.peakMemoryMB}};
    // The key is written only when a GPU figure exists.
    putOptional(json, "gpuUtilization", metrics.gpuUtilization);
}

void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics) {
    ASRPerformanceMetrics read;
    read.preprocessorTime = required(json, "preprocessorTime", Kind::number_float).get<double>();
    read.encoderTime = required(json, "encoderTime", Kind::number_float).get<double>();
    read.decoderTime = required(json, "decoderTime", Kind::number_float).get<double>();
    read.totalProcessingTime = required(json, "totalProcessingTime", Kind::number_float).get<double>();
    read.rtfx = required(json, "rtfx", Kind::number_float).get<float>();
    read.peakMemoryMB = required(json, "peakMemoryMB", Kind::number_float).get<float>();
    read.gpuUtilization = getOptional<float>(json, "gpuUtilization");
    metrics = std::move(read);
}

// The four scalar keys are always written, while each optional key is written only when set.
void to_json(nlohmann::json& json, const ASRResult& result) {
    json = {{"text", result.text},
            {"confidence", result.confidence},
            {"duration", result.duration},
            {"processingTime", result.processingTime}};
    putOptional(json, "tokenTimings", result.tokenTimings);
    putOptional(json, "performanceMetrics", result.performanceMetrics);
    putOptional(json, "ctcDetectedTerms", result.ctcDetectedTerms);
    putOptional(json, "ctcAppliedTerms", result.ctcAppliedTerms);
}

void from_json(const nlohmann::json& json, ASRResult& result) {
    ASRResult read;
    read.text = required(json, "text", Kind::string).get<std::string>();
    read.confidence = required(json, "confidence", Kind::number_float).get<float>();
    read.duration = required(json, "duration", Kind::number_float).get<double>();
    read.processingTime = required(json, "processingTime", Kind::number_float).get<double>();
    // Nested values go through their own from_json, so the same required-key checks apply to each
    // element.
    read.tokenTimings = getOptional<std::vector<TokenTiming>>(json, "tokenTimings");
    read.performanceMetrics = getOptional<ASRPerformanceMetrics>(json, "performanceMetrics");
    read.ctcDetectedTerms = getOptional<std::vector<std::string>>(json, "ctcDetectedTerms");
    read.ctcAppliedTerms = getOptional<std::vector<std::string>>(json, "ctcAppliedTerms");
    result = std::move(read);
}

}  // namespace vocalith
