// The recogniser model set committed under Models/ (trained here by scripts/realspeech/build-models on
// synthetic speech) on the held-out recordings committed beside it: sentences and voices that no
// training utterance used. Nothing is trained here; the models are read as the engine finds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "EngineProcess.hpp"
#include "References.hpp"
#include "Platform/Crypto/Digest.hpp"
#include "QuilletEngine/Transcriber.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Support/ZipEntries.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::normalisedWords;
using test::wordErrors;

const fs::path committed = QUILLET_COMMITTED_MODELS;

// LibTorch's worker threads spin at every barrier by default; on a machine busy with other work (ctest -j,
// builds) that made the recogniser here ten times slower than threads that sleep.
const char* const passiveThreads = "PASSIVE";

// The committed set measures 29 errors in 251 words (0.12) on these recordings, and 40 (0.16) with 8 s of
// white noise after each. A usable recogniser makes at most 0.15; the second bound keeps that figure from
// getting worse unnoticed (lower it when a better set is committed).
constexpr double committedWordErrorRateBound = 0.15;
constexpr double noiseAfterSpeechWordErrorRateBound = 0.18;

struct Recording {
    std::string file;
    std::string voice;
    std::string reference;
};

std::vector<Recording> heldOutRecordings() {
    std::ifstream in(committed / "heldout" / "references.tsv");
    std::vector<Recording> recordings;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Recording r;
        if (std::getline(fields, r.file, '\t') && std::getline(fields, r.voice, '\t') &&
            std::getline(fields, r.reference)) {
            recordings.push_back(r);
        }
    }
    return recordings;
}

// White noise of the given RMS level, from a fixed seed.
std::vector<float> noise(std::size_t count, double dbfs, std::uint32_t& seed) {
    const float amplitude = float(std::pow(10.0, dbfs / 20.0) * std::sqrt(12.0));
    std::vector<float> samples(count);
    for (auto& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = amplitude * (float(seed >> 8) / float(1u << 24) - 0.5f);
    }
    return samples;
}

TEST(TrainedRecogniser, WordErrorsCountSubstitutionsInsertionsAndDeletions) {
    const struct {
        const char* reference;
        const char* hypothesis;
        std::size_t errors;
    } cases[] = {{"the cat sat", "the cat sat", 0}, {"the cat sat", "the hat sat", 1}, {"the cat sat", "the sat", 1},
                 {"the cat sat", "the cat sat down", 1}, {"the cat", "", 2}, {"", "a b", 2},
                 {"The Cat, sat.", "the cat sat", 0}, {"a b c d", "b c d e", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reference) + " / " + c.hypothesis);
        EXPECT_EQ(wordErrors(normalisedWords(c.reference), normalisedWords(c.hypothesis)), c.errors);
    }
}

TEST(TrainedRecogniser, CommittedFilesMatchTheirChecksumIndex) {
    std::ifstream index(committed / "SHA256SUMS");
    ASSERT_TRUE(index) << "no SHA256SUMS under " << committed;
    std::set<fs::path> listed;
    std::string line;
    while (std::getline(index, line)) {
        const auto gap = line.find("  ");
        ASSERT_NE(gap, std::string::npos) << line;
        const fs::path relative = line.substr(gap + 2);
        SCOPED_TRACE(relative.string());
        listed.insert(relative);
        EXPECT_EQ(platform::crypto::fileDigestHex(committed / relative, platform::crypto::Digest::Algorithm::sha256),
                  line.substr(0, gap));
    }
    for (const auto& entry : fs::recursive_directory_iterator(committed)) {
        const fs::path relative = fs::relative(entry.path(), committed);
        if (entry.is_regular_file() && relative != "SHA256SUMS") {
            EXPECT_TRUE(listed.count(relative)) << relative << " is not in SHA256SUMS";
        }
    }
}

class TrainedRecogniserOnHeldOutSpeech : public testing::Test {
protected:
    void SetUp() override {
        recordings = heldOutRecordings();
        ASSERT_GE(recordings.size(), 20u) << "held-out recordings missing under " << committed;
        // A private copy: the engine may write beside its models, and the source tree stays untouched.
        fs::create_directories(temp / "Models");
        fs::copy(committed / repoFolder, temp / "Models" / repoFolder, fs::copy_options::recursive);
    }

    // The recogniser over the private copy, loaded on first use.
    Transcriber& transcriber() {
        if (!manager_) {
            manager_.emplace(vocalith::ASRConfig::defaults(), vocalith::AsrModels::load(temp / "Models" / repoFolder));
            transcriber_.emplace(*manager_);
        }
        return *transcriber_;
    }

    const std::string repoFolder = vocalith::Repo::parakeetV3.folderName();
    std::vector<Recording> recordings;
    test::TempDir temp;
    test::ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};  // nothing may be fetched
    test::ScopedEnv passive{"OMP_WAIT_POLICY", passiveThreads};

private:
    std::optional<vocalith::AsrManager> manager_;
    std::optional<Transcriber> transcriber_;
};

TEST_F(TrainedRecogniserOnHeldOutSpeech, TranscribesHeldOutVoicesWithFewWordErrors) {
    std::size_t errors = 0;
    std::size_t words = 0;
    for (const auto& recording : recordings) {
        const auto raw = transcriber().run(committed / "heldout" / recording.file, std::nullopt);
        const auto reference = normalisedWords(recording.reference);
        const std::size_t e = wordErrors(reference, normalisedWords(raw.text));
        if (e > 0) {
            std::cout << recording.file << " (" << recording.voice << "): \"" << recording.reference << "\" -> \""
                      << raw.text << "\"\n";
        }
        errors += e;
        words += reference.size();
        // Word timings stay inside the audio and in order.
        double previousStart = 0;
        for (const auto& word : raw.words) {
            EXPECT_GE(word.start, previousStart) << recording.file;
            EXPECT_LE(word.end, raw.duration + 0.08) << recording.file;
            previousStart = word.start;
        }
    }
    const double rate = double(errors) / double(words);
    std::cout << "held-out word error rate: " << errors << "/" << words << " = " << rate << "\n";
    EXPECT_LE(rate, committedWordErrorRateBound);
}

