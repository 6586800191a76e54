/*
 * Runs the meeting command. The microphone and call (system) tracks are decoded, the call's echo
 * is taken out of the microphone, and both are transcribed. The call is diarized on the system
 * track and the room on the cleaned microphone. Model loading runs on a background task alongside
 * decoding and cleaning. assembleMeeting() then labels every word by speaker, cuts speaker runs
 * into segments, merges both sources in time order, and adds one voice embedding per call speaker
 * and per room label.
 */
#include "QuilletEngine/Meeting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/Room.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "QuilletEngine/SignalCleanup.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"

namespace quillet {

namespace fs = std::filesystem;

namespace {

void writeEmbedding(JsonWriter& json, const std::vector<float>& embedding) {
    json.beginArray();
    for (const float value : embedding) json.value(value);
    json.endArray();
}

// Removes the temporary cleaned WAV when the command ends, whichever way, a terminating signal included.
struct TemporaryFile {
    std::optional<fs::path> path;
    std::optional<SignalCleanup> onSignal;
    // SignalCleanup also covers a terminating signal; the destructor covers every normal or thrown
    // exit. Removal errors are swallowed so the destructor never throws.
    void hold(const fs::path& file) {
        path = file;
        onSignal.emplace(file);
    }
    ~TemporaryFile() {
        if (!path) return;
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
};

// Only ASCII letters change.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

void MeetingSegment::writeJson(JsonWriter& json) const {
    json.beginObject().field("source", source).field("speaker", speaker).field("startMs", startMs);
    json.field("endMs", endMs).field("text", text);
    if (confidence) json.field("confidence", *confidence);
    json.endObject();
}

void MeetingVoice::writeJson(JsonWriter& json) const {
    json.beginObject().field("speaker", speaker).key("embedding");
    writeEmbedding(json, embedding);
    json.field("speechMs", speechMs).endObject();
}

void MeetingResult::writeJson(JsonWriter& json) const {
    json.beginObject()
        .field("modelId", modelId)
        .field("durationMs", durationMs)
        .field("processingMs", processingMs);
    json.field("rtf", rtf).key("segments").beginArray();
    for (const auto& segment : segments) segment.writeJson(json);
    json.endArray();
    // echoLagMs and cleanMicPath are left out when unset, but echoReductionDb is always written.
    if (echoLagMs) json.field("echoLagMs", *echoLagMs);
    json.field("echoReductionDb", echoReductionDb);
    if (cleanMicPath) json.field("cleanMicPath", *cleanMicPath);
    json.field("voiceModelId", voiceModelId).key("voices").beginArray();
    for (const auto& voice : voices) voice.writeJson(json);
    json.endArray().endObject();
}

std::optional<std::string> speakerFor(const Word& word, const std::vector<Diarization::Turn>& turns) {
    // A word belongs to the first turn that holds its midpoint, bounds included. Otherwise it goes
    // to the turn with the nearest edge, and the earlier turn wins ties. For a word at 1.0–1.4 s
    // (midpoint 1.2) with turns [0, 1.0] and [1.5, 3], the distances are 0.2 and 0.3, so the first
    // turn wins. The result is none only when there are no turns.
    const double m = (word.start + word.end) / 2;
    for (const auto& turn : turns) {
        if (turn.start <= m && m <= turn.end) return turn.speaker;
    }
    if (turns.empty()) return std::nullopt;
    const Diarization::Turn* nearest = nullptr;
    double best = 0;
    for (const auto& turn : turns) {
        const double distance = std::min(std::fabs(turn.start - m), std::fabs(turn.end - m));
        if (!nearest || distance < best) {
            nearest = &turn;
            best = distance;
        }
    }
    return nearest->speaker;
}

std::vector<MeetingSegment> labelledSegments(const std::vector<Word>& words, const std::string& source,
                                             const std::function<std::string(const Word&)>& label) {
    std::vector<MeetingSegment> segments;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string speaker = label(words[i]);
        std::vector<Word> run{words[i]};
        std::size_t j = i + 1;
        // Consecutive words with the same label form one run. Each run is then split by pauses and
        // length, so a segment never spans a change of speaker.
        for (; j < words.size(); ++j) {
            if (label(words[j]) != speaker) break;
            run.push_back(words[j]);
        }
        for (const auto& group : Transcriber::segments(run, Transcriber::pause, Transcriber::maxLength,
                                                       Transcriber::minSentence)) {
            const TranscriptSegment piece = Transcriber::segment(group);
            segments.push_back({source, speaker, piece.startMs, piece.endMs, piece.text, piece.confidence});
        }
        i = j;
    }
    return segments;
}

std::vector<MeetingVoice> meetingVoices(const Diarization::Pass& call, const Diarization::Pass& room,
                                        const std::map<std::string, std::string>& roomLabels) {
    const auto seconds = [](const Diarization::Pass& pass, const std::string& speaker) {
        const auto found = pass.speechSeconds.find(speaker);
        return found == pass.speechSeconds.end() ? 0.0 : found->second;
    };
    std::vector<MeetingVoice> voices;
    // Call voices come first. A speaker missing from speechSeconds gets 0 ms.
    for (const auto& [speaker, embedding] : call.embeddings) {  // std::map: ascending string order
        voices.push_back({speaker, embedding, roundedMs(seconds(call, speaker))});
    }
    // One voice per label: the speaker with the most speech, the earlier one on an exact tie.
    std::map<std::string, std::string> kept;
    // Several room speakers can map to one label. Room speakers with no embedding or no label are
    // skipped. For example, r1 with 4.0 s and r2 with 6.5 s, both labelled "me", give r2's
    // embedding and 6500 ms. The strict comparison keeps the earlier speaker in speakers() order
    // on a tie.
    for (const std::string& speaker : room.speakers()) {
        if (!room.embeddings.contains(speaker)) continue;
        const auto label = roomLabels.find(speaker);
        if (label == roomLabels.end()) continue;
        const auto [entry, added] = kept.try_emplace(label->second, speaker);
        if (!added && seconds(room, speaker) > seconds(room, entry->second)) entry->second = speaker;
    }
    for (const auto& [label, speaker] : kept) {
        voices.push_back({label, room.embeddings.at(speaker), roundedMs(seconds(room, speaker))});
    }
    return voices;
}

void assembleMeeting(MeetingResult& result, const std::vector<Word>& micWords,
                     const std::vector<Word>& systemWords, const Diarization::Pass& callPass,
                     const Diarization::Pass& roomPass, const Echo::Result& echo) {
    const auto roomLabels = Room::labels(roomPass, callPass.turns);
    const auto ownWords =
        Room::withoutEcho(micWords, systemWords, [&echo](double at) { return echo.lag(at); });
    auto segments = labelledSegments(ownWords, "microphone", [&](const Word& word) {
        const auto speaker = speakerFor(word, roomPass.turns);
        // Microphone words outside every room turn, or in a room speaker's turn without a label,
        // are "me".
        if (!speaker) return std::string("me");
        const auto label = roomLabels.find(*speaker);
        return label == roomLabels.end() ? std::string("me") : label->second;
    });
    auto systemSegments = labelledSegments(systemWords, "system", [&](const Word& word) {
        // "S1" is used only when the call pass has no turns at all.
        return speakerFor(word, callPass.turns).value_or("S1");
    });
    segments.insert(segments.end(), std::make_move_iterator(systemSegments.begin()),
                    std::make_move_iterator(systemSegments.end()));
    // Equal starts put "microphone" before "system" by string order. The stable sort keeps each
    // source's own order otherwise.
    std::stable_sort(segments.begin(), segments.end(), [](const MeetingSegment& a, const MeetingSegment& b) {
        if (a.startMs != b.startMs) return a.startMs < b.startMs;
        return a.source < b.source;
    });
    result.segments = std::move(segments);
    result.voices = meetingVoices(callPass, roomPass, roomLabels);
}

MeetingResult meeting(const Args& args, bool allowDownload) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path micFile = Audio::checkReadable(args.required("--mic"));
    const fs::path systemFile = Audio::checkReadable(args.required("--system"));
    const auto language = Transcriber::languageHint(args.option("--language"));
    const auto maxSpeakers = args.integer("--max-speakers");
    const auto cleanOut = args.option("--clean-out");
    // The cleaned microphone written over the call's track would also change what is transcribed as
    // the call; the document written over the cleaned microphone would leave cleanMicPath naming it.
    refuseWritingOverInputs(args, "--clean-out", {micFile, systemFile});
    refuseWritingOverInputs(args, "--output", {micFile, systemFile});
    if (const auto output = args.option("--output"); output && cleanOut && sameFile(*output, *cleanOut)) {
        throw EngineError::usage("--output must not name the --clean-out file");
    }

