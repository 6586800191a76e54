/*
 * Exercises StyleTTS2Synthesizer against a fake StyleTTS2 model chain loaded from a temporary
 * folder with the hub offline, checking output length, bucket choice, seeding and refused inputs.
 * Every store comes from the fixture: loadedStore wraps the fake chain's loader, storeWith swaps
 * in hand-made models for files whose names start with given prefixes, and run lazily creates one
 * synthesizer that later calls reuse. The expected sample counts follow from frames of 300 samples
 * and a fixed 50-sample tail trim, so one token of id 1 (two frames) yields 600 samples before
 * trimming. Errors are caught through test::styleTTS2ErrorKind, which returns the kind and, when
 * given a string, the message text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/StyleTTS2/FakeStyleTTS2Chain.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ErrorKind.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::TempDir;

class StyleTTS2SynthesizerTest : public testing::Test {
protected:
    // Runs before each test, so every store built here finds its files locally; TearDown turns
    // offline mode back off so the setting does not carry into the next test.
    void SetUp() override {
        // Every model file in place, buckets included, and the hub switched off: nothing is fetched.
        ModelHub::setOfflineMode(true);
        // Each model named by ModelNames::StyleTTS2::allModels gets its own folder under
        // temp/styletts2 holding a placeholder model.json.
        for (const auto& name : ModelNames::StyleTTS2::allModels()) quillet::test::writeFile(temp / "styletts2" / name / "model.json", "{}");
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // Each call makes a new store on the fake chain's loader and loads it at once, so callers get
    // ready models without calling loadIfNeeded themselves.
    std::shared_ptr<StyleTTS2ModelStore> loadedStore() {
        auto store = std::make_shared<StyleTTS2ModelStore>(temp.path(), ml::ComputeUnits::cpuOnly, chain.loader());
        store->loadIfNeeded();
        return store;
    }
    // Defaults are seed 7 and style weights 0.3 and 0.7; the synthesizer is built on first use and
    // reused, so a test that changes the chain afterwards must reset it to get a new store.
    std::vector<float> run(const std::vector<int32_t>& ids, uint64_t seed = 7, float alpha = 0.3f, float beta = 0.7f) {
        if (!synthesizer) synthesizer = std::make_unique<StyleTTS2Synthesizer>(loadedStore());
        // The literal 3 is the mel frame count and has to agree with mel's 80 x 3 values.
        return synthesizer->synthesize(ids, mel, 3, alpha, beta, seed);
    }

    using Replacements = std::vector<std::pair<std::string, std::shared_ptr<const ml::Model>>>;
    // A store whose models of the files starting with a replacement's prefix are that replacement; the rest
    // are the fake chain's.
    std::shared_ptr<StyleTTS2ModelStore> storeWith(Replacements replacements) {
        // Copied into the lambda by value, so the loader stays usable after this function returns.
        auto inner = chain.loader();
        auto store = std::make_shared<StyleTTS2ModelStore>(
            temp.path(), ml::ComputeUnits::cpuOnly,
            [inner, replacements](const fs::path& path, const ml::ModelConfiguration& configuration) {
                // Replacements are tried in order and the first whose prefix begins the file name
                // wins; rfind at position 0 is a starts-with test, so prefix bert matches any file
                // name beginning with bert.
                for (const auto& [prefix, model] : replacements)
                    if (path.filename().string().rfind(prefix, 0) == 0) return model;
                // Files that no prefix matches fall through to the fake chain's own models.
                return inner(path, configuration);
            });
        store->loadIfNeeded();
        return store;
    }

    TempDir temp;
    // Records predictions and BERT token axes seen by its models, and its waveformExtra shifts how
    // many samples the waveform stage emits.
    test::FakeStyleTTS2Chain chain;
    // Created lazily by run; resetting it makes the next run build a new synthesizer over a
    // freshly loaded store.
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer;
    // 80 mel bands by 3 frames, every value 0.5.
    std::vector<float> mel = std::vector<float>(80 * 3, 0.5f);
};

TEST_F(StyleTTS2SynthesizerTest, TokenCountsPickTheirBucket) {
    // Id 1 lasts two frames of 300 samples; the last 50 samples are trimmed.
    struct Case { size_t tokens; int64_t axis; };
    // The token axis is padded up to the smallest bucket that fits: 1 and 57 tokens both land in
    // 57, 58 moves up to 64, and 128 and 256 fit exactly.
    for (const Case c : {Case{1, 57}, Case{57, 57}, Case{58, 64}, Case{128, 128}, Case{256, 256}}) {
        const auto samples = run(std::vector<int32_t>(c.tokens, 1));
        // For 57 tokens: 57 x 600 = 34200 samples, less the 50-sample trim, gives 34150.
        EXPECT_EQ(samples.size(), c.tokens * 600 - 50) << c.tokens;
        // back() is the axis of the latest BERT call, which is this case's.
        EXPECT_EQ(chain.record->bertTokenAxis.back(), c.axis) << c.tokens;
    }
    // Counter snapshot; 257 is one past the largest bucket, so the call has to fail while choosing
    // a bucket.
    const int before = chain.record->predictions.load();
    std::string text;
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { run(std::vector<int32_t>(257, 1)); }, &text),
              StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(text, "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    EXPECT_EQ(chain.record->predictions.load(), before);  // refused before any model ran
}

TEST_F(StyleTTS2SynthesizerTest, DurationsFollowTheLogitsAndEveryTokenGetsAFrame) {
    // Ids 0, 1, 2 last 1, 2, 3 frames (the fake's rule): 6 frames.
    EXPECT_EQ(run({0, 1, 2}).size(), 6u * 300 - 50);
    // Id 3 still comes out as one full frame, 300 - 50 = 250 samples, so each token is given at
    // least a frame.
    EXPECT_EQ(run({3}).size(), 300u - 50);
}

TEST_F(StyleTTS2SynthesizerTest, TheSeedDecidesTheStyle) {
    const std::vector<int32_t> ids{0, 43, 16, 44};
    // Same ids and seed give identical samples even though the synthesizer is reused between the
    // two calls.
    EXPECT_EQ(run(ids, 7), run(ids, 7));
    EXPECT_EQ(run(ids, 0), run(ids, 0xDEADBEEFCAFEBABEull));
    // With both weights at 1 the seed-drawn style counts fully, so seeds 1 and 2 must give
    // different audio.
    EXPECT_NE(run(ids, 1, 1, 1), run(ids, 2, 1, 1));
    // With both weights 0 only the reference style is used, so the seed no longer shows.
    EXPECT_EQ(run(ids, 1, 0, 0), run(ids, 2, 0, 0));
}

TEST_F(StyleTTS2SynthesizerTest, TailTrimAndRefusedInputs) {
    // waveformExtra = -550: one token of id 1 makes 600 samples, plus -550 leaves 50, and the
    // 50-sample trim then empties the output.
    chain.waveformExtra = 50 - 600;  // one token of two frames: 50 samples out
    EXPECT_TRUE(run({1}).empty());
    // The next run builds a new synthesizer over a freshly loaded store from the fake chain.
    synthesizer.reset();
    chain.waveformExtra = 51 - 600;
    // 51 - 600 leaves 51 samples; after the 50-sample trim exactly one remains.
    EXPECT_EQ(run({1}).size(), 1u);

    // An empty id list is a shape error, not empty audio.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { run({}); }), StyleTTS2Error::Kind::invalidTensorShape);
    // 79 floats for 1 frame is one short of the 80 mel bands a frame needs.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { synthesizer->synthesize({1}, std::vector<float>(79), 1, 0, 0, 1); }),
              StyleTTS2Error::Kind::invalidTensorShape);
    // Zero frames with an empty mel is refused the same way.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { synthesizer->synthesize({1}, {}, 0, 0, 0, 1); }), StyleTTS2Error::Kind::invalidTensorShape);

    // A store unloaded under the synthesizer.
    auto store = loadedStore();
    // The synthesizer shares ownership of the store, so unloading it here leaves the synthesizer
    // holding an unloaded store.
    StyleTTS2Synthesizer orphan(store);
    store->unload();
    // Synthesis over the unloaded store reports notInitialized.
    EXPECT_EQ(test::styleTTS2ErrorKind([&] { orphan.synthesize({1}, mel, 3, 0, 0, 1); }), StyleTTS2Error::Kind::notInitialized);
}

TEST_F(StyleTTS2SynthesizerTest, HostileModelOutputsAreRefusedBeforeTheyAreRead) {
    using DT = ml::DataType;
    using Dict = ml::FeatureProvider::Dictionary;
    using Fake = test::FakeStyleTTS2Chain;
    // Each case pairs the replacement models with the exact error kind and message the synthesizer
    // has to produce.
    struct Case {
        const char* name;
        Replacements models;
        StyleTTS2Error::Kind kind;
        std::string text;
    };
    // BERT whose d_en has an empty batch: the right rank and token axis, but no values to trim.
    ml::ModelDescription bert;
    bert.inputs = {Fake::feature("tokens", DT::int32, 2), Fake::feature("attention_mask", DT::int32, 2)};
    bert.outputs = {Fake::feature("a_hidden", DT::float32, 3), Fake::feature("b_d_en", DT::float32, 3)};
    auto emptyBatch = ml::FunctionModel::make(bert, [](const ml::FeatureProvider& in, ml::ModelState*) {
        // t is the padded token axis, 57 for the single token used below, which is why the message
        // ends with 57.
        const int64_t t = in.multiArray("tokens").shape()[1];
        // b_d_en has shape [0, 2, t]: no batch rows at all.
        return ml::FeatureProvider(Dict{{"a_hidden", Fake::floats(std::vector<float>(static_cast<size_t>(3 * t)), {1, t, 3})},
                                        {"b_d_en", ml::MultiArray({0, 2, t}, DT::float32)}});
    });
    // A duration predictor with a very wide last axis: every token lasts 40000 frames, which 256 tokens
    // would expand into a 256 x 10240000 alignment matrix. The stages after it must not run.
    ml::ModelDescription durations;
    durations.inputs = {Fake::feature("d_en", DT::float32, 3), Fake::feature("s", DT::float32, 2),
                        Fake::feature("text_mask", DT::float32, 2)};
    durations.outputs = {Fake::feature("d", DT::float32, 3), Fake::feature("logits", DT::float32, 3)};
    // 40000 is above the 32768-frame limit in the expected message, so one token is already too
    // long.
    constexpr int64_t bins = 40000;
    auto wide = ml::FunctionModel::make(durations, [](const ml::FeatureProvider& in, ml::ModelState*) {
        // n is the token axis of d_en; the logits get n x 40000 bins, all 30.
        const int64_t n = in.multiArray("d_en").shape()[2];
        return ml::FeatureProvider(
            Dict{{"d", Fake::floats(std::vector<float>(static_cast<size_t>(2 * n)), {1, n, 2})},
                 {"logits", Fake::floats(std::vector<float>(static_cast<size_t>(n * bins), 30.0f), {1, n, bins})}});
    });
    ml::ModelDescription f0;
    f0.inputs = {Fake::feature("en", DT::float32, 3), Fake::feature("s", DT::float32, 2)};
    f0.outputs = {Fake::feature("f0", DT::float32, 2), Fake::feature("har", DT::float32, 3), Fake::feature("n", DT::float32, 2)};
    // Stands in for the F0 stage: if the huge durations got through, this throw would surface as a
    // different error and the case would fail.
    auto mustNotRun = ml::FunctionModel::make(f0, [](const ml::FeatureProvider&, ml::ModelState*) -> ml::FeatureProvider {
        throw std::runtime_error("must not run");
    });
    // The first case replaces only BERT; the second replaces the duration predictor and the F0
    // stage.
    for (const Case& c : {Case{"empty d_en batch", {{"bert", emptyBatch}}, StyleTTS2Error::Kind::invalidTensorShape,
                               "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [0, 2, 57]"},
                          Case{"huge durations", {{"duration_predictor", wide}, {"fused_f0n_har_source", mustNotRun}},
                               StyleTTS2Error::Kind::inferenceFailed,
                               "StyleTTS2 duration_predictor inference failed: predicted 40000 frames, more than the "
                               "32768 the chain takes"}}) {
        // A new store and synthesizer per case, so one case's replacements never reach the other.
        StyleTTS2Synthesizer hostile(storeWith(c.models));
        std::string text;
        // One token, seed 1, weights 0.3 and 0.7; the full message is compared below, not just the
        // kind.
        EXPECT_EQ(test::styleTTS2ErrorKind([&] { hostile.synthesize({1}, mel, 3, 0.3f, 0.7f, 1); }, &text), c.kind) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

}  // namespace
}  // namespace vocalith
