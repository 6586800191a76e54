// The sample meeting committed under Models/sample-meeting (made by scripts/realspeech/sample_meeting.py):
// a microphone and a call track of three voices no model here was trained on, put through the engine's
// `meeting` with the committed models and scored against the sample's reference transcript and turns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "EngineProcess.hpp"
#include "References.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Turn = vocalith::DERSpeakerSegment;

const fs::path modelsRoot = QUILLET_COMMITTED_MODELS;
const fs::path sample = modelsRoot / "sample-meeting";
const std::string user = "me";  // the user's name in the reference, and the engine's label for them

// The committed recogniser measures 0.25 here (0.22 on the microphone, 0.27 on the call): these voices
// are harder for it than the held-out recordings. Lower the bound when a better recogniser is committed.
constexpr double wordErrorRateBound = 0.30;
// Measured: 4.3 s of 68 s of call speech under the wrong caller's label, 91% of the user's speech labelled
// as the user, 2 echoed words of 238 (at the very start, before the canceller has converged).
constexpr double callConfusionBound = 0.2;
constexpr double userLabelledShareFloor = 0.8;
constexpr double echoedWordShareBound = 0.05;

struct Sentence {
    std::string speaker;
    double start = 0;
    double end = 0;
    std::string text;
};

std::vector<Sentence> referenceTranscript() {
    std::ifstream in(sample / "transcript.tsv");
    std::vector<Sentence> sentences;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        Sentence s;
        std::string start, end;
        // A damaged line fails the test instead of leaving its words out of the reference.
        if (!std::getline(fields, s.speaker, '\t') || !std::getline(fields, start, '\t') ||
            !std::getline(fields, end, '\t') || !std::getline(fields, s.text)) {
            throw std::runtime_error("unreadable sentence in transcript.tsv: " + line);
        }
        s.start = std::stod(start);
        s.end = std::stod(end);
        sentences.push_back(s);
    }
    std::stable_sort(sentences.begin(), sentences.end(),
                     [](const Sentence& a, const Sentence& b) { return a.start < b.start; });
    return sentences;
}

struct Segment {
    std::string source;
    Turn turn;
    std::string text;
};

std::vector<Segment> meetingSegments(const std::string& document) {
    const auto parsed = nlohmann::json::parse(document);
    std::vector<Segment> segments;
    for (const auto& s : parsed.at("segments")) {
        segments.push_back({s.at("source").get<std::string>(),
                            {s.at("speaker").get<std::string>(), s.at("startMs").get<double>() / 1000,
                             s.at("endMs").get<double>() / 1000},
                            s.at("text").get<std::string>()});
    }
    return segments;
}

double overlap(const Turn& a, const Turn& b) { return std::max(0.0, std::min(a.end, b.end) - std::max(a.start, b.start)); }

double overlapWith(const Turn& turn, const std::vector<Turn>& others) {
    double seconds = 0;
    for (const auto& other : others) seconds += overlap(turn, other);
    return seconds;
}

std::vector<std::string> wordsOf(const std::vector<std::string>& texts) {
    std::vector<std::string> words;
    for (const auto& text : texts) {
        for (auto& word : test::normalisedWords(text)) words.push_back(std::move(word));
    }
    return words;
}

// Every committed folder holding compiled models (not the recordings beside them).
std::vector<fs::path> committedModelFolders() {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(modelsRoot)) {
        if (!entry.is_directory()) continue;
        for (const auto& child : fs::directory_iterator(entry.path())) {
            if (child.path().extension() == ".mlmodelc") {
                folders.push_back(entry.path());
                break;
            }
        }
    }
    return folders;
}