    // The models load while the tracks are decoded and the echo is taken out of the microphone.
    std::unique_ptr<vocalith::AsrManager> asr;
    Diarization diarization;
    // asr and diarization are written by the task through references, so they must not be read
    // before wait().
    vocalith::TaskGroup loading(1);
    loading.run([&] {
        asr = ModelStore::loadAsr(allowDownload);
        diarization = ModelStore::loadDiarizer(allowDownload);
    });

    std::shared_ptr<SampleFile> system, mic, cleanTrack;
    Echo::Result echo;
    fs::path micInUse = micFile;
    MeetingResult result;
    TemporaryFile temporary;
    std::exception_ptr failure;
    try {
        system = SampleFile::decoding(systemFile);
        mic = SampleFile::decoding(micFile);
        cleanTrack = mic;
        const std::vector<Echo::LagPoint> points = Echo::lagPoints(*mic, *system);
        // Without lag points or --clean-out, the raw microphone is transcribed and diarized and
        // echo keeps its default values.
        if (!points.empty() || cleanOut) {
            const fs::path target =
                cleanOut ? absolutePath(*cleanOut)
                         : fs::temp_directory_path() /
                               ("quillet-clean-" + upper(vocalith::AtomicFile::randomUUID()) + ".wav");
            // Only a file the user did not name is deleted afterwards. cleanMicPath reports the
            // user's file, as an absolute path.
            if (!cleanOut) temporary.hold(target);
            // Named as typed, so that a failure quotes the path as the user gave it.
            const Echo::CleanedFile cleaned =
                Echo::clean(mic, system, points, cleanOut ? fs::path(*cleanOut) : target);
            echo = cleaned.result;
            cleanTrack = cleaned.track;
            micInUse = target;
            if (cleanOut) result.cleanMicPath = target.string();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Missing models are reported before anything about the tracks, as when nothing ran alongside.
    loading.wait();
    // Rethrowing only after wait() also means the loading task is finished before any exit.
    if (failure) std::rethrow_exception(failure);

    Transcriber transcriber(*asr);
    const Transcriber::Raw micRaw = transcriber.run(micInUse, language);
    const Transcriber::Raw systemRaw = transcriber.run(systemFile, language);

    // The speaker limit applies only to the call. The room pass on the cleaned microphone has no
    // limit.
    const Diarization::Pass callPass = diarization.call(system, maxSpeakers);
    const Diarization::Pass roomPass = diarization.run(cleanTrack, std::nullopt);
    assembleMeeting(result, micRaw.words, systemRaw.words, callPass, roomPass, echo);

    // The duration is the longer track's. The real-time factor is rounded to 4 places: 30 s of
    // processing for 600 s of audio gives 0.05. A zero duration gives 0 instead of dividing.
    const double duration = std::max(micRaw.duration, systemRaw.duration);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.durationMs = roundedMs(duration);
    result.processingMs = roundedMs(elapsed);
    result.rtf = duration > 0 ? roundedTo(elapsed / duration, 4) : 0.0;
    result.echoLagMs = echo.lagMs;
    result.echoReductionDb = echo.reductionDb;
    return result;
}

}  // namespace quillet
