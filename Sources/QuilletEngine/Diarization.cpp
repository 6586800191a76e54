/*
 * Runs speaker diarization over decoded audio and turns the outcome into labelled millisecond
 * segments. run() does one offline clustering pass. It drops empty or NaN turns, sorts the rest by
 * start, relabels speakers S1, S2, ... in order of first appearance, joins same-speaker turns at
 * most 0.3 s apart, and keeps unit-length voice embeddings under the new labels. call() then lets
 * the speaker-turn model refine that pass: refine() streams the samples through the model in
 * blocks, builds its own turns and copies a pipeline embedding to a refined label only when their
 * turns clearly match. diarize() loads the models on a worker while the input decodes, and
 * result() rounds the chosen pass for output.
 */
#include "QuilletEngine/Diarization.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "QuilletEngine/Transcriber.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"

namespace quillet {

namespace {

using Turn = Diarization::Turn;
using Pass = Diarization::Pass;
using Clock = std::chrono::steady_clock;

// Same-speaker turns separated by at most this many seconds become one turn, in both the offline
// and the refined pass.
constexpr double joinGap = 0.3;
// Samples copied from the file and appended to the turn model per step, so refine() holds only one
// block of samples at a time.
constexpr std::int64_t refineBlock = 160000;
// The number of speaker columns per frame in the model's probabilities; a refinement that uses
// this many distinct speakers or more is discarded.
constexpr std::int64_t refineSpeakers = 8;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Stable, so turns with equal starts keep the model's order and relabelling stays deterministic.
void sortByStart(std::vector<Turn>& turns) {
    std::stable_sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) { return a.start < b.start; });
}

// Labels "S1", "S2", ... in order of first appearance; `ids` maps each original id to its label.
std::vector<Turn> relabel(std::vector<Turn> turns, std::unordered_map<std::string, std::string>& ids) {
    for (Turn& turn : turns) {
        auto found = ids.find(turn.speaker);
        if (found == ids.end()) {
            // The label is taken from the map's size before the insert, so the first new id gets
            // "S1". Ids "b", "a", "b" map to S1, S2, S1, and the caller keeps the map to find
            // embeddings by original id.
            found = ids.emplace(turn.speaker, "S" + std::to_string(ids.size() + 1)).first;
        }
        turn.speaker = found->second;
    }
    return turns;
}

// Sums turn lengths per label, so overlapping turns of one speaker both count.
std::map<std::string, double> speechSecondsOf(const std::vector<Turn>& turns) {
    std::map<std::string, double> seconds;
    for (const Turn& turn : turns) seconds[turn.speaker] += turn.end - turn.start;
    return seconds;
}

// Scales in double precision; a zero, tiny (norm at most 1e-9) or non-finite vector yields
// nothing, and its embedding is dropped.
std::optional<std::vector<float>> unitLength(const std::vector<float>& vector) {
    double sum = 0;
    for (const float v : vector) sum += static_cast<double>(v) * static_cast<double>(v);
    const double norm = std::sqrt(sum);
    if (!std::isfinite(norm) || !(norm > 1e-9)) return std::nullopt;
    std::vector<float> unit(vector.size());
    for (std::size_t i = 0; i < vector.size(); ++i) unit[i] = static_cast<float>(static_cast<double>(vector[i]) / norm);
    return unit;
}

}  // namespace

void DiarizeResult::writeJson(JsonWriter& json) const {
    json.beginObject().field("modelId", modelId).field("durationMs", durationMs).field("processingMs", processingMs);
    json.key("segments").beginArray();
    for (const auto& segment : segments) segment.writeJson(json);
    json.endArray().endObject();
}

// The set keeps a speaker that appears in several of the three sources to one entry, at its first
// place.
std::vector<std::string> Diarization::Pass::speakers() const {
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
    for (const Turn& turn : turns) {
        if (seen.insert(turn.speaker).second) order.push_back(turn.speaker);
    }
    // Speakers known only by their totals or voices come after, in label order.
    for (const auto& [speaker, seconds] : speechSeconds) {
        if (seen.insert(speaker).second) order.push_back(speaker);
    }
    for (const auto& [speaker, embedding] : embeddings) {
        if (seen.insert(speaker).second) order.push_back(speaker);
    }
    return order;
}

