#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "QuilletEngine/Transcriber.hpp"

namespace quillet {

struct Args;

struct MeetingSegment {
    std::string source;
    std::string speaker;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;
    std::optional<double> confidence;

    void writeJson(JsonWriter& json) const;
};

struct MeetingVoice {
    std::string speaker;
    std::vector<float> embedding;
    std::int64_t speechMs = 0;

    void writeJson(JsonWriter& json) const;
};

struct MeetingResult {
    std::string modelId = "parakeet-tdt-0.6b-v3";
    std::int64_t durationMs = 0;
    std::int64_t processingMs = 0;
    double rtf = 0;
    std::vector<MeetingSegment> segments;
    std::optional<double> echoLagMs;
    double echoReductionDb = 0;
    std::optional<std::string> cleanMicPath;
    std::string voiceModelId = "pyannote-segmentation+wespeaker-v2";
    std::vector<MeetingVoice> voices;

    void writeJson(JsonWriter& json) const;
};

// Two tracks of one meeting (the microphone and what the call played) into one transcript that says
// where each stretch was heard and who spoke.
MeetingResult meeting(const Args& args, bool allowDownload);

// What follows the models: fills `result`'s segments (echo words dropped, words labelled, both tracks
// merged by time) and voices.
void assembleMeeting(MeetingResult& result, const std::vector<Word>& micWords, const std::vector<Word>& systemWords,
                     const Diarization::Pass& callPass, const Diarization::Pass& roomPass, const Echo::Result& echo);

// The speaker of the turn holding the word's midpoint, else of the nearest turn; none without turns.
std::optional<std::string> speakerFor(const Word& word, const std::vector<Diarization::Turn>& turns);
std::vector<MeetingSegment> labelledSegments(const std::vector<Word>& words, const std::string& source,
                                             const std::function<std::string(const Word&)>& label);
std::vector<MeetingVoice> meetingVoices(const Diarization::Pass& call, const Diarization::Pass& room,
                                        const std::map<std::string, std::string>& roomLabels);

}  // namespace quillet
