/*
 * Exercises KokoroAneV3Pipeline against FakeV3Chain, whose models append their names to order,
 * keep each call's inputs in seen keyed by model name, and follow a script that tests bend to
 * produce edge outputs. The pipeline checks its inputs and encodes tokens in the smallest fitting
 * text-encoder bucket. It then rounds and bounds durations and takes a fast decoder route when the
 * frame total fits a decoder bucket, or the legacy Noise, Vocoder and Tail route otherwise.
 * Failures arrive as KokoroAneV3Error with a kind and payload, and cancellation arrives as
 * CancellationError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Error.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Pipeline.hpp"
#include "KokoroAneFakeV3Chain.hpp"
#include "KokoroAneV3Fixtures.hpp"

using namespace vocalith;
namespace ml = platform::ml;
namespace fs = std::filesystem;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace {

using namespace kokoro_test::v3_chain;

// Builds count copies of a single id; the default 5 lies inside the accepted id range 0...177.
std::vector<int32_t> tokens(std::size_t count, int32_t id = 5) { return std::vector<int32_t>(count, id); }
// A 256-value style row with distinct entries i/256, so a test can tell which slice reached which
// model.
const std::vector<float> style = [] {
    std::vector<float> values(256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 256.0f;
    return values;
}();

// Returns the error's kind and payload; when nothing throws it returns invalidInput with "no
// error", a pair that no expectation here matches.
template <class F>
std::pair<KokoroAneV3Error::Kind, std::string> pipelineFailure(F&& body) {
    try {
        body();
    } catch (const KokoroAneV3Error& error) {
        return {error.kind(), error.payload()};
    }
    return {KokoroAneV3Error::Kind::invalidInput, "no error"};
}

// Gives tokens durations that total frames, all ones with the remainder on the last token: (2,
// 2001) gives {1, 2000}, and (10, 120) gives nine ones then 111.
std::vector<float> durationsSumming(int64_t tokens, int64_t frames) {
    std::vector<float> values(static_cast<std::size_t>(tokens), 1.0f);
    values.back() = static_cast<float>(frames - (tokens - 1));
    return values;
}

}  // namespace

TEST(KokoroAneV3PipelineTest, ValidatesInputsBeforeRunning) {
    FakeV3Chain chain;
    auto pipeline = chain.pipeline();
    // Every rejected case must produce this single message, whatever the fault.
    const std::string text = "Expected 2...512 valid tokens, finite 256-value style and positive speed";
    // The cases set the bounds: 2 and 512 tokens pass while 1 and 513 fail; id 177 passes while
    // 178 and -1 fail; the style must be 256 finite values; speed must be finite and lie between
    // 5.9604645e-8 and 65504, the smallest positive and largest finite half-precision values, so
    // 1e-9 and 65505 are refused.
    const struct {
        std::vector<int32_t> ids;
        std::vector<float> style;
        float speed;
        bool accepted;
    } cases[] = {
        {tokens(2), style, 1.0f, true},
        {tokens(512), style, 1.0f, true},
        {tokens(1), style, 1.0f, false},
        {tokens(513), style, 1.0f, false},
        {tokens(3, 177), style, 1.0f, true},
        {tokens(3, 178), style, 1.0f, false},
        {tokens(3, -1), style, 1.0f, false},
        {tokens(3), std::vector<float>(255, 0.1f), 1.0f, false},
        {tokens(3), [] { auto s = style; s[200] = NAN; return s; }(), 1.0f, false},
        {tokens(3), style, 0.0f, false},
        {tokens(3), style, -1.0f, false},
        {tokens(3), style, NAN, false},
        {tokens(3), style, INFINITY, false},
        {tokens(3), style, 1e-9f, false},
        {tokens(3), style, 65505.0f, false},
        {tokens(3), style, 5.9604645e-8f, true},
        {tokens(3), style, 65504.0f, true},
    };
    for (const auto& c : cases) {
        chain.order.clear();
        if (c.accepted) {
            EXPECT_NO_THROW(pipeline.synthesize(c.ids, c.style, c.speed)) << c.ids.size() << " " << c.speed;
        } else {
            EXPECT_EQ(pipelineFailure([&] { pipeline.synthesize(c.ids, c.style, c.speed); }).second, text)
                << c.ids.size() << " " << c.speed;
            // An empty order proves that each refusal happened before the first model ran.
            EXPECT_TRUE(chain.order.empty());
        }
    }
    // The speed reaches the duration model as a half.
    pipeline.synthesize(tokens(3), style, 65504.0f);
    // 65504 arrives unchanged because it is exactly representable as a half.
    EXPECT_EQ(chain.seen["PostAlbert"].multiArray("speed").value(0), 65504.0);
}

TEST(KokoroAneV3PipelineTest, TextEncoderBucketChoice) {
    FakeV3Chain chain;
    auto pipeline = chain.pipeline();
    // Up to 32 tokens use Albert_32 and up to 64 use Albert_64; 65 exceeds every bucket and goes
    // to the unbucketed Albert model at its exact width.
    const struct {
        std::size_t tokens;
        std::string key;
        int64_t width;
    } cases[] = {{20, "Albert_32", 32}, {32, "Albert_32", 32}, {33, "Albert_64", 64}, {65, "Albert", 65}};
    for (const auto& c : cases) {
        chain.order.clear();
        std::vector<int32_t> ids(c.tokens);
        // Ids cycle through 1...170, which keeps them inside the accepted range and nonzero, so
        // they differ from padding.
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(1 + i % 170);
        const auto result = pipeline.synthesize(ids, style, 1.0f);
        EXPECT_EQ(chain.order.front(), c.key) << c.tokens;
        EXPECT_EQ(result.timings.count(c.key), 1u);
        const auto& in = chain.seen[c.key];
        const auto idsSeen = in.multiArray("input_ids").toFloats();
        const auto maskSeen = in.multiArray("attention_mask").toFloats();
        ASSERT_EQ(static_cast<int64_t>(idsSeen.size()), c.width);
        // Positions past the real tokens carry id 0 and mask 0; for example, 20 tokens in bucket
        // 32 leave 12 padded slots.
        for (std::size_t j = 0; j < idsSeen.size(); ++j) {
            EXPECT_EQ(idsSeen[j], j < c.tokens ? ids[j] : 0) << c.tokens << " " << j;
            EXPECT_EQ(maskSeen[j], j < c.tokens ? 1 : 0) << c.tokens << " " << j;
        }
        // Only the real tokens' encodings go on, unpadded.
        EXPECT_EQ(chain.seen["PostAlbert"].multiArray("bert_dur").shape(), (ml::Shape{1, static_cast<int64_t>(c.tokens), 768}));
        EXPECT_EQ(chain.seen["PostAlbert"].multiArray("input_ids").shape(), (ml::Shape{1, static_cast<int64_t>(c.tokens)}));
    }
}

TEST(KokoroAneV3PipelineTest, DurationsRoundAndBound) {
    FakeV3Chain chain;
    auto pipeline = chain.pipeline();
    // As checked below, 0.0, 0.4 and 0.5 become 1, 1.5 becomes 2 and 2.5 becomes 3, so no token
    // gets zero frames and halves go up; the total is 8 frames, or 4800 samples at 600 per frame.
    chain.script.durations = [](int64_t) { return std::vector<float>{0.0f, 0.4f, 0.5f, 1.5f, 2.5f}; };
    const auto result = pipeline.synthesize(tokens(5), style, 1.0f);
    EXPECT_EQ(result.predictedDurations, (std::vector<int32_t>{1, 1, 1, 2, 3}));
    EXPECT_EQ(result.acousticFrames, 8);
    EXPECT_EQ(result.samples.size(), 8u * 600);
    // Alignment receives the rounded durations, not the raw predictions.
    EXPECT_EQ(chain.seen["Alignment"].multiArray("pred_dur").toFloats(), (std::vector<float>{1, 1, 1, 2, 3}));

    // Unlike the small values rounded above, a negative value, a value above 2000, a non-finite
    // value or a wrong count is refused outright, and a total of 2001 frames is refused with its
    // own message.
    const struct {
        std::vector<float> durations;
        std::string error;
    } bad[] = {
        {{1.0f, -0.01f}, "Invalid predicted durations"},
        {{1.0f, 2000.5f}, "Invalid predicted durations"},
        {{1.0f, NAN}, "Invalid predicted durations"},
        // A model that predicts a count other than one per token breaks its contract.
        {{1.0f, 1.0f, 1.0f}, "Invalid predicted durations"},
        {durationsSumming(2, 2001), "Audio exceeds 2000-frame limit"},
    };
    for (const auto& c : bad) {
        chain.script.durations = [&](int64_t) { return c.durations; };
        EXPECT_EQ(pipelineFailure([&] { pipeline.synthesize(tokens(2), style, 1.0f); }).second, c.error);
    }
    // Exactly 2000 frames is allowed and yields 1,200,000 samples.
    chain.script.durations = [](int64_t) { return durationsSumming(2, 2000); };
    EXPECT_EQ(pipeline.synthesize(tokens(2), style, 1.0f).samples.size(), 2000u * 600);
}

TEST(KokoroAneV3PipelineTest, DecoderBucketPicksTheRoute) {
    FakeV3Chain chain;
    auto pipeline = chain.pipeline();
    // Frame totals up to 120 use decoder bucket 120 and totals up to 200 use bucket 200; anything
    // above 200 falls back to the legacy route through Noise, Vocoder and Tail.
    const struct {
        int64_t frames;
        std::optional<int64_t> bucket;
    } cases[] = {{120, 120}, {121, 200}, {200, 200}, {201, std::nullopt}};
    for (const auto& c : cases) {
        chain.order.clear();
        chain.script.durations = [&](int64_t n) { return durationsSumming(n, c.frames); };
        const auto result = pipeline.synthesize(tokens(10), style, 1.0f);
        EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(600 * c.frames));
        EXPECT_EQ(result.usedFastVocoder, c.bucket.has_value());
        if (!c.bucket) {
            EXPECT_EQ(chain.order, (std::vector<std::string>{"Albert_32", "PostAlbert", "Alignment", "Prosody", "Noise",
                                                             "Vocoder", "Tail"}));
            // No native-source timing is recorded on the legacy route.
            EXPECT_EQ(result.timings.count("NativeSource"), 0u);
            EXPECT_EQ(chain.seen["Noise"].multiArray("style_timbre").value(127), style[127]);
            continue;
        }
        const std::string key = "Decoder_" + std::to_string(*c.bucket);
        EXPECT_EQ(chain.order, (std::vector<std::string>{"Albert_32", "PostAlbert", "Alignment", "Prosody", key,
                                                         "SourceGenerator"}));
        EXPECT_EQ(result.timings.count("NativeSource"), 1u);
        EXPECT_EQ(result.timings.count("Tail"), 0u);
        const auto& decoder = chain.seen[key];
        const auto mask = decoder.multiArray("mask").toFloats();
        ASSERT_EQ(static_cast<int64_t>(mask.size()), *c.bucket);
        // The decoder mask is 1 for real frames and 0 for the bucket's padding; for example, 121
        // frames in bucket 200 leave 79 zeros.
        for (int64_t j = 0; j < *c.bucket; ++j) ASSERT_EQ(mask[j], j < c.frames ? 1.0f : 0.0f) << j;
        EXPECT_EQ(decoder.multiArray("asr").shape(), (ml::Shape{1, 4, *c.bucket}));
        const auto f0 = decoder.multiArray("F0_curve");
        // F0 carries two values per frame, and the fake prosody curve is 100 + i at index i, so
        // the last real value is 100 + 2·frames − 1, followed by zeros when the bucket has room.
        EXPECT_EQ(f0.shape(), (ml::Shape{1, 2 * *c.bucket}));
        // Resizing keeps the curve and fills the rest of the bucket with zeros.
        EXPECT_EQ(f0.value(2 * c.frames - 1), 100.0 + 2 * c.frames - 1);
        if (c.frames < *c.bucket) {
            EXPECT_EQ(f0.value(2 * c.frames), 0.0);
        }
        EXPECT_EQ(decoder.multiArray("style_timbre").value(0), 0.0);

        // The harmonic spectrum is the native source's answer for the prosody model's F0.
        const auto& generator = chain.seen["SourceGenerator"];
        const ml::MultiArray har = generator.multiArray("har");
        // The curve's 2·frames values become 600·frames samples at 300 per value, and the spectrum
        // has samples/5 + 1 frames of 22 rows; for example, 120 frames give 72000 samples and
        // 14401 spectrum frames.
        EXPECT_EQ(har.shape(), (ml::Shape{1, 22, 120 * c.frames + 1}));
        std::vector<float> curve(static_cast<std::size_t>(2 * c.frames));
        for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = 100.0f + static_cast<float>(i);
        const KokoroAneV3NativeSource source(kokoro_test::dftParameters());
        // Exact equality requires the pipeline to build har from the same parameters with the same
        // waveform-then-spectrum steps used here.
        EXPECT_EQ(har.toFloats(), source.spectrum(source.waveform(curve)));
        EXPECT_EQ(generator.multiArray("features").shape(), (ml::Shape{1, 8, 2 * c.frames}));
    }
}

TEST(KokoroAneV3PipelineTest, SourceGeneratorForms) {
    // Without "audio" the generator's "x_pre" goes through the tail, and the route stays the fast one.
    {
        FakeV3Chain chain;
        chain.script.generator = FakeV3Chain::Generator::xPreOnly;
        auto pipeline = chain.pipeline();
        const auto result = pipeline.synthesize(tokens(10), style, 1.0f);
        EXPECT_TRUE(result.usedFastVocoder);
        EXPECT_EQ(chain.order.back(), "Tail");
        // 6000 samples are the fake's 10 frames at 600 samples each.
        EXPECT_EQ(result.samples.size(), 6000u);
    }
    {
        FakeV3Chain chain;
        chain.script.generator = FakeV3Chain::Generator::waveform;
        auto pipeline = chain.pipeline();
        EXPECT_EQ(pipeline.synthesize(tokens(10), style, 1.0f).samples.size(), 6000u);
        // When the generator returns the waveform itself, no Tail runs after it.
        EXPECT_EQ(chain.order.back(), "SourceGenerator");
    }
    {
        FakeV3Chain chain;
        chain.script.generator = FakeV3Chain::Generator::nothing;
        auto pipeline = chain.pipeline();
        // With neither output present, the error names x_pre as the missing output.
        EXPECT_EQ(pipelineFailure([&] { pipeline.synthesize(tokens(10), style, 1.0f); }),
                  std::make_pair(KokoroAneV3Error::Kind::missingOutput, std::string("x_pre")));
    }
    // The "ref_s" form takes the whole style row and all-ones masks; the weights follow the declared layout.
    for (const bool channelsFirst : {true, false}) {
        FakeV3Chain chain;
        chain.script.refS = true;
        chain.script.weightsChannelsFirst = channelsFirst;
        auto pipeline = chain.pipeline();
        pipeline.synthesize(tokens(10), style, 1.0f);
        const auto& in = chain.seen["SourceGenerator"];
        EXPECT_EQ(in.multiArray("ref_s").toFloats(), style);
        // Ten frames give x_pre 20 time steps, two per frame.
        EXPECT_EQ(in.multiArray("x_pre").shape(), (ml::Shape{1, 8, 20}));
        // The lengths are 20, 10·20 and 60·20 + 1.
        const std::pair<std::string, int64_t> masks[] = {{"mask", 20}, {"mask_x10", 200}, {"mask_x60", 1201}};
        for (const auto& [name, length] : masks) {
            const auto mask = in.multiArray(name);
            EXPECT_EQ(mask.shape(), (ml::Shape{1, 1, length})) << name;
            EXPECT_EQ(mask.toFloats(), std::vector<float>(static_cast<std::size_t>(length), 1.0f)) << name;
        }
        const auto x10 = in.multiArray("weights_x10");
        const auto x60 = in.multiArray("weights_x60");
        // channelsFirst decides whether the length sits on the last axis or the middle axis of the
        // weights.
        EXPECT_EQ(x10.shape(), channelsFirst ? (ml::Shape{1, 1, 200}) : (ml::Shape{1, 200, 1}));
        EXPECT_EQ(x60.shape(), channelsFirst ? (ml::Shape{1, 1, 1201}) : (ml::Shape{1, 1201, 1}));
        EXPECT_EQ(x10.dataType(), ml::DataType::float16);
        EXPECT_EQ(x60.value(1200), 0.0009765625);
    }
}

TEST(KokoroAneV3PipelineTest, ContractBreaksStopTheSynthesis) {
    // Taken together, the cases require the F0 output to hold exactly two values per frame and the
    // audio to be full-length and finite.
    const struct {
        std::function<void(FakeV3Chain::Script&)> breakIt;
        KokoroAneV3Error::Kind kind;
        std::string message;
    } cases[] = {
        // Ten tokens in bucket 32: one value short of the ten tokens' encodings.
        {[](auto& s) { s.bertShortBy = 22 * 768 + 1; }, KokoroAneV3Error::Kind::invalidInput, "Invalid Albert output"},
        {[](auto& s) { s.f0PerFrame = 1; }, KokoroAneV3Error::Kind::invalidInput, "Invalid F0 output"},
        {[](auto& s) { s.f0PerFrame = 3; }, KokoroAneV3Error::Kind::invalidInput, "Invalid F0 output"},
        {[](auto& s) { s.audioShortBy = 1; }, KokoroAneV3Error::Kind::invalidInput, "Invalid audio output"},
        {[](auto& s) { s.audioNaN = true; }, KokoroAneV3Error::Kind::invalidInput, "Invalid audio output"},
        {[](auto& s) { s.alignmentWithoutAsr = true; }, KokoroAneV3Error::Kind::missingOutput, "asr"},
    };
    // Each case gets a fresh chain, so only the one broken contract is in force.
    for (const auto& c : cases) {
        FakeV3Chain chain;
        c.breakIt(chain.script);
        auto pipeline = chain.pipeline();
        EXPECT_EQ(pipelineFailure([&] { pipeline.synthesize(tokens(10), style, 1.0f); }), std::make_pair(c.kind, c.message));
    }
    // Both routes check the audio.
    FakeV3Chain chain;
    chain.script.audioShortBy = 1;
    // 300 frames is above the largest decoder bucket, so this short audio comes through the legacy
    // route.
    chain.script.durations = [](int64_t n) { return durationsSumming(n, 300); };
    auto pipeline = chain.pipeline();
    EXPECT_EQ(pipelineFailure([&] { pipeline.synthesize(tokens(10), style, 1.0f); }).second, "Invalid audio output");

    auto models = chain.models();
    models.erase("Prosody");
    // Built directly from a model map with bucket lists {32} and {120}, a pipeline lacking Prosody
    // still constructs, and synthesize reports the missing model by name.
    KokoroAneV3Pipeline partial(models, {32}, {120}, KokoroAneV3NativeSource(kokoro_test::dftParameters()));
    EXPECT_EQ(pipelineFailure([&] { partial.synthesize(tokens(10), style, 1.0f); }),
              std::make_pair(KokoroAneV3Error::Kind::missingModel, std::string("Prosody")));
}

TEST(KokoroAneV3PipelineTest, CancellationStopsBetweenModelsAndLeavesThePipelineUsable) {
    FakeV3Chain chain;
    std::stop_source stop;
    // The stop is requested inside PostAlbert, and the expectations below require the throw to
    // come before Alignment runs.
    chain.script.duringPostAlbert = [&] { stop.request_stop(); };
    auto pipeline = chain.pipeline();
    EXPECT_THROW(pipeline.synthesize(tokens(10), style, 1.0f, stop.get_token()), CancellationError);
    EXPECT_EQ(chain.order.back(), "PostAlbert");
    chain.script.duringPostAlbert = nullptr;
    // The same pipeline still produces the full 6000 samples after a cancelled call.
    EXPECT_EQ(pipeline.synthesize(tokens(10), style, 1.0f).samples.size(), 6000u);

    // Concurrent callers are served one at a time and all get their audio.
    std::vector<std::thread> threads;
    // The counter is atomic because the three threads increment it concurrently.
    std::atomic<int> good{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            if (pipeline.synthesize(tokens(10), style, 1.0f).samples.size() == 6000u) ++good;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good, 3);
}

TEST(KokoroAneV3PipelineTest, ConstructionFromFoldersDiscoversBucketsAndCompilesPackages) {
    TempDir dir;
    const fs::path base = dir / "base", fast = dir / "fast", decoder = dir / "decoder";
    for (const auto& folder : {base, fast, decoder}) fs::create_directories(folder);
    ml::ModelDescription description;
    // A one-input, one-output description lets a tiny model returning y = x be copied under every
    // model name the constructor looks for.
    description.inputs = {{"x", ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"y", ml::DataType::float32, {1}, {}, {}}};
    const fs::path tiny = dir / "tiny";
    ml::BundleBuilder::write(tiny, "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                                   "    return {\"y\": inputs[\"x\"]}\n",
                             description);
    const auto place = [&](const fs::path& target) { fs::copy(tiny, target, fs::copy_options::recursive); };
    for (const char* name : {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody_v2", "KokoroNoise_v2",
                             "KokoroVocoder", "KokoroTail_v2"})
        place(base / (std::string(name) + ".mlmodelc"));
    place(fast / "KokoroAlbert_32.mlmodelc");
    place(fast / "KokoroAlbert_32.mlpackage");
    // Bucket 64 exists only as a package, so the constructor has to compile it.
    place(fast / "KokoroAlbert_64.mlpackage");
    // Folders with an empty bucket number, a non-numeric one or a foreign extension must be
    // ignored, which is why only 32 and 64 are discovered.
    fs::create_directories(fast / "KokoroAlbert_.mlpackage");
    fs::create_directories(fast / "KokoroAlbert_x1.mlmodelc");
    fs::create_directories(fast / "KokoroAlbert_12.json");
    place(fast / "KokoroSourceGenerator.mlmodelc");
    place(decoder / "KokoroDecoderPre_120.mlmodelc");
    place(decoder / "KokoroDecoderPre_200.mlmodelc");
    writeFile(fast / "native-source.json", kokoro_test::nativeSourceJson(kokoro_test::dftParameters()));

    {
        // The surrounding scope ends the pipeline before the folder is inspected.
        KokoroAneV3Pipeline pipeline(base, fast, decoder);
        EXPECT_EQ(pipeline.albertBuckets(), (std::vector<int>{32, 64}));
        EXPECT_EQ(pipeline.decoderBuckets(), (std::vector<int>{120, 200}));
    }
    // The package-only bucket was compiled beside its package, and no staging folder is left behind.
    EXPECT_TRUE(fs::exists(fast / "KokoroAlbert_64.mlmodelc" / "model.json"));
    for (const auto& entry : fs::directory_iterator(fast)) {
        EXPECT_EQ(entry.path().string().find(".mlmodelc."), std::string::npos) << entry.path();
    }
    fs::remove_all(fast / "KokoroAlbert_64.mlpackage");
    // With its package gone, bucket 64 still loads from the compiled folder made earlier.
    EXPECT_NO_THROW(KokoroAneV3Pipeline(base, fast, decoder));

    fs::remove_all(base / "KokoroTail_v2.mlmodelc");
    // A missing base model is reported as missingModel, with the model name minus its extension as
    // the payload.
    EXPECT_EQ(pipelineFailure([&] { KokoroAneV3Pipeline(base, fast, decoder); }),
              std::make_pair(KokoroAneV3Error::Kind::missingModel, std::string("KokoroTail_v2")));
    for (const char* bucket : {"KokoroAlbert_32.mlmodelc", "KokoroAlbert_32.mlpackage", "KokoroAlbert_64.mlmodelc"})
        fs::remove_all(fast / bucket);
    // With no text-encoder bucket left at all, construction fails with the payload "Static
    // buckets".
    EXPECT_EQ(pipelineFailure([&] { KokoroAneV3Pipeline(base, fast, decoder); }),
              std::make_pair(KokoroAneV3Error::Kind::missingModel, std::string("Static buckets")));
}