Pass Diarization::run(std::shared_ptr<const vocalith::AudioSampleSource> source,
                      std::optional<std::int64_t> maxSpeakers) const {
    const auto start = Clock::now();
    // A missing or empty source gives a default pass with no turns and zero processing time.
    if (!source || source->sampleCount() < 1) return {};

    vocalith::OfflineDiarizerConfig config;
    config.clustering.threshold = 0.7;
    // A cap of zero or less is ignored here and leaves the clustering's own setting.
    if (maxSpeakers && *maxSpeakers > 0) config.clustering.maxSpeakers = *maxSpeakers;

    vocalith::DiarizationResult result;
    // The manager is built inside the try so its failures to load or initialise are mapped as
    // well.
    try {
        vocalith::OfflineDiarizerManager manager(config);
        manager.initialize(models);
        const auto prepared = manager.prepare(std::move(source), 0);
        result = manager.cluster(prepared);
    } catch (const vocalith::OfflineDiarizationError& error) {
        // No detected speech is not an error: an empty pass is returned, still carrying its
        // elapsed time.
        if (error.kind() == vocalith::OfflineDiarizationError::Kind::noSpeechDetected) {
            Pass empty;
            empty.processingSeconds = secondsSince(start);
            return empty;
        }
        throw EngineError::processingFailed("Diarization failed: " + error.description());
    } catch (const EngineError&) {
        throw;
    } catch (...) {
        throw EngineError::processingFailed("Diarization failed: " + vocalith::describeError(std::current_exception()));
    }

    std::vector<Turn> turns;
    for (const auto& segment : result.segments) {
        const Turn turn{segment.speakerId, static_cast<double>(segment.startTimeSeconds),
                        static_cast<double>(segment.endTimeSeconds)};
        if (turn.start < turn.end) turns.push_back(turn);  // false for NaN too
    }
    sortByStart(turns);
    std::unordered_map<std::string, std::string> ids;
    // Relabelling comes after the sort, so labels follow first appearance in time, not the model's
    // ids.
    turns = relabel(std::move(turns), ids);

    Pass pass;
    pass.turns = joinAdjacent(turns, joinGap);
    // Seconds are summed over the joined turns, so the short gaps they bridge count as speech.
    pass.speechSeconds = speechSecondsOf(pass.turns);
    if (result.speakerDatabase) {
        // Entries whose id kept no turn have no label and are skipped.
        for (const auto& [id, vector] : *result.speakerDatabase) {
            const auto label = ids.find(id);
            if (label == ids.end()) continue;
            if (auto unit = unitLength(vector)) pass.embeddings[label->second] = std::move(*unit);
        }
    }
    pass.processingSeconds = secondsSince(start);
    return pass;
}

Pass Diarization::call(const std::shared_ptr<SampleFile>& file, std::optional<std::int64_t> maxSpeakers) const {
    Pass pipeline = run(file, maxSpeakers);
    // Any cap, even one of zero or less, skips refinement, as do a missing turn model and an empty
    // offline pass.
    if (!turnModel || maxSpeakers || pipeline.turns.empty()) return pipeline;
    try {
        return refine(*file, pipeline);
    } catch (...) {
        // Written straight to the standard error descriptor; the offline pass is returned so the
        // command still succeeds.
        const std::string line = "Nemotron 3 failed, keeping the pipeline's turns: " +
                                 vocalith::describeError(std::current_exception()) + "\n";
        vocalith::AtomicFile::writeAll(STDERR_FILENO, line);
        return pipeline;
    }
}