TEST_F(TrainedRecogniserOnHeldOutSpeech, SecondsOfNoiseAfterTheSpeechDoNotCostItsWords) {
    // In a meeting a sentence is often followed by seconds of background noise in the same window; when
    // those set the recogniser's scale it lost most of the sentence's pieces.
    std::uint32_t seed = 12345;
    std::size_t errors = 0;
    std::size_t words = 0;
    for (const auto& recording : recordings) {
        auto samples = vocalith::AudioConverter().resampleAudioFile(committed / "heldout" / recording.file);
        ASSERT_FALSE(samples.empty()) << recording.file;
        const auto quiet = noise(8 * 16000, -60, seed);
        samples.insert(samples.end(), quiet.begin(), quiet.end());
        const fs::path padded = temp / recording.file;
        test::writeWavFile(padded, 16000, 1, samples, true);
        const auto reference = normalisedWords(recording.reference);
        errors += wordErrors(reference, normalisedWords(transcriber().run(padded, std::nullopt).text));
        words += reference.size();
    }
    const double rate = double(errors) / double(words);
    std::cout << "held-out word error rate with noise after the speech: " << errors << "/" << words << " = " << rate
              << "\n";
    EXPECT_LE(rate, noiseAfterSpeechWordErrorRateBound);
}

TEST_F(TrainedRecogniserOnHeldOutSpeech, NoiseAloneGivesNoWords) {
    // Each window is normalised to the level of speech, so steady noise must not be heard as words.
    std::uint32_t seed = 777;
    for (const double dbfs : {-80.0, -60.0, -40.0, -20.0}) {
        SCOPED_TRACE(dbfs);
        const fs::path file = temp / "noise.wav";
        test::writeWavFile(file, 16000, 1, noise(20 * 16000, dbfs, seed), true);
        const auto text = transcriber().run(file, std::nullopt).text;
        EXPECT_LE(normalisedWords(text).size(), 2u) << text;
    }
}

TEST_F(TrainedRecogniserOnHeldOutSpeech, TheTranscribeCommandWritesTheRecognisedText) {
    const Recording& recording = recordings.front();
    test::EngineOptions options;
    options.cwd = temp.path();
    options.env = {{"REGISTRY_URL", "http://127.0.0.1:9"}, {"QUILLET_MODELS_DIR", std::nullopt},
                   {"TMPDIR", temp.path().string()}, {"OMP_WAIT_POLICY", passiveThreads}};
    options.processorSecondsLimit = 120;
    const auto run = test::runEngine({"transcribe", "--input", (committed / "heldout" / recording.file).string(),
                                      "--models-dir", (temp / "Models").string()},
                                     options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::smatch text;
    ASSERT_TRUE(std::regex_search(run.out, text, std::regex(R"re("text":"([^"]*)"\}\n$)re"))) << run.out;
    // The command gives the text the in-process run gives for the same recording.
    EXPECT_EQ(text[1].str(), transcriber().run(committed / "heldout" / recording.file, std::nullopt).text);
    EXPECT_NE(run.out.find(R"("modelId":"parakeet-tdt-0.6b-v3")"), std::string::npos) << run.out;
}

// The Encoder decodes inside itself: with weights that are not numbers it answers as it does for silence,
// an empty transcript. The load refuses them instead, as a damaged model, with the way out.
TEST_F(TrainedRecogniserOnHeldOutSpeech, AnEncoderWhoseWeightsAreNotNumbersIsADamagedModel) {
    const fs::path program = temp / "Models" / repoFolder / "Encoder.mlmodelc" / "model.pt";
    const std::string good = test::readFile(program);
    test::EngineOptions options;
    options.cwd = temp.path();
    options.env = {{"REGISTRY_URL", "http://127.0.0.1:9"}, {"QUILLET_MODELS_DIR", std::nullopt},
                   {"TMPDIR", temp.path().string()}, {"OMP_WAIT_POLICY", passiveThreads}};
    options.processorSecondsLimit = 120;
    for (const std::uint32_t bits : {0x7fc00000u, 0xff800000u}) {  // NaN, minus infinity
        SCOPED_TRACE(bits);
        // Every stored tensor, each CRC-32 made right again.
        test::writeFile(program, test::withStoredEntriesChanged(
                                     good, [](std::string_view name) { return name.find("/data/") != name.npos; },
                                     [&](std::string& data) {
                                         for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
                                             std::memcpy(data.data() + i, &bits, 4);
                                         }
                                     }));
        const auto run = test::runEngine({"transcribe", "--input", (committed / "heldout" / recordings.front().file).string(),
                                          "--models-dir", (temp / "Models").string()},
                                         options);
        EXPECT_EQ(run.exitCode, 5) << run.err;
        EXPECT_EQ(run.out, "");
        for (const char* says : {"Encoder.mlmodelc is damaged: ", "holds a value that is not a finite number",
                                 "Run with --allow-download"}) {
            EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
        }
        EXPECT_TRUE(fs::exists(program)) << "a damaged model is reported, not deleted";
    }
}

}  // namespace
}  // namespace quillet
