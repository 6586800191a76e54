/*
 * Exercises the Mirova backend against the scripted models of FakeMirovaModels. It covers the
 * symbol table, the resource downloader against an offline cache and a local TestHub, and
 * MirovaSynthesizer's token and frame limits, bucket choice, seeding, fading and clamping. It also
 * covers MirovaManager's chunking, pauses, per-chunk seeds and lifecycle. MirovaFixture writes
 * placeholder model folders and builds one loaded store lazily, so a single store and its load
 * records span a test. Expected sizes follow from the fake's durations: each non-blank id lasts
 * one frame of 256 samples unless logw is changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Mirova/FakeMirovaModels.hpp"
#include "Vocalith/TTS/Mirova/MirovaConstants.hpp"
#include "Vocalith/TTS/Mirova/MirovaError.hpp"
#include "Vocalith/TTS/Mirova/MirovaManager.hpp"
#include "Vocalith/TTS/Mirova/MirovaResourceDownloader.hpp"
#include "Vocalith/TTS/Mirova/MirovaSymbols.hpp"
#include "Vocalith/TTS/Mirova/MirovaSynthesizer.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;
using Ids = std::vector<int32_t>;

// Returns the what() text of a MirovaError. When nothing throws, it records a failure and returns
// an empty string, so the comparison fails too.
template <class F>
std::string mirovaError(F&& f) {
    try {
        f();
    } catch (const MirovaError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no MirovaError";
    return {};
}

TEST(MirovaSymbolsTest, IdsByScalar) {
    // The scalar map has one key fewer than the symbol list.
    EXPECT_EQ(MirovaSymbols::symbols().size(), 178u);
    EXPECT_EQ(MirovaSymbols::scalarToID().size(), 177u);
    // A blank 0 goes before, between and after every id; an empty list still yields one blank.
    EXPECT_EQ(MirovaSymbols::intersperse({5, 7}), (Ids{0, 5, 0, 7, 0}));
    EXPECT_EQ(MirovaSymbols::intersperse({}), (Ids{0}));
    // Blank, space, letters, schwa; digits and Cyrillic are dropped; the apostrophe takes its later id and
    // the combining mark has an id of its own (unlike StyleTTS2's table).
    EXPECT_EQ(MirovaSymbols::sequence("_ Aa\u0259"), (Ids{0, 16, 17, 43, 83}));
    EXPECT_EQ(MirovaSymbols::sequence("1\u0434'"), (Ids{176}));
    // The apostrophe, the combining mark and the last scalar take 176, 175 and 177.
    EXPECT_EQ(MirovaSymbols::sequence("'\u0329\u1D7B"), (Ids{176, 175, 177}));
}

class MirovaFixture : public testing::Test {
  protected:
    // Offline mode plus a placeholder model.json in each required model folder lets the downloader
    // find micro in the cache without any network.
    void SetUp() override {
        ModelHub::setOfflineMode(true);
        for (const auto& name : ModelNames::Mirova::requiredModels())
            writeFile(repo / name / "model.json", "{}");
    }
    // Offline mode is a global switch, so it is reset for the next test.
    void TearDown() override { ModelHub::setOfflineMode(false); }

    std::shared_ptr<MirovaModelStore> loadedStore() {
        // Micro variant on CPU with the fake's loader, so no real model files are read.
        auto store = std::make_shared<MirovaModelStore>(MirovaVariant::micro(), models,
                                                        ml::ComputeUnits::cpuOnly, fake.loader());
        store->loadIfNeeded();
        return store;
    }
    // Ids whose non-blank tokens last `frames` frames in total (one each).
    static Ids tokensFor(int frames) {
        // n copies of id 43 interspersed make 2n + 1 ids, and with default durations n frames.
        return MirovaSymbols::intersperse(Ids(static_cast<size_t>(frames), 43));
    }
    std::vector<float> run(const Ids& ids, float noiseScale = 0.667f, float speed = 1.0f, uint64_t seed = 5) {
        // Created on first use and then reused, so load counts cover the whole test.
        if (!store) store = loadedStore();
        return MirovaSynthesizer{store, MirovaVariant::micro()}.synthesize(ids, noiseScale, speed, seed);
    }
    void durationOfFirstToken(float frames) {
        // exp(log(frames)) gives id 43 that many frames, while blanks stay at zero.
        fake.state->logw = [frames](int32_t token) {
            return token == 43 ? std::log(frames) : -std::numeric_limits<float>::infinity();
        };
    }

    TempDir temp;
    // HOME points into the temporary folder, so the lexicon cache path resolves there.
    ScopedEnv home{"HOME", (temp / "home").string()};
    fs::path models = temp / "Models";
    fs::path repo = models / "mirova-v2-coreml" / "micro";
    test::FakeMirovaModels fake;
    std::shared_ptr<MirovaModelStore> store;
};

TEST_F(MirovaFixture, DownloaderFindsTheCacheOrFetchesTheVariantsRepository) {
    // The micro cache is found and its folder is returned.
    EXPECT_EQ(MirovaResourceDownloader::ensureModels(MirovaVariant::micro(), models), repo);
    // Nano has a folder of its own, so micro's files do not satisfy it; offline, its fetch fails.
    EXPECT_EQ(mirovaError([&] {
                  MirovaResourceDownloader::ensureModels(MirovaVariant::nano(), models);
              }).rfind("Mirova model download failed: ", 0),
              0u);

    // Online again, with REGISTRY_URL aimed at a local TestHub that serves only nano's files.
    ModelHub::setOfflineMode(false);
    TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    for (const auto& name : ModelNames::Mirova::requiredModels())
        hub.addFile(Repo::mirovaNano.remotePath(), "nano/" + name + "/model.json", "{}");
    EXPECT_EQ(MirovaResourceDownloader::ensureModels(MirovaVariant::nano(), models),
              models / "mirova-v2-coreml" / "nano");
    // The fetched files land under the nano folder, including the largest synthesizer bucket.
    EXPECT_TRUE(
        fs::exists(models / "mirova-v2-coreml" / "nano" / "synthesizer_f2048.mlmodelc" / "model.json"));
}

TEST_F(MirovaFixture, TokenCountsAndFrameBuckets) {
    // 255 frames come from 511 ids. 256 frames would need 513, so dropping the trailing blank
    // reaches exactly the 512 limit.
    EXPECT_EQ(run(tokensFor(255)).size(), 255u * 256);  // 511 ids
    auto ids = tokensFor(256);
    ids.pop_back();  // 512 ids
    EXPECT_EQ(run(ids).size(), 256u * 256);
    ids.push_back(0);
    EXPECT_EQ(mirovaError([&] { run(ids); }),
              "Mirova input processing failed: token count 513 out of range (1...512)");
    EXPECT_EQ(mirovaError([&] { run({}); }),
              "Mirova input processing failed: token count 0 out of range (1...512)");

    struct Case {
        int frames;
        int64_t bucket;
    };
    // Each case asks for frames − 0.5, which rounds up to frames. The bucket is the smallest of
    // 256, 384, 1024 and 2048 that fits, and the output is cut back to the real frame count.
    for (const Case c :
         {Case{256, 256}, Case{257, 384}, Case{1024, 1024}, Case{1025, 2048}, Case{2048, 2048}}) {
        durationOfFirstToken(static_cast<float>(c.frames) - 0.5f);
        const auto samples = run({0, 43, 0});
        EXPECT_EQ(fake.state->buckets.back(), c.bucket) << c.frames;
        EXPECT_EQ(samples.size(), static_cast<size_t>(c.frames) * 256) << c.frames;  // cut to the real frames
    }
    const size_t runs = fake.state->buckets.size();
    // 2048.5 rounds up to 2049, more than the largest bucket. The refusal comes before any
    // synthesizer call, so the bucket record does not grow.
    durationOfFirstToken(2048.5f);
    EXPECT_EQ(mirovaError([&] {
                  run({0, 43, 0});
              }),
              "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(fake.state->buckets.size(), runs);
    // Each bucket file was loaded once, however often it ran.
    EXPECT_EQ(std::count(fake.state->loads.begin(), fake.state->loads.end(), "synthesizer_f2048.mlmodelc"),
              1);
}

TEST_F(MirovaFixture, SeedsNoiseAndFade) {
    const Ids ids = tokensFor(10);
    // Equal seeds give equal output, seed 0 matches the explicit value, and a different seed
    // differs.
    EXPECT_EQ(run(ids, 0.667f, 1.0f, 5), run(ids, 0.667f, 1.0f, 5));
    EXPECT_EQ(run(ids, 0.667f, 1.0f, 0), run(ids, 0.667f, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(run(ids, 0.667f, 1.0f, 5), run(ids, 0.667f, 1.0f, 6));

    // Without noise the latent is the prior mean (id 43 * 0.01) on every frame; the ends fade over 120
    // samples.
    const auto quiet = run(ids, 0.0f);
    // 10 frames × 256 samples.
    ASSERT_EQ(quiet.size(), 2560u);
    EXPECT_FLOAT_EQ(quiet[1000], 0.43f);
    EXPECT_EQ(quiet.front(), 0.0f);
    EXPECT_EQ(quiet.back(), 0.0f);
    // The fade is linear: sample 60 of 120 is at half level, and sample 120 is at full.
    EXPECT_FLOAT_EQ(quiet[60], 0.43f * 0.5f);
    EXPECT_FLOAT_EQ(quiet[120], 0.43f);

    // A single sample is returned as it is. With two samples, both lie on the fade ends and come
    // out as zero.
    fake.state->audio = std::vector<float>{0.5f};
    EXPECT_EQ(run(ids), (std::vector<float>{0.5f}));
    fake.state->audio = std::vector<float>{0.5f, 0.5f};
    EXPECT_EQ(run(ids), (std::vector<float>{0.0f, 0.0f}));
    // Out-of-range samples are clamped and a NaN sample is silence.
    std::vector<float> loud(300, 4.0f);
    loud[150] = std::numeric_limits<float>::quiet_NaN();
    loud[151] = -9.0f;
    fake.state->audio = loud;
    // Samples are clamped to [−1, 1], and NaN becomes 0.
    const auto clamped = run(ids);
    EXPECT_EQ(clamped[150], 0.0f);
    EXPECT_EQ(clamped[151], -1.0f);
    EXPECT_EQ(clamped[200], 1.0f);
}

TEST_F(MirovaFixture, SpeedScalesDurationsAndBadSpeedsAreRefused) {
    const Ids one{0, 43, 0};
    // One frame at speed 1. At speed 2, half a frame still rounds up to one, and at speed 0.5 it
    // doubles to two.
    EXPECT_EQ(run(one, 0.667f, 1.0f).size(), 256u);
    EXPECT_EQ(run(one, 0.667f, 2.0f).size(), 256u);
    EXPECT_EQ(run(one, 0.667f, 0.5f).size(), 512u);
    // Zero, negative, NaN and infinite speeds are all refused with the speed message.
    for (float speed :
         {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
        EXPECT_EQ(
            mirovaError([&] { run(one, 0.667f, speed); }).rfind("Mirova input processing failed: speed ", 0),
            0u)
            << speed;

    // A duration of −∞ for every id means every token lasts zero frames.
    fake.state->logw = [](int32_t) { return -std::numeric_limits<float>::infinity(); };
    EXPECT_EQ(mirovaError([&] { run(one); }),
              "Mirova input processing failed: predicted zero total duration");
    fake.state->logw = [](int32_t) { return std::numeric_limits<float>::quiet_NaN(); };
    EXPECT_EQ(mirovaError([&] { run(one); }),
              "Mirova input processing failed: predicted duration is not a number");
    // An infinite duration gets past the earlier checks and is refused by the bucket-size message.
    fake.state->logw = [](int32_t) { return std::numeric_limits<float>::infinity(); };
    EXPECT_EQ(mirovaError([&] { run(one); }).rfind("Predicted duration ", 0), 0u);
}

TEST_F(MirovaFixture, ShortOrMissingOutputsAreRefused) {
    // m_p then holds C × 100 values where the synthesizer reads C × 512, and the size check names
    // the output.
    fake.state->priorLength = 100;  // fewer than C x 512 values
    EXPECT_EQ(mirovaError([&] {
                  run({0, 43, 0});
              }).rfind("Mirova model prediction failed: output 'm_p' holds ", 0),
              0u);

    auto unloaded = loadedStore();
    // An unloaded store makes the synthesizer report that the backend is not initialized.
    unloaded->unload();
    EXPECT_EQ(mirovaError([&] {
                  MirovaSynthesizer{unloaded, MirovaVariant::micro()}.synthesize({0, 43, 0}, 1, 1, 1);
              }),
              "Mirova backend is not initialized; call initialize() first.");
}

class MirovaManagerTest : public MirovaFixture {
  protected:
    // The manager gets the fake loader and a G2P that turns any text into the single phoneme "a".
    MirovaManager::Seams seams() {
        MirovaManager::Seams s;
        s.modelLoader = fake.loader();
        s.g2p = [](const std::string&) -> std::optional<std::vector<std::string>> {
            return std::vector<std::string>{"a"};
        };
        return s;
    }
    // Noise scale 0 by default, with speed 1, so outputs depend only on frame counts and token
    // ids.
    std::unique_ptr<MirovaManager> ready(float noiseScale = 0.0f) {
        auto manager = std::make_unique<MirovaManager>(MirovaVariant::micro(), models,
                                                       ml::ComputeUnits::cpuOnly, noiseScale, 1.0f, seams());
        manager->initialize();
        return manager;
    }
};

TEST_F(MirovaManagerTest, PausesFollowTheLastPunctuationOfEachChunk) {
    struct Case {
        const char* chunk;
        int samples;
    };
    // The pause depends on the last character: ? 6720, ! 5760, . 5280, ; 3840, : 3120, , 2160 and
    // 1920 otherwise. Spaces and tabs after it are skipped but a newline is not, so "a.\n" gets
    // the default.
    for (const Case c :
         {Case{"", 1920}, Case{" \t ", 1920}, Case{"a?", 6720}, Case{"a! ", 5760}, Case{"a.\t", 5280},
          Case{"a;", 3840}, Case{"a:", 3120}, Case{"a,", 2160}, Case{"ab", 1920}, Case{"a.\n", 1920}})
        EXPECT_EQ(MirovaManager::pauseSamples(c.chunk), c.samples) << c.chunk;

    auto manager = ready();
    EXPECT_EQ(manager->sampleRate(), 24000);
    // A first chunk of 237 letters and a full stop, then "bb": 238 frames, 5280 zeros, 2 frames.
    const std::string first = std::string(237, 'a') + ".";
    const auto samples = manager->synthesizeIpa(first + " bb", 1);
    ASSERT_EQ(samples.size(), 238u * 256 + 5280 + 2 * 256);
    // The last sample of the first chunk and the first of the second are zero through the fade,
    // and the pause between them is silent.
    for (size_t i = 238 * 256 - 1; i < 238 * 256 + 5280 + 1; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
    EXPECT_NE(samples[238 * 256 - 200], 0.0f);
    EXPECT_NE(samples[238 * 256 + 5280 + 256], 0.0f);

    // A first chunk with nothing speakable adds no samples but still sets the pause before the next one.
    const auto skipped = manager->synthesizeIpa(std::string(238, '1') + " bb", 1);
    // 238 digits give no ids, so only the default pause of 1920 precedes "bb". The first sample of
    // "bb" also fades to zero, hence 1921 zeros.
    ASSERT_EQ(skipped.size(), 1920u + 2 * 256);
    for (size_t i = 0; i < 1921; ++i) ASSERT_EQ(skipped[i], 0.0f) << i;

    // Empty input has no speakable phonemes at all, while "123" gets past that check but yields no
    // audio.
    EXPECT_EQ(mirovaError([&] { manager->synthesizeIpa("", 1); }),
              "Mirova input processing failed: no speakable phonemes in input");
    EXPECT_EQ(mirovaError([&] { manager->synthesizeIpa("123", 1); }),
              "Mirova input processing failed: synthesis produced no audio");
}

TEST_F(MirovaManagerTest, ChunkSeedsCountUpWithWrapAround) {
    // With noise on, equal seeds must still give equal output.
    auto manager = ready(0.667f);
    const std::string text = std::string(237, 'a') + ". bb";
    EXPECT_EQ(manager->synthesizeIpa(text, 3), manager->synthesizeIpa(text, 3));
    // The second chunk of seed 2^64 - 1 runs with seed 0, which stands for the default seed.
    const auto wrapped = manager->synthesizeIpa(text, std::numeric_limits<uint64_t>::max());
    const auto second = MirovaSynthesizer{loadedStore(), MirovaVariant::micro()}.synthesize(
        MirovaSymbols::intersperse(MirovaSymbols::sequence("bb")), 0.667f, 1.0f, 0x9E3779B97F4A7C15ull);
    ASSERT_GE(wrapped.size(), second.size());
    EXPECT_TRUE(
        std::equal(second.begin(), second.end(), wrapped.end() - static_cast<std::ptrdiff_t>(second.size())));
}

TEST_F(MirovaManagerTest, LifecycleAndTheFrontEnd) {
    MirovaManager manager(MirovaVariant::micro(), models, ml::ComputeUnits::cpuOnly, 0.0f, 1.0f, seams());
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(mirovaError([&] { manager.synthesizeText("hello", 1); }),
              "Mirova backend is not initialized; call initialize() first.");
    // No lexicon and nothing to fetch it from: the models still load and the G2P-only path speaks.
    ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};
    // REGISTRY_URL points at port 9 on localhost, so the lexicon fetch fails and initialize has to
    // go on without it. Placeholder G2P model folders let it find those models in the cache.
    for (const auto& name : ModelNames::G2P::requiredModels()) writeFile(models / "kokoro" / name / "x", "x");
    manager.initialize();
    // A second initialize loads nothing more, as the single encoder load shows.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(std::count(fake.state->loads.begin(), fake.state->loads.end(), "encoder.mlmodelc"), 1);
    // The fake G2P yields one "a", which lasts one frame.
    EXPECT_EQ(manager.synthesizeText("hello", 1).size(), 256u);  // the fake G2P's one "a"
    EXPECT_EQ(mirovaError([&] { manager.synthesizeText("   ", 1); }),
              "Mirova input processing failed: no speakable phonemes in input");

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(mirovaError([&] { manager.synthesizeIpa("a", 1); }),
              "Mirova backend is not initialized; call initialize() first.");

    // With the lexicon in place, words come from it.
    writeFile(temp / "home" / ".cache" / "vocalith" / "Models" / "kokoro" / "us_lexicon_cache.json",
              R"({"lower": {"hello": ["h", "ə", "l", "o", "ʊ"]}, "caseSensitive": {}})");
    manager.initialize();
    // The lexicon gives five phonemes for "hello", so five frames instead of the G2P's one.
    EXPECT_EQ(manager.synthesizeText("hello", 1).size(), 5u * 256);
}

TEST_F(MirovaManagerTest, HostilePhonemesAndCleanupUnderConcurrentCallers) {
    auto manager = ready();
    // One character of 300 marks that are all in the table: far more ids than the encoder takes.
    std::string cluster = "a";
    // 1 + 300 scalars, each with an id, intersperse to 603 ids.
    for (int i = 0; i < 300; ++i) cluster += "\u0329";
    EXPECT_EQ(mirovaError([&] { manager->synthesizeIpa(cluster, 1); }),
              "Mirova input processing failed: token count 603 out of range (1...512)");
    // The invalid bytes are dropped, leaving " a ": three ids and three frames.
    EXPECT_EQ(manager->synthesizeIpa("\xff\xfe a \xc3", 1).size(), 3u * 256);  // the broken bytes are dropped

    const std::string text = std::string(237, 'a') + ". bb";
    const size_t whole = manager->synthesizeIpa(text, 1).size();
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    // Three callers make five calls each while another thread cycles cleanup and initialize. Each
    // call must either return the full length or fail as not initialized.
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                try {
                    EXPECT_EQ(manager->synthesizeIpa(text, 1).size(), whole);
                } catch (const MirovaError& error) {
                    EXPECT_EQ(std::string(error.what()),
                              "Mirova backend is not initialized; call initialize() first.");
                }
                ++done;
            }
        });
    std::thread churn([&] {
        while (!stop) {
            manager->cleanup();
            manager->initialize();
        }
    });
    for (auto& caller : callers) caller.join();
    stop = true;
    churn.join();
    // All 15 calls finished, and the manager still produces the full output after the cycling
    // stops.
    EXPECT_EQ(done.load(), 15);
    EXPECT_EQ(manager->synthesizeIpa(text, 1).size(), whole);
}

}  // namespace
}  // namespace vocalith