TEST(SampleMeeting, TranscribesTellsTheSpeakersApartAndDropsTheEcho) {
    const auto reference = referenceTranscript();
    const auto turns = test::referenceTurns(sample / "speakers.turns");
    ASSERT_GE(reference.size(), 20u) << "no sample meeting under " << sample;
    ASSERT_FALSE(turns.empty());

    // The engine may repair or purge a models folder it finds faulty: it gets a copy, never the repository's.
    test::TempDir temp;
    fs::create_directories(temp / "Models");
    fs::create_directories(temp / "tmp");
    for (const auto& folder : committedModelFolders()) {
        fs::copy(folder, temp / "Models" / folder.filename(), fs::copy_options::recursive);
    }
    test::EngineOptions options;
    options.cwd = temp.path();
    options.env = {{"REGISTRY_URL", "http://127.0.0.1:9"}, {"HF_TOKEN", std::nullopt},
                   {"QUILLET_MODELS_DIR", std::nullopt}, {"TMPDIR", (temp / "tmp").string()},
                   {"OMP_WAIT_POLICY", "PASSIVE"}};
    // About 30 s of processor time on a quiet machine; a busy one stretches the wall clock, not this.
    options.processorSecondsLimit = 300;
    const auto run = test::runEngine({"meeting", "--mic", (sample / "mic.flac").string(), "--system",
                                      (sample / "system.flac").string(), "--models-dir", (temp / "Models").string()},
                                     options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::cout << "processor time of the meeting: " << run.processorSeconds << " s\n";
    const auto segments = meetingSegments(run.out);

    std::vector<Turn> userTurns, callerTurns;
    for (const auto& turn : turns) (turn.speaker == user ? userTurns : callerTurns).push_back(turn);
    std::vector<std::string> referenceMic, referenceCall, heardMic, heardCall;
    for (const auto& s : reference) (s.speaker == user ? referenceMic : referenceCall).push_back(s.text);
    std::vector<Turn> callHypothesis;
    for (const auto& s : segments) {
        ASSERT_TRUE(s.source == "microphone" || s.source == "system") << s.source;
        (s.source == "microphone" ? heardMic : heardCall).push_back(s.text);
        if (s.source == "system") callHypothesis.push_back(s.turn);
    }

    {
        SCOPED_TRACE("the text is readable");
        const auto micWords = wordsOf(referenceMic), callWords = wordsOf(referenceCall);
        const std::size_t micErrors = test::wordErrors(micWords, wordsOf(heardMic));
        const std::size_t callErrors = test::wordErrors(callWords, wordsOf(heardCall));
        const double rate = double(micErrors + callErrors) / double(micWords.size() + callWords.size());
        std::cout << "word errors: microphone " << micErrors << "/" << micWords.size() << ", call " << callErrors
                  << "/" << callWords.size() << ", together " << rate << "\n";
        EXPECT_LE(rate, wordErrorRateBound);
    }
    {
        SCOPED_TRACE("the callers are told apart");
        const auto score = vocalith::DiarizationDER::compute(callerTurns, callHypothesis, 0.01, 0.25);
        std::vector<std::string> mapped;
        for (const auto& [label, speaker] : score.mapping) mapped.push_back(speaker);
        std::sort(mapped.begin(), mapped.end());
        EXPECT_EQ(mapped, (std::vector<std::string>{"caller1", "caller2"}));
        const double labelled = score.totalRefSpeech - score.miss;
        ASSERT_GT(labelled, 0);
        std::cout << "call speech under the wrong caller: " << score.confusion << " s of " << labelled << " s\n";
        EXPECT_LE(score.confusion / labelled, callConfusionBound);
    }
    {
        SCOPED_TRACE("the user's speech is the user's");
        double speech = 0, labelledUser = 0;
        for (const auto& turn : userTurns) speech += turn.end - turn.start;
        for (const auto& s : segments) {
            if (s.source == "microphone" && s.turn.speaker == user) labelledUser += overlapWith(s.turn, userTurns);
        }
        std::cout << "user's speech labelled " << user << ": " << labelledUser << " s of " << speech << " s\n";
        EXPECT_GE(labelledUser / speech, userLabelledShareFloor);
    }
    {
        SCOPED_TRACE("the call's echo does not come back as microphone speech");
        // A microphone segment mostly outside the user's speech and over a caller's is the call heard again.
        std::size_t echoed = 0;
        for (const auto& s : segments) {
            if (s.source != "microphone") continue;
            const double length = s.turn.end - s.turn.start;
            if (overlapWith(s.turn, userTurns) < length / 2 && overlapWith(s.turn, callerTurns) > 0) {
                std::cout << "echoed at " << s.turn.start << " s: \"" << s.text << "\"\n";
                echoed += test::normalisedWords(s.text).size();
            }
        }
        const std::size_t callWords = wordsOf(referenceCall).size();
        EXPECT_LE(double(echoed), echoedWordShareBound * double(callWords)) << echoed << " of " << callWords;
    }
}

}  // namespace
}  // namespace quillet
