/*
 * Turns an audio file into a timed transcript. `run` gets text and token timings from the
 * recogniser, `words` joins the sub-word tokens into words, `segments` groups the words into short
 * spans, and `result` rounds everything into a TranscribeResult. `transcribe` chains these for the
 * command after its argument checks. The rounding helpers map times that are not finite, or are
 * huge, to 0, so no undefined value reaches an integer field.
 */
#include "QuilletEngine/Transcriber.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "Platform/Audio/AudioFileReader.hpp"
#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/Shared/DomainError.hpp"

namespace quillet {

namespace {

// The word-start marker the recogniser's tokens carry. It is several bytes in UTF-8, so it is
// matched as a substring and never as a single char.
const std::string wordStart = "\u2581";

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only ASCII letters change; the bytes of other UTF-8 characters pass through, so the length stays
// the same.
std::string toLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Strips any of the `blanks` characters from both ends; an empty or all-blank text gives "".
std::string trimmed(const std::string& text, const char* blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A NaN or infinite mean gives no confidence, so TranscriptSegment::writeJson leaves the field
// out.
std::optional<double> roundedConfidence(float mean) {
    if (!std::isfinite(mean)) return std::nullopt;
    return roundedTo(static_cast<double>(mean), 3);
}

}  // namespace

// Example: 1.2345 s is 1234.5 ms, and llround gives 1235.
std::int64_t roundedMs(double seconds) {
    const double ms = seconds * 1000.0;
    // Beyond ±2^62 ms (146 million years) the value means nothing; keep it defined.
    if (!std::isfinite(ms) || std::fabs(ms) > 4.6e18) return 0;
    return static_cast<std::int64_t>(std::llround(ms));
}

// Example: roundedTo(0.98765, 3) scales to 987.65, rounds to 988 and returns 0.988.
double roundedTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double scaled = value * scale;
    if (!std::isfinite(scaled)) return 0;
    return std::round(scaled) / scale;
}

// The fields are written in a fixed order: the header fields first, then each segment through its
// own writeJson, then the full text last.
void TranscribeResult::writeJson(JsonWriter& json) const {
    json.beginObject().field("modelId", modelId).field("durationMs", durationMs).field("processingMs", processingMs);
    json.field("rtf", rtf).field("language", language).key("segments").beginArray();
    for (const auto& segment : segments) segment.writeJson(json);
    json.endArray().field("text", text).endObject();
}

// The hint is lowered and cut at its first non-empty dash-separated piece, so "EN-us" is tried as
// "en". A text made only of dashes falls back to the whole text unchanged, which matches no
// language and throws.
std::optional<vocalith::Language> Transcriber::languageHint(const std::optional<std::string>& text) {
    if (!text || text->empty() || *text == "auto") return std::nullopt;
    const std::string lowered = toLower(*text);
    std::string code;
    // The bound is `<=` so the piece after a final dash is still looked at. Example: "-fr" gives
    // an empty piece first, then start becomes 1 and the piece is "fr".
    for (std::size_t start = 0; start <= lowered.size();) {
        const auto dash = lowered.find('-', start);
        const auto piece = lowered.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!piece.empty()) {
            code = piece;
            break;
        }
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    if (code.empty()) code = *text;
    for (const auto& language : vocalith::Language::allCases()) {
        if (language.rawValue() == code) return language;
    }
    // The error lists "auto" and then every language the recogniser accepts.
    std::string supported = "auto";
    for (const auto& language : vocalith::Language::allCases()) supported += ", " + language.rawValue();
    throw EngineError::unsupportedLanguage("Parakeet v3 does not support '" + *text + "'. Supported: " + supported);
}

// The file's own length, frames divided by sample rate, is read in a scope of its own, so the
// reader is closed again before the recogniser opens the file. That length is a floor for the
// duration, and it is the whole duration when the audio is rejected.
Transcriber::Raw Transcriber::run(const std::filesystem::path& url, std::optional<vocalith::Language> language) {
    const auto start = std::chrono::steady_clock::now();
    double fileSeconds = 0;
    {
        const platform::audio::AudioFileReader file(url);
        const double rate = file.processingFormat().sampleRate;
        // A sample rate of zero gives 0 s instead of a division by zero.
        fileSeconds = rate > 0 ? static_cast<double>(file.length()) / rate : 0.0;
    }
    vocalith::TdtDecoderState state(2);
    Raw raw;
    try {
        const vocalith::ASRResult result = manager_.transcribeFile(url, state, language);
        raw.words = words(result);
        raw.text = trimmed(result.text, " \t\n\r\v\f");
        // The larger of the two durations is kept, so a short recogniser duration cannot shrink
        // the reported length or inflate the rtf.
        raw.duration = std::max(result.duration, fileSeconds);
        raw.confidence = result.confidence;
    } catch (const vocalith::ASRError& error) {
        // Audio the recogniser rejects as invalid data becomes an empty run: no words, no text,
        // and the file's duration. Every other recogniser error fails the job.
        if (error.kind() != vocalith::ASRError::Kind::invalidAudioData) {
            throw EngineError::processingFailed("Transcription failed: " + error.description());
        }
        raw.duration = fileSeconds;
    } catch (const EngineError&) {
        throw;
    } catch (...) {
        throw EngineError::processingFailed("Transcription failed: " +
                                            vocalith::describeError(std::current_exception()));
    }
    // The processing time includes reading the file's length as well as recognition.
    raw.processingTime = secondsSince(start);
    return raw;
}

// Tokens collect in `buffer` until one starting with a space or the marker opens a new word. A
// word's start is its first token's start, its end is its last token's end, and its confidence is
// the mean of its tokens' confidences. Example: "▁hel" (0.0–0.2), "lo" (0.2–0.4), "▁world" gives
// "hello" from 0.0 to 0.4, then "world". Blank, pad and empty tokens are skipped without ending a
// word. With no timings the result is empty.
std::vector<Word> Transcriber::words(const vocalith::ASRResult& result) {
    std::vector<Word> words;
    if (!result.tokenTimings) return words;
    std::string buffer;
    std::vector<float> confidences;
    double start = 0, end = 0;
    // Markers become spaces and the ends are trimmed; a word that is only markers is dropped.
    const auto flush = [&] {
        std::string text;
        for (std::size_t i = 0; i < buffer.size();) {
            if (buffer.compare(i, wordStart.size(), wordStart) == 0) {
                text += ' ';
                i += wordStart.size();
            } else {
                text += buffer[i++];
            }
        }
        text = trimmed(text, " \t");
        if (text.empty()) return;
        float sum = 0;
        for (const float c : confidences) sum += c;
        const float mean = confidences.empty() ? 0.0f : sum / static_cast<float>(confidences.size());
        words.push_back({std::move(text), start, end, mean});
    };
    for (const auto& timing : *result.tokenTimings) {
        const std::string& token = timing.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        if (token.starts_with(' ') || token.starts_with(wordStart)) {
            flush();
            buffer.clear();
            confidences.clear();
        }
        // The buffer is empty only for a word's first token, which therefore sets the start.
        if (buffer.empty()) start = timing.startTime;
        buffer += token;
        confidences.push_back(timing.confidence);
        end = timing.endTime;
    }
    // The last word has no following marker to close it.
    flush();
    return words;
}

// A word opens a new group when the gap since the previous word reaches `pause`, when the group
// already spans `maxLength`, or when the previous word ends in . ? or ! and the group spans at
// least `minSentence`. With 0.8/15/1.5: "Hi." ending at 0.5 s, then a word at 0.6 s, stays in the
// same group because the span 0.5 is below 1.5. The span is measured before the new word is added,
// so a group can pass `maxLength` by one word.
std::vector<std::vector<Word>> Transcriber::segments(const std::vector<Word>& words, double pause, double maxLength,
                                                     double minSentence) {
    std::vector<std::vector<Word>> groups;
    std::vector<Word> current;
    for (const Word& word : words) {
        if (!current.empty()) {
            const Word& first = current.front();
            const Word& last = current.back();
            const double gap = word.start - last.end;
            const double span = last.end - first.start;
            const bool sentenceEnd = !last.text.empty() &&
                                     (last.text.back() == '.' || last.text.back() == '?' || last.text.back() == '!');
            if (gap >= pause || span >= maxLength || (sentenceEnd && span >= minSentence)) {
                groups.push_back(std::move(current));
                current.clear();
            }
        }
        current.push_back(word);
    }
    if (!current.empty()) groups.push_back(std::move(current));
    return groups;
}

// Times come from the first word's start and the last word's end. The words are joined by single
// spaces, and the confidence is their mean rounded to 3 places. An empty group gives an all-zero
// segment.
TranscriptSegment Transcriber::segment(const std::vector<Word>& group) {
    TranscriptSegment segment;
    if (group.empty()) return segment;
    segment.startMs = roundedMs(group.front().start);
    segment.endMs = roundedMs(group.back().end);
    float sum = 0;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) segment.text += ' ';
        segment.text += group[i].text;
        sum += group[i].confidence;
    }
    segment.confidence = roundedConfidence(sum / static_cast<float>(group.size()));
    return segment;
}