Pass Diarization::refine(const SampleFile& file, const Pass& pipeline) const {
    const auto start = Clock::now();
    vocalith::Nemotron3Diarizer diarizer(ModelStore::speakerTurnsConfig(), *turnModel);
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    // Appends each chunk's probabilities in arrival order and adds up the frame counts the model
    // reports.
    const auto take = [&](const std::vector<vocalith::Nemotron3ChunkResult>& chunks) {
        for (const auto& chunk : chunks) {
            probabilities.insert(probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
            frameCount += chunk.frameCount;
        }
    };
    std::vector<float> block(static_cast<std::size_t>(refineBlock));
    const std::int64_t total = file.sampleCount();
    // For 350000 samples the blocks hold 160000, 160000 and 30000, the last limited by `count`.
    for (std::int64_t offset = 0; offset < total; offset += refineBlock) {
        const std::int64_t count = std::min(refineBlock, total - offset);
        file.copySamples(block.data(), offset, count);
        diarizer.appendAudio(std::span<const float>(block.data(), static_cast<std::size_t>(count)));
        take(diarizer.processBufferedAudio());
    }
    // Takes what the model still buffers after the last block.
    take(diarizer.finishStream());
    // The model's frame count is not trusted to match what it handed over.
    frameCount = std::min<std::int64_t>(frameCount, static_cast<std::int64_t>(probabilities.size()) / refineSpeakers);

    std::vector<Turn> refined;
    // The fixed thresholds are passed as they stand; speaker indices become string ids before
    // relabelling.
    for (const auto& segment :
         vocalith::Nemotron3Diarizer::segments(probabilities, frameCount, refineSpeakers, 0.5f, 0.01f, 0.2f)) {
        const Turn turn{std::to_string(segment.speakerIndex), static_cast<double>(segment.startSeconds),
                        static_cast<double>(segment.endSeconds)};
        if (turn.start < turn.end) refined.push_back(turn);
    }
    sortByStart(refined);
    std::unordered_set<std::string> distinct;
    for (const Turn& turn : refined) distinct.insert(turn.speaker);
    // The offline pass stands when refinement found no turns or filled every speaker slot.
    if (refined.empty() || static_cast<std::int64_t>(distinct.size()) >= refineSpeakers) return pipeline;

    std::unordered_map<std::string, std::string> ids;
    Pass pass;
    pass.turns = joinAdjacent(relabel(std::move(refined), ids), joinGap);
    pass.speechSeconds = speechSecondsOf(pass.turns);

    // Seconds of overlap between each refined label and each pipeline speaker, summed over all
    // turn pairs.
    std::map<std::string, std::map<std::string, double>> overlaps;  // refined label -> pipeline speaker
    for (const Turn& r : pass.turns) {
        for (const Turn& p : pipeline.turns) {
            // Strict comparisons, so turns that only touch add no overlap.
            if (r.start < p.end && p.start < r.end) {
                overlaps[r.speaker][p.speaker] += std::min(r.end, p.end) - std::max(r.start, p.start);
            }
        }
    }
    // Pipeline speakers are weighed in order of first turn, so an exact tie goes to the earlier one.
    const std::vector<std::string> pipelineOrder = pipeline.speakers();
    // For each refined label, the pipeline speaker with the most overlap is chosen.
    for (const auto& [label, byPipeline] : overlaps) {
        std::optional<std::string> best;
        double bestOverlap = 0;
        for (const std::string& speaker : pipelineOrder) {
            const auto found = byPipeline.find(speaker);
            if (found == byPipeline.end()) continue;
            if (!best || found->second > bestOverlap) {
                best = speaker;
                bestOverlap = found->second;
            }
        }
        // Never empty here, since every label in `overlaps` got at least one pipeline speaker that
        // is also in `speakers()`.
        if (!best) continue;
        const auto own = pass.speechSeconds.find(label);
        const auto theirs = pipeline.speechSeconds.find(*best);
        const auto embedding = pipeline.embeddings.find(*best);
        // Example: a label with 10 s of speech, a pipeline speaker with 12 s, and 7 s of overlap.
        // 7 ≥ 6 holds, but 7 ≥ 7.2 fails, so no embedding is carried and the label stays without
        // one.
        if (own != pass.speechSeconds.end() && theirs != pipeline.speechSeconds.end() &&
            embedding != pipeline.embeddings.end() && bestOverlap >= 0.6 * own->second &&
            bestOverlap >= 0.6 * theirs->second) {
            pass.embeddings[label] = embedding->second;
        }
    }
    // Includes the offline pass's time, so the figure covers both passes.
    pass.processingSeconds = pipeline.processingSeconds + secondsSince(start);
    return pass;
}

// Expects turns sorted by start. Each turn is compared only with the last kept one, so another
// speaker in between breaks the run. Overlapping turns also join (a negative gap). S1 0–2 s and S1
// 2.2–3 s with a 0.3 s gap become S1 0–3 s.
std::vector<Turn> Diarization::joinAdjacent(const std::vector<Turn>& turns, double gap) {
    std::vector<Turn> joined;
    for (const Turn& turn : turns) {
        if (!joined.empty() && joined.back().speaker == turn.speaker && turn.start - joined.back().end <= gap) {
            // The max keeps a turn lying inside the previous one from shortening it.
            joined.back().end = std::max(joined.back().end, turn.end);
        } else {
            joined.push_back(turn);
        }
    }
    return joined;
}

DiarizeResult Diarization::result(const Pass& pass, double durationSeconds) {
    DiarizeResult result;
    // Times are rounded to whole milliseconds by roundedMs.
    result.durationMs = roundedMs(durationSeconds);
    result.processingMs = roundedMs(pass.processingSeconds);
    for (const Turn& turn : pass.turns) {
        result.segments.push_back({turn.speaker, roundedMs(turn.start), roundedMs(turn.end)});
    }
    return result;
}

DiarizeResult diarize(const Args& args, bool allowDownload) {
    const auto input = Audio::checkReadable(args.required("--input"));
    const auto maxSpeakers = args.integer("--max-speakers");
    refuseWritingOverInputs(args, "--output", {input});
    // The models load while the input is decoded; missing models are reported first, as they were when
    // they loaded before the input was read.
    Diarization diarization;
    // One worker loads the models while this thread decodes the input.
    vocalith::TaskGroup loading(1);
    loading.run([&] { diarization = ModelStore::loadDiarizer(allowDownload); });
    std::shared_ptr<SampleFile> samples;
    // A decoding failure is kept rather than thrown, so the loader, whose lambda writes into
    // `diarization` on this stack, is always waited for before leaving.
    std::exception_ptr failure;
    try {
        samples = SampleFile::decoding(input);
    } catch (...) {
        failure = std::current_exception();
    }
    loading.wait();
    if (failure) std::rethrow_exception(failure);
    const Diarization::Pass pass = diarization.call(samples, maxSpeakers);
    // Duration from the sample count at 16000 samples per second.
    return Diarization::result(pass, static_cast<double>(samples->sampleCount()) / 16000.0);
}

}  // namespace quillet
