#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"
#include "QuilletEngine/SpeechTracker.hpp"

namespace quillet {

// The event lines a recording prints while it runs.

struct SimpleEvent {
    std::string event;
    std::optional<std::string> message;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", event);
        if (message) json.field("message", *message);
        json.endObject();
    }
};

struct LevelsEvent {
    float mic = 0;
    float system = 0;
    bool micSpeech = false;
    bool systemSpeech = false;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", "levels").field("mic", mic).field("system", system);
        json.field("micSpeech", micSpeech).field("systemSpeech", systemSpeech).endObject();
    }
};

namespace detail {
inline void writeInterval(JsonWriter& json, const SpeechTracker::Interval& interval) {
    json.beginArray()
        .value(static_cast<long long>(interval[0]))
        .value(static_cast<long long>(interval[1]))
        .endArray();
}
}  // namespace detail

struct MicSpeechEvent {
    SpeechTracker::Interval interval{};

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", "mic-speech").key("interval");
        detail::writeInterval(json, interval);
        json.endObject();
    }
};

// "mic-changed", "mic-silent", "mic-sound".
struct MicEvent {
    std::string event;
    std::string device;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", event).field("device", device).endObject();
    }
};

// "capture-lost" and "capture-restored": the sound server behind a track ("mic" or "system") went away
// or stopped delivering, or came back, at `atMs` since the start. Meanwhile the track holds silence.
struct CaptureEvent {
    std::string event;
    std::string track;
    std::int64_t atMs = 0;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", event).field("track", track);
        json.field("atMs", static_cast<long long>(atMs)).endObject();
    }
};

struct FinishedEvent {
    std::string micPath;
    std::string systemPath;
    std::int64_t durationMs = 0;
    std::vector<SpeechTracker::Interval> micSpeech;
    std::vector<SpeechTracker::Interval> systemSpeech;
    bool systemCaptured = false;
    // Spans [startMs, endMs] in which a track holds silence because nothing was captured for it (its
    // server away or frozen, the engine held up for longer than the server kept audio for it), so that
    // its silence there is no silence of the meeting; each key only when there was such a span. They
    // count on the tracks' clock, as `durationMs` does.
    std::vector<SpeechTracker::Interval> micNotCaptured;
    std::vector<SpeechTracker::Interval> systemNotCaptured;

    void writeJson(JsonWriter& json) const {
        json.beginObject()
            .field("event", "finished")
            .field("micPath", micPath)
            .field("systemPath", systemPath);
        json.field("durationMs", static_cast<long long>(durationMs)).key("micSpeech").beginArray();
        for (const auto& interval : micSpeech) detail::writeInterval(json, interval);
        json.endArray().key("systemSpeech").beginArray();
        for (const auto& interval : systemSpeech) detail::writeInterval(json, interval);
        json.endArray().field("systemCaptured", systemCaptured);
        for (const auto& [key, spans] : {std::pair{"micNotCaptured", &micNotCaptured},
                                         std::pair{"systemNotCaptured", &systemNotCaptured}}) {
            if (spans->empty()) continue;
            json.key(key).beginArray();
            for (const auto& interval : *spans) detail::writeInterval(json, interval);
            json.endArray();
        }
        json.endObject();
    }
};

}  // namespace quillet
