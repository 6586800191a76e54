/*
 * End-to-end tests of OfflineDiarizerManager clustering on synthetic audio with the tiny test
 * models. They cover a full file run, removal of temporary sample files on every failure path,
 * atomic export of embeddings to JSON, leaving out non-finite embeddings, and the errors raised
 * when models or embeddings are missing. The fixture points TMPDIR at a fresh scratch folder, so
 * leftover files whose names start with vocalith-streaming- can be counted after each run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Support/Diarizer/TinyDiarizerModels.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::CaptureFd;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;

// rfind at position 0 matches only a name prefix. The tests expect zero such files once processing
// ends, whether it succeeded or failed.
std::size_t streamingFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count += entry.path().filename().string().rfind("vocalith-streaming-", 0) == 0;
    }
    return count;
}

class OfflineDiarizerProcessTest : public testing::Test {
protected:
    // Builds a manager from the given config and tiny model set, both default-constructed unless
    // passed, and initialises it with the models before returning it.
    OfflineDiarizerManager manager(OfflineDiarizerConfig config = {}, const test::TinyDiarizerModels& tiny = {}) {
        OfflineDiarizerManager result(std::move(config));
        result.initialize(tiny.make());
        return result;
    }

    TempDir temp;
    // Creates temp/tmp before TMPDIR points at it. Members initialise in declaration order, so
    // temp must precede scratch, and scratch must precede tmpdir.
    fs::path scratch = [this] {
        fs::create_directories(temp / "tmp");
        return temp / "tmp";
    }();
    ScopedEnv tmpdir{"TMPDIR", scratch.string()};
};

TEST_F(OfflineDiarizerProcessTest, AFileOfTwoVoicesGivesTwoSpeakersWithOneEmbeddingEach) {
    quillet::test::writeWavFile(temp / "two.wav", 16000, 1, test::twoVoices(60.0));
    // processFile reads the WAV from disk, which is why loading time must be above zero.
    const auto result = manager().processFile(temp / "two.wav");

    std::set<std::string> speakers;
    for (const auto& segment : result.segments) speakers.insert(segment.speakerId);
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    // Each speaker in the database carries a 256-value embedding.
    for (const auto& [id, embedding] : *result.speakerDatabase) EXPECT_EQ(embedding.size(), 256u) << id;
    // The first turn (0-4.6 s, the low tone) and the second (5-9.6 s) belong to different speakers.
    std::string first, second;
    for (const auto& segment : result.segments) {
        // A segment covering 2 to 3 s lies inside the first turn, and one covering 7 to 8 s lies
        // inside the second.
        if (segment.startTimeSeconds < 2.0f && segment.endTimeSeconds > 3.0f) first = segment.speakerId;
        if (segment.startTimeSeconds < 7.0f && segment.endTimeSeconds > 8.0f) second = segment.speakerId;
    }
    EXPECT_FALSE(first.empty());
    EXPECT_FALSE(second.empty());
    EXPECT_NE(first, second);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->audioLoadingSeconds(), 0);
    EXPECT_GE(result.timings->postProcessingSeconds(), 0);
    // The streamed sample file must be gone after a successful run too.
    EXPECT_EQ(streamingFiles(scratch), 0u);
}

TEST_F(OfflineDiarizerProcessTest, TemporarySamplesAreRemovedOnEveryFailure) {
    quillet::test::writeWavFile(temp / "two.wav", 16000, 1, test::twoVoices(20.0));
    quillet::test::writeWavFile(temp / "silent.wav", 16000, 1, std::vector<float>(32000, 0.0f));
    // 500 repeated bytes are not a valid WAV file, so decoding fails.
    quillet::test::writeFile(temp / "junk.wav", std::string(500, '\x13'));
    test::TinyDiarizerModels broken;
    broken.embeddingFailure = "embedding model broke";
    // Captures stderr so that the expected failures do not flood the test output.
    CaptureFd quiet(2);

    // There is one failure per stage: the embedding model in prepare, no speech at clustering, and
    // the decoder. After all three, no streaming file may remain.
    EXPECT_THROW(manager({}, broken).processFile(temp / "two.wav"), std::runtime_error);  // prepare fails
    try {
        manager().processFile(temp / "silent.wav");  // clustering finds no speech
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    EXPECT_ANY_THROW(manager().processFile(temp / "junk.wav"));  // the decoder fails
    EXPECT_EQ(streamingFiles(scratch), 0u);
}

TEST_F(OfflineDiarizerProcessTest, ExportsEmbeddingsAtomicallyAndKeepsTheResultWhenExportFails) {
    auto config = OfflineDiarizerConfig::defaults();
    const fs::path path = temp / "embeddings.json";
    // With an export path set and chunk embeddings exposed, cluster writes one JSON entry per
    // timed embedding.
    config.export_.embeddingsPath = path.string();
    config.exposeChunkEmbeddings = true;
    auto exporting = manager(config);
    auto prepared = exporting.prepare(test::twoVoices(30.0));
    const auto result = exporting.cluster(prepared);

    const auto document = nlohmann::json::parse(quillet::test::readFile(path));
    ASSERT_EQ(document.size(), prepared.timedEmbeddings.size());
    ASSERT_TRUE(result.chunkEmbeddings);
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto& entry = document[i];
        const auto& embedding = prepared.timedEmbeddings[i];
        EXPECT_EQ(entry["chunkIndex"], embedding.chunkIndex);
        EXPECT_EQ(entry["embedding256"].get<std::vector<float>>(), embedding.embedding256);
        EXPECT_EQ(entry["rho128"].get<std::vector<double>>(), embedding.rho128);
        // The exported cluster is zero-based, and the public id adds one after S.
        EXPECT_EQ("S" + std::to_string(entry["cluster"].get<int>() + 1), (*result.chunkEmbeddings)[i].speakerId);
    }

    // A value JSON cannot hold: the old file stays whole and the diarization is still returned.
    const std::string before = quillet::test::readFile(path);
    // NaN cannot be written as JSON, so this export fails. The earlier file must stay byte for
    // byte the same, which shows it is replaced only on a complete write, while cluster still
    // returns segments.
    prepared.timedEmbeddings[0].embedding256[3] = std::numeric_limits<float>::quiet_NaN();
    CaptureFd capture(2);
    const auto kept = exporting.cluster(prepared);
    EXPECT_FALSE(kept.segments.empty());
    EXPECT_EQ(quillet::test::readFile(path), before);

    // A folder that does not exist: the same.
    config.export_.embeddingsPath = (temp / "missing" / "embeddings.json").string();
    // Exporting into a missing folder also fails without creating the folder, and the result is
    // still returned.
    EXPECT_FALSE(manager(config).cluster(prepared).segments.empty());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Failed to export embeddings to "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

// The tiny models, with an embedding model that answers NaN for the real (non-silent) calls `poisoned`
// picks by their order.
OfflineDiarizerModels withNaNEmbeddings(std::function<bool(int)> poisoned) {
    namespace ml = platform::ml;
    auto models = test::TinyDiarizerModels{}.make();
    const auto inner = models.embeddingModel;
    // The counter lives in shared state captured by value, so every copy of the function and every
    // thread advances one count.
    auto calls = std::make_shared<std::atomic<int>>(0);
    models.embeddingModel = ml::FunctionModel::make(inner->description(), [=](const ml::FeatureProvider& in,
                                                                               ml::ModelState*) {
        auto out = inner->prediction(in);
        // Silent windows pass through before the counter is touched.
        if (test::TinyDiarizerModels::silent(in.multiArray("weights").toFloats())) return out;
        // Post-increment makes the first real call number 0.
        if (!poisoned((*calls)++)) return out;
        // A 1×256 float32 output of quiet NaN takes the place of the real embedding under the name
        // embedding.
        ml::MultiArray embedding({1, 256}, ml::DataType::float32);
        for (int64_t k = 0; k < 256; ++k) embedding.setValue(k, std::numeric_limits<float>::quiet_NaN());
        return ml::FeatureProvider{{"embedding", embedding}};
    });
    return models;
}

TEST_F(OfflineDiarizerProcessTest, ANonFiniteEmbeddingIsLeftOutAndOnlyNoneLeftFails) {
    CaptureFd quiet(2);
    // One bad window among many: the recording is still diarized, with both voices.
    OfflineDiarizerManager oneBad;
    // Only the third real call, number 2, is poisoned.
    oneBad.initialize(withNaNEmbeddings([](int call) { return call == 2; }));
    const auto result = oneBad.process(test::twoVoices(60.0));
    std::set<std::string> speakers;
    for (const auto& segment : result.segments) speakers.insert(segment.speakerId);
    EXPECT_EQ(speakers, (std::set<std::string>{"S1", "S2"}));
    ASSERT_TRUE(result.speakerDatabase);
    for (const auto& [id, embedding] : *result.speakerDatabase) {
        // The bad window is left out, so no speaker embedding in the database carries a non-finite
        // value.
        EXPECT_TRUE(std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) << id;
    }

    // Nothing usable at all: a clear failure.
    OfflineDiarizerManager allBad;
    // With every call poisoned, the training selection error reaches process unchanged.
    allBad.initialize(withNaNEmbeddings([](int) { return true; }));
    try {
        allBad.process(test::twoVoices(20.0));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Processing failed: every speaker embedding holds non-finite values");
    }
}

TEST_F(OfflineDiarizerProcessTest, ClusteringNeedsModelsAndEmbeddings) {
    PreparedDiarization empty;
    empty.audioSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>(10));
    try {
        // A manager without models fails on the missing model before it looks at the embeddings.
        OfflineDiarizerManager().cluster(empty);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Model not loaded: offline-diarizer");
    }
    try {
        // With models but no timed embeddings, cluster reports that no speech was detected.
        manager().cluster(empty);
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
}

}  // namespace
}  // namespace vocalith
