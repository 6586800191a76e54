/*
 * Checks Supertonic3ModelStore against the fake loader from FakeModelFixture. Each test writes a
 * repository under a temp directory, builds a store over it, and compares the loads the fakes
 * record with what the scenario expects. The tests cover lazy loading of the three fixed models,
 * on-demand shape buckets for the vector estimator, and compute units chosen per estimator
 * variant. They also cover all-or-nothing loads, tts.json parsing with a fallback to defaults,
 * download failures raised before any load, and a single load under concurrent first use. Most
 * expectations are whole error messages, read through text().
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Supertonic3Fakes.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Supertonic3/Assets/Supertonic3ModelStore.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

using namespace supertonic3test;
using quillet::test::CaptureFd;
using quillet::test::TempDir;
using Q = Supertonic3Quantization::Kind;
using VE = Supertonic3VectorEstimator;
using Units = ml::ComputeUnits;

// Runs body and keeps only the message half of the (kind, message) pair that failure returns, so
// tests can compare full error descriptions.
std::string text(const std::function<void()>& body) {
    return failure(body).second;
}

class Supertonic3ModelStoreTest : public FakeModelFixture {
  protected:
    // Every store here reads the shared temp repository and records its loads in fakes; units
    // default to all, so tests that omit them see the store's own per-model choices.
    Supertonic3ModelStore store(VE variant, Units units = Units::all) {
        return Supertonic3ModelStore(temp.path(), units, variant, fakes.loader());
    }
    // File names in load order, relative to the repository directory, as the fakes record them; a
    // model loaded twice would show up twice.
    std::vector<std::string> loadedFiles() {
        std::vector<std::string> files;
        for (const auto& load : fakes.loads) files.push_back(load.file);
        return files;
    }
};

TEST_F(Supertonic3ModelStoreTest, BucketsLoadOnFirstUseAndStay) {
    writeRepository(temp.path(), "ane-int4");
    auto s = store(VE::aneBucketed(Q::int4));
    // Before loadIfNeeded every accessor, including the bucketed estimator and the indexer path,
    // refuses with notInitialized instead of loading on its own.
    EXPECT_EQ(text([&] { s.vectorEstimator(100); }), Supertonic3Error::notInitialized().description());
    EXPECT_EQ(text([&] { s.textEncoder(); }), Supertonic3Error::notInitialized().description());
    EXPECT_EQ(text([&] { s.unicodeIndexerURL(); }), Supertonic3Error::notInitialized().description());

    s.loadIfNeeded();
    // The first load covers only the three fixed models; no estimator bucket is loaded until a
    // length asks for one.
    EXPECT_EQ(loadedFiles(), (std::vector<std::string>{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc",
                                                       "Vocoder.mlmodelc"}));
    EXPECT_EQ(s.unicodeIndexerURL(), temp / "supertonic-3" / "unicode_indexer.json");

    const auto first = s.vectorEstimator(100);
    // Lengths round up to the next bucket: 100 goes to 128, 129 to 256, and 512 stays 512, so the
    // two later requests add two loads, taking the count from 4 to 6.
    EXPECT_EQ(first.paddedLength, 128);
    EXPECT_EQ(fakes.loads.back().file, "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc");
    // Buckets run on CPU and Neural Engine even though this store was built with Units::all.
    EXPECT_EQ(fakes.loads.back().units, Units::cpuAndNeuralEngine);
    const auto second = s.vectorEstimator(120);
    // 120 also falls in the 128 bucket, so the cached model is returned and the load count stays
    // at 4.
    EXPECT_EQ(second.model, first.model);
    EXPECT_EQ(fakes.loads.size(), 4u);
    EXPECT_EQ(s.vectorEstimator(129).paddedLength, 256);
    EXPECT_EQ(s.vectorEstimator(512).paddedLength, 512);
    EXPECT_EQ(fakes.loads.size(), 6u);
    // Lengths above the largest bucket are refused; only a dynamic estimator takes them.
    EXPECT_EQ(text([&] { s.vectorEstimator(513); }),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest shape bucket "
              "512; use a "
              "dynamic VectorEstimator");

    // A bucket that fails to load is not cached: the next request tries again.
    s.unload();
    // After unload the fixed models are refused, while the repository directory is kept and bucket
    // requests still reach the loader.
    EXPECT_EQ(text([&] { s.vocoder(); }), Supertonic3Error::notInitialized().description());
    EXPECT_EQ(s.repoDir(), temp / "supertonic-3");
    fakes.failingFile = "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc";
    EXPECT_EQ(text([&] { s.vectorEstimator(1); }),
              "Supertonic3 model appears corrupted: "
              "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc (cannot "
              "load VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc)");
    fakes.failingFile.reset();
    EXPECT_EQ(s.vectorEstimator(1).paddedLength, 128);
    // Deleting the 256 bundle after unload makes the request for 200, which pads to 256, report
    // the missing file instead of reusing a cached model.
    fs::remove_all(temp / "supertonic-3" / "VectorEstimatorVariants" / "VectorEstimator_L256_int4.mlmodelc");
    EXPECT_EQ(text([&] { s.vectorEstimator(200); }),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc");
}

// Fixed models always get the requested units, but the estimator's units depend on the variant.
// Dynamic int8 given all asks for CPU and GPU, yet keeps cpuOnly when given that; fp16 dynamic
// keeps the requested units.
TEST_F(Supertonic3ModelStoreTest, ComputeUnitsPerVariant) {
    struct Case {
        VE variant;
        std::optional<std::string> download;
        Units units;
        std::string estimatorFile;
        Units estimatorUnits;
    };
    const Case cases[] = {
        {VE::dynamic(Q::int8), "dyn-int8", Units::all,
         "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", Units::cpuAndGPU},
        {VE::dynamic(Q::int8), "dyn-int8", Units::cpuOnly,
         "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc", Units::cpuOnly},
        {VE::fp16Dynamic(), std::nullopt, Units::cpuAndNeuralEngine, "VectorEstimator.mlmodelc",
         Units::cpuAndNeuralEngine},
    };
    for (const Case& c : cases) {
        // A fresh repository per case keeps one case's files from serving another.
        TempDir root;
        writeRepository(root.path(), c.download);
        // Cleared so that indices 0 to 3 below refer to this case's four loads, with the estimator
        // last.
        fakes.loads.clear();
        Supertonic3ModelStore s(root.path(), c.units, c.variant, fakes.loader());
        s.loadIfNeeded();
        ASSERT_EQ(fakes.loads.size(), 4u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fakes.loads[i].units, c.units);
        EXPECT_EQ(fakes.loads[3].file, c.estimatorFile);
        EXPECT_EQ(fakes.loads[3].units, c.estimatorUnits);
        // Dynamic models take the latent as it is.
        EXPECT_EQ(s.vectorEstimator(1000).paddedLength, 1000);
        // Any length maps to the one estimator model loaded with the others.
        EXPECT_EQ(s.vectorEstimator(7).model, s.vectorEstimator(1000).model);
    }
}

TEST_F(Supertonic3ModelStoreTest, LoadIsWholeOrRepeated) {
    writeRepository(temp.path(), "dyn-int4");
    auto s = store(VE::dynamic(Q::int4));
    // A load that stops after the first model is not a load: the next call loads everything again.
    fakes.failingFile = "Vocoder.mlmodelc";
    // The vocoder fails after the text encoder has loaded; the error names the failing file.
    EXPECT_EQ(text([&] { s.loadIfNeeded(); }),
              "Supertonic3 model appears corrupted: Vocoder.mlmodelc (cannot load Vocoder.mlmodelc)");
    EXPECT_FALSE(s.isLoaded());
    // Models loaded before the failure stay reachable, yet the store does not count as loaded.
    EXPECT_NO_THROW(s.textEncoder());
    fakes.failingFile.reset();
    fakes.loads.clear();
    s.loadIfNeeded();
    EXPECT_TRUE(s.isLoaded());
    // The retry loads all four models again, not only the one that failed; the next call then
    // loads nothing more.
    EXPECT_EQ(fakes.loads.size(), 4u);
    s.loadIfNeeded();
    EXPECT_EQ(fakes.loads.size(), 4u);

    s.unload();
    EXPECT_FALSE(s.isLoaded());
    s.loadIfNeeded();
    // After unload the same four models are loaded again, bringing the count to 8.
    EXPECT_EQ(fakes.loads.size(), 8u);
}

// Each case writes its own tts.json. A well-formed file sets sample rate, chunk size, compress
// factor and latent dim; anything refused keeps the defaults and writes a warning to stderr.
TEST_F(Supertonic3ModelStoreTest, ConfigurationFromTtsJsonOrDefaults) {
    struct Case {
        std::string json;
        Supertonic3Config expected;
        bool warns;
    };
    const Case cases[] = {
        {R"({"ae":{"sample_rate":24000,"base_chunk_size":256},"ttl":{"chunk_compress_factor":4,"latent_dim":16}})",
         {{24000, 256}, {4, 16}},
         false},
        // A factor of zero would divide by zero in every synthesis: refused, defaults kept.
        {R"({"ae":{"sample_rate":24000,"base_chunk_size":256},"ttl":{"chunk_compress_factor":0,"latent_dim":16}})",
         Supertonic3Config::defaults(), true},
        {"{", Supertonic3Config::defaults(), true},
    };
    for (const Case& c : cases) {
        TempDir root;
        writeRepository(root.path(), "dyn-int8", c.json);
        Supertonic3ModelStore s(root.path(), Units::all, VE::dynamic(Q::int8), fakes.loader());
        // Capture starts before the load, so the warning written while decoding tts.json ends up
        // in logged.
        CaptureFd stderrText;
        s.loadIfNeeded();
        const std::string logged = stderrText.finish();
        EXPECT_EQ(s.config(), c.expected) << c.json;
        EXPECT_EQ(
            logged.find("Failed to decode tts.json (Supertonic3 tts.json load failed: ") != std::string::npos,
            c.warns)
            << logged;
        if (c.warns) {
            EXPECT_NE(logged.find("); using compile-time defaults"), std::string::npos) << logged;
        }
    }
}

TEST_F(Supertonic3ModelStoreTest, MissingFilesAreFetchedAndHubFailuresReported) {
    writeRepository(temp.path(), "dyn-int4");
    auto s = store(VE::aneBucketed(Q::int4));  // the bucket files are not there
    // Because the store wants files the repository lacks, it tries to fetch them; that fetch fails
    // and the error is raised before any model is loaded.
    const std::string message = text([&] { s.loadIfNeeded(); });
    EXPECT_EQ(message.rfind("Supertonic3 download failed: ", 0), 0u) << message;
    EXPECT_TRUE(fakes.loads.empty());
    EXPECT_FALSE(s.isLoaded());
}

// Four threads race on the first load and the first bucket request. Exactly one load per file, in
// this order, shows both steps are serialized.
TEST_F(Supertonic3ModelStoreTest, ConcurrentFirstUsesLoadOnce) {
    writeRepository(temp.path(), "ane-int8");
    auto s = store(VE::aneBucketed(Q::int8));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            s.loadIfNeeded();
            s.vectorEstimator(100);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(loadedFiles(), (std::vector<std::string>{
                                 "TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc"}));
}

}  // namespace
}  // namespace vocalith