// With text but no timed words, one segment runs from 0 to the whole duration and carries the
// recogniser's overall confidence, not rounded. Example of the rtf: 3 s of processing for 60 s of
// audio gives 0.05. A duration of zero gives an rtf of 0.
TranscribeResult Transcriber::result(const Raw& raw, std::optional<vocalith::Language> language) {
    TranscribeResult result;
    for (const auto& group : segments(raw.words, pause, maxLength, minSentence)) result.segments.push_back(segment(group));
    if (result.segments.empty() && !raw.text.empty()) {
        TranscriptSegment whole;
        whole.endMs = roundedMs(raw.duration);
        whole.text = raw.text;
        if (std::isfinite(raw.confidence)) whole.confidence = static_cast<double>(raw.confidence);
        result.segments.push_back(std::move(whole));
    }
    result.durationMs = roundedMs(raw.duration);
    result.processingMs = roundedMs(raw.processingTime);
    result.rtf = raw.duration > 0 ? roundedTo(raw.processingTime / raw.duration, 4) : 0.0;
    if (language) result.language = language->rawValue();
    result.text = raw.text;
    return result;
}

// The input, the language and the output are all checked before any model is loaded or downloaded.
TranscribeResult transcribe(const Args& args, bool allowDownload) {
    const auto input = Audio::checkReadable(args.required("--input"));
    const auto language = Transcriber::languageHint(args.option("--language"));
    refuseWritingOverInputs(args, "--output", {input});
    const auto manager = ModelStore::loadAsr(allowDownload);
    Transcriber transcriber(*manager);
    return Transcriber::result(transcriber.run(input, language), language);
}

}  // namespace quillet
