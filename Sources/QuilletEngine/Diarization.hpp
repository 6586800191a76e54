#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace quillet {

class SampleFile;
struct Args;

struct SpeakerTurn {
    std::string speakerId;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("speakerId", speakerId).field("startMs", startMs).field("endMs", endMs).endObject();
    }
};

struct DiarizeResult {
    std::string modelId = "pyannote-segmentation+wespeaker-v2";
    std::int64_t durationMs = 0;
    std::int64_t processingMs = 0;
    std::vector<SpeakerTurn> segments;

    void writeJson(JsonWriter& json) const;
};

// The loaded models of one command's diarization: the offline diarizer's, and the speaker-turn model
// when its files are on disk. Never changed once built, so passes may share it.
struct Diarization {
    struct Turn {
        std::string speaker;
        double start = 0;
        double end = 0;
    };

    struct Pass {
        std::vector<Turn> turns;
        // Keyed by label; labels ("S1", "S2", ...) are ordered by first turn in `speakers()`, not here.
        std::map<std::string, double> speechSeconds;
        std::map<std::string, std::vector<float>> embeddings;
        double processingSeconds = 0;

        // The labels in order of each one's first turn: the order ties between speakers are settled in.
        std::vector<std::string> speakers() const;
    };

    vocalith::OfflineDiarizerModels models;
    std::optional<vocalith::Nemotron3Models> turnModel;

    // One offline pass; throws EngineError "processing_failed" (no speech is an empty pass).
    Pass run(std::shared_ptr<const vocalith::AudioSampleSource> source, std::optional<std::int64_t> maxSpeakers) const;
    // The offline pass, with its turns refined by the speaker-turn model when that is loaded and no cap
    // is given. A failing refinement is reported on standard error and leaves the offline pass.
    Pass call(const std::shared_ptr<SampleFile>& file, std::optional<std::int64_t> maxSpeakers) const;

    static std::vector<Turn> joinAdjacent(const std::vector<Turn>& turns, double gap);
    static DiarizeResult result(const Pass& pass, double durationSeconds);

private:
    Pass refine(const SampleFile& file, const Pass& pipeline) const;
};

// The diarize command: arguments checked in order, then one refined pass over the decoded input.
DiarizeResult diarize(const Args& args, bool allowDownload);

}  // namespace quillet
