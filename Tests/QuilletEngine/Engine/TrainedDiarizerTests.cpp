// The diarizer models committed under Models/ (trained by scripts/realspeech/diarizer.py) run by the engine
// on held-out synthetic conversations, scored against their reference turns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "EngineProcess.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Core/DiarizationDER.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path committedModels = QUILLET_COMMITTED_MODELS;

std::vector<vocalith::DERSpeakerSegment> referenceTurns(const fs::path& path) {
    std::ifstream in(path);
    std::vector<vocalith::DERSpeakerSegment> turns;
    vocalith::DERSpeakerSegment turn;
    while (in >> turn.speaker >> turn.start >> turn.end) turns.push_back(turn);
    return turns;
}

std::vector<vocalith::DERSpeakerSegment> engineTurns(const std::string& document) {
    const auto parsed = nlohmann::json::parse(document);
    std::vector<vocalith::DERSpeakerSegment> turns;
    for (const auto& segment : parsed.at("segments")) {
        turns.push_back({segment.at("speakerId").get<std::string>(), segment.at("startMs").get<double>() / 1000,
                         segment.at("endMs").get<double>() / 1000});
    }
    return turns;
}

TEST(TrainedDiarizer, HeldOutConversationsStayUnderTheErrorBound) {
    const fs::path heldout = committedModels / "heldout-diarization";
    std::vector<fs::path> conversations;
    for (const auto& entry : fs::directory_iterator(heldout)) {
        if (entry.path().extension() == ".wav") conversations.push_back(entry.path());
    }
    std::sort(conversations.begin(), conversations.end());
    ASSERT_GE(conversations.size(), 2u);

    // The engine may repair or purge a models folder it finds faulty: it gets a copy, never the repository's.
    test::TempDir temp;
    fs::create_directories(temp / "Models");
    fs::copy(committedModels / "speaker-diarization", temp / "Models" / "speaker-diarization",
             fs::copy_options::recursive);
    fs::create_directories(temp / "tmp");
    test::EngineOptions options;
    options.cwd = temp.path();
    // Nothing may be downloaded: a request would go to a closed port and fail.
    options.env = {{"REGISTRY_URL", "http://127.0.0.1:9"}, {"HF_TOKEN", std::nullopt},
                   {"QUILLET_MODELS_DIR", std::nullopt}, {"TMPDIR", (temp / "tmp").string()}};
    // A few seconds of processor time each on a quiet machine.
    options.processorSecondsLimit = 60;

    double errors = 0, speech = 0;
    for (const auto& wav : conversations) {
        SCOPED_TRACE(wav.filename().string());
        const auto run = test::runEngine(
            {"diarize", "--input", wav.string(), "--models-dir", (temp / "Models").string()}, options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto reference = referenceTurns(fs::path(wav).replace_extension(".turns"));
        ASSERT_FALSE(reference.empty());
        const auto score = vocalith::DiarizationDER::compute(reference, engineTurns(run.out), 0.01, 0.25);
        std::ostringstream line;
        line << "DER " << score.der << " (miss " << score.miss << " s, false alarm " << score.falseAlarm
             << " s, confusion " << score.confusion << " s of " << score.totalRefSpeech << " s)";
        RecordProperty(wav.stem().string(), line.str());
        std::cout << wav.filename().string() << ": " << line.str() << ", " << run.processorSeconds
                  << " s of processor time\n";
        // No conversation may fail outright, even when the others carry the average.
        EXPECT_LT(score.der, 0.5) << line.str();
        errors += score.miss + score.falseAlarm + score.confusion;
        speech += score.totalRefSpeech;
    }
    ASSERT_GT(speech, 0);
    std::cout << "overall DER " << errors / speech << "\n";
    EXPECT_LE(errors / speech, 0.20);
}

}  // namespace
}  // namespace quillet
