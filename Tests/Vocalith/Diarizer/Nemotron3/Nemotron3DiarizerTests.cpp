#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::TempDir;
using quillet::test::writeFile;

// Chunks of 4 encoder frames (32 mel frames) with 2 frames of look-ahead, a 4-frame FIFO and a 16-slot
// cache, so a few seconds of audio overflow both buffers.
Nemotron3Config tinyConfig() { return Nemotron3Config(4, 0, 2, 4, 16, 4, "Nemotron3Diarizer_tiny.mlmodelc", false); }

// A stand-in with the real model's contract: embeddings are the chunk's mel frames averaged per encoder
// frame, rows come in compacted order (valid cache rows, valid FIFO rows, the chunk, padding), and every
// row's probabilities lean on the buffered rows, so results depend on the state carried between chunks.
const char* kTinySource = R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    chunk = inputs["chunk"][0]
    s = int(inputs["spkcache_lengths"][0])
    f = int(inputs["fifo_lengths"][0])
    embs = chunk.reshape(6, 8, 128).mean(1).repeat(1, 4)
    buffered = torch.cat([inputs["spkcache"][0][:s], inputs["fifo"][0][:f]], 0)
    seq = torch.cat([buffered, embs], 0)
    seq = torch.cat([seq, torch.zeros(26 - seq.size(0), 512)], 0)
    context = torch.zeros(8)
    if s + f > 0:
        context = buffered[:, 0:8].mean(0)
    preds = torch.sigmoid(seq[:, 0:8] * 0.5 + 4.0 + 0.05 * context)
    return {"speaker_preds": preds.unsqueeze(0), "speaker_preds_10ms": preds.repeat_interleave(8, 0).unsqueeze(0),
            "chunk_pre_encode_embs": embs.unsqueeze(0)}
)";

class Nemotron3TinyModelTest : public testing::Test {
protected:
    void SetUp() override {
        const auto config = tinyConfig();
        ml::ModelDescription description;
        const auto f32 = ml::DataType::float32;
        const auto i32 = ml::DataType::int32;
        description.inputs = {{"chunk", f32, {1, 48, 128}, {}, {}},        {"chunk_lengths", i32, {1}, {}, {}},
                              {"spkcache", f32, {1, 16, 512}, {}, {}},     {"spkcache_lengths", i32, {1}, {}, {}},
                              {"fifo", f32, {1, 4, 512}, {}, {}},          {"fifo_lengths", i32, {1}, {}, {}}};
        description.outputs = {{"speaker_preds", f32, {1, 26, 8}, {}, {}},
                               {"speaker_preds_10ms", f32, {1, 208, 8}, {}, {}},
                               {"chunk_pre_encode_embs", f32, {1, 6, 512}, {}, {}}};
        ml::BundleBuilder::write(folder / config.modelFileName, kTinySource, description);
        std::string silence(2048, '\0');
        const float minusOne = -1.0f;
        for (std::size_t i = 0; i < silence.size(); i += 4) std::memcpy(&silence[i], &minusOne, 4);
        writeFile(folder / "learnable_sil_emb.bin", silence);
    }

    Nemotron3Models load() const { return Nemotron3Models::load(tinyConfig(), folder, ml::ComputeUnits::cpuOnly); }

    // Noise bursts and silences, so some chunks speak and the cache has something to choose from.
    static std::vector<float> recording(std::size_t samples) {
        std::mt19937 generator(7);
        std::normal_distribution<float> noise(0.0f, 0.2f);
        std::vector<float> audio(samples, 0.0f);
        for (std::size_t i = 0; i < samples; ++i) {
            if ((i / 4000) % 3 != 2) audio[i] = noise(generator) * static_cast<float>((i / 4000) % 3 + 1);
        }
        return audio;
    }

    static std::vector<float> stream(Nemotron3Diarizer& diarizer, const std::vector<float>& audio, std::size_t block) {
        std::vector<float> rows;
        const auto take = [&](const std::vector<Nemotron3ChunkResult>& results) {
            for (const auto& result : results) {
                EXPECT_EQ(result.probabilities.size(), static_cast<std::size_t>(result.frameCount * 8));
                rows.insert(rows.end(), result.probabilities.begin(), result.probabilities.end());
            }
        };
        for (std::size_t at = 0; at < audio.size(); at += block) {
            const std::size_t count = std::min(block, audio.size() - at);
            diarizer.appendAudio(std::span<const float>(audio.data() + at, count));
            take(diarizer.processBufferedAudio());
        }
        take(diarizer.finishStream());
        return rows;
    }

    TempDir temp;
    fs::path folder = temp / "nemotron";
};

TEST_F(Nemotron3TinyModelTest, ChunkInputsAndOutputsFollowTheContract) {
    const auto config = tinyConfig();
    const auto models = load();
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 1;
    state.spkcache.assign(state.spkcache.size(), 3.0f);
    state.fifo.assign(state.fifo.size(), 5.0f);
    // 45 valid mel frames of 1.0, given as a longer array: what lies past the chunk array is cut.
    std::vector<float> chunk(45 * 128, 1.0f);
    chunk.resize(48 * 128, 0.0f);
    chunk.resize(100 * 128, 9.0f);
    std::vector<float> shortChunk(45 * 128, 1.0f);
    for (const auto* input : {&chunk, &shortChunk}) {
        const auto out = models.run(*input, 45, state, config);
        EXPECT_EQ(out.chunkLength, 6);  // ceil(45 / 8)
        ASSERT_EQ(out.chunkEmbeddings.size(), 6u * 512);
        ASSERT_EQ(out.predictions.size(), 26u * 8);
        ASSERT_EQ(out.highResPredictions.size(), 26u * 8 * 8);
        // Encoder frame 5 averages mel frames 40-44 (1.0) and 45-47 (zeros after the chunk).
        EXPECT_FLOAT_EQ(out.chunkEmbeddings[5 * 512], 5.0f / 8.0f);
        const auto sigmoid = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };
        const float context = (3.0f + 3.0f + 5.0f) / 3.0f * 0.05f;
        EXPECT_NEAR(out.predictions[0], sigmoid(3.0f * 0.5f + 4.0f + context), 1e-5);
        EXPECT_NEAR(out.predictions[2 * 8], sigmoid(5.0f * 0.5f + 4.0f + context), 1e-5);
        EXPECT_NEAR(out.predictions[3 * 8], sigmoid(1.0f * 0.5f + 4.0f + context), 1e-5);
        EXPECT_EQ(out.highResPredictions[3 * 64], out.predictions[3 * 8]);
    }
    try {
        models.runSplit(chunk, 45, state, config);
        FAIL() << "runSplit ran a monolithic bundle";
    } catch (const Nemotron3Error& error) {
        EXPECT_STREQ(error.what(), "Invalid Nemotron 3 diarization state: runSplit called on a non-split configuration");
    }
}

TEST_F(Nemotron3TinyModelTest, RejectedBackingsAreDroppedOnceAndUndeclaredOutputsReadBack) {
    const auto config = tinyConfig();
    auto description = load().model()->description();
    // The 10 ms output has a row more than the bundle's backing can take; the embeddings are not declared
    // at all, so they get a Float16 backing.
    description.outputs.pop_back();
    description.outputs[1].shape = {1, 209, 8};
    auto calls = std::make_shared<int>(0);
    const auto model = ml::FunctionModel::make(description, [calls](const ml::FeatureProvider&, ml::ModelState*) {
        ++*calls;
        ml::MultiArray preds({1, 26, 8}, ml::DataType::float32);
        ml::MultiArray hires({1, 209, 8}, ml::DataType::float32);
        ml::MultiArray embs({1, 6, 512}, ml::DataType::float32);
        for (std::int64_t i = 0; i < embs.count(); ++i) embs.setValue(i, 0.5 + static_cast<double>(i % 512));
        return ml::FeatureProvider{{"speaker_preds", preds}, {"speaker_preds_10ms", hires},
                                   {"chunk_pre_encode_embs", embs}};
    });
    const Nemotron3Models models(config, model, std::vector<float>(512, 0.0f), std::nullopt, 0);
    const Nemotron3StreamingState state(config);
    quillet::test::CaptureFd capture;
    for (int chunk = 0; chunk < 3; ++chunk) {
        const auto out = models.run(std::vector<float>(48 * 128, 0.0f), 48, state, config);
        EXPECT_EQ(out.highResPredictions.size(), 209u * 8);
        ASSERT_EQ(out.chunkEmbeddings.size(), 6u * 512);
        EXPECT_EQ(out.chunkEmbeddings[5 * 512 + 7], 7.5f);
    }
    EXPECT_EQ(*calls, 4);  // one retry, then no backings at all
    const std::string log = capture.finish();
    const auto first = log.find("Output backings rejected (");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Output backings rejected (", first + 1), std::string::npos) << log;
}

TEST_F(Nemotron3TinyModelTest, SplitGraphPacksCacheFifoAndProjectedChunk) {
    const Nemotron3Config config(4, 0, 2, 4, 16, 4, "Nemotron3Diarizer_tiny_split.mlmodelc", true);
    ml::ModelDescription description;
    const auto f32 = ml::DataType::float32;
    description.inputs = {{"packed", f32, {1, 26, 512}, {}, {}},
                          {"attn_bias", f32, {1, 1, 1, 26}, {}, {}},
                          {"output_mask", f32, {1, 26, 1}, {}, {}}};
    description.outputs = {{"speaker_preds", f32, {1, 26, 8}, {}, {}}, {"speaker_preds_10ms", f32, {1, 208, 8}, {}, {}}};
    // Echoes its inputs: column 0 the packed row, 1 the mask, 2 the bias.
    ml::BundleBuilder::write(folder / config.modelFileName, R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    rows = torch.zeros(26, 8)
    rows[:, 0] = inputs["packed"][0][:, 0]
    rows[:, 1] = inputs["output_mask"][0][:, 0]
    rows[:, 2] = inputs["attn_bias"][0][0][0]
    return {"speaker_preds": rows.unsqueeze(0), "speaker_preds_10ms": rows.repeat_interleave(8, 0).unsqueeze(0)}
)", description);
    // Output 0 of the projection is the mean of the 1,024 stacked values; the others are 0.
    std::vector<float> projection(1024 * 512, 0.0f);
    for (std::size_t i = 0; i < 1024; ++i) projection[i * 512] = 1.0f / 1024.0f;
    writeFile(folder / "pre_encode_proj_t.bin",
              std::string(reinterpret_cast<const char*>(projection.data()), projection.size() * sizeof(float)));
    const auto models = Nemotron3Models::load(config, folder, ml::ComputeUnits::cpuOnly);
    ASSERT_TRUE(models.preEncodeProjection());

    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 1;
    state.spkcache.assign(state.spkcache.size(), 3.0f);
    state.fifo.assign(state.fifo.size(), 5.0f);
    std::vector<float> chunk(20 * 128, 1.0f);  // 20 mel frames: 3 encoder frames, the last half full
    const auto out = models.runSplit(chunk, 20, state, config);
    EXPECT_EQ(out.chunkLength, 3);
    ASSERT_EQ(out.chunkEmbeddings.size(), 6u * 512);
    EXPECT_FLOAT_EQ(out.chunkEmbeddings[2 * 512], 0.5f);
    ASSERT_EQ(out.predictions.size(), 26u * 8);
    const std::vector<float> packed = {3, 3, 5, 1, 1, 0.5f, 0};
    for (std::size_t row = 0; row < 26; ++row) {
        EXPECT_FLOAT_EQ(out.predictions[row * 8], row < packed.size() ? packed[row] : 0.0f) << row;
        EXPECT_EQ(out.predictions[row * 8 + 1], row < 6 ? 1.0f : 0.0f) << row;
        EXPECT_EQ(out.predictions[row * 8 + 2], row < 6 ? 0.0f : -30000.0f) << row;
    }
    // A length that no chunk can have is refused rather than rounded through an overflow.
    for (const std::int64_t length : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_THROW(models.runSplit(chunk, length, state, config), Nemotron3Error) << length;
    }
}

TEST_F(Nemotron3TinyModelTest, StepRefusesOffsetsOutsideTheChunkBeforeRunning) {
    const auto config = tinyConfig();
    const auto real = load().model();
    auto calls = std::make_shared<int>(0);
    const auto counted = ml::FunctionModel::make(real->description(), [real, calls](const ml::FeatureProvider& inputs, ml::ModelState*) {
        ++*calls;
        return real->prediction(inputs);
    });
    Nemotron3Diarizer diarizer(config, Nemotron3Models(config, counted, load().silenceEmbedding(), std::nullopt, 0));
    const std::vector<float> features(48 * 128, 0.5f);
    constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::int64_t, std::int64_t>> offsets = {{-8, 0}, {0, -1}, {49, 0}, {huge, huge}};
    for (const auto& [left, right] : offsets) {
        try {
            diarizer.step(features, 48, left, right);
            ADD_FAILURE() << left << ", " << right << " ran";
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.kind(), Nemotron3Error::Kind::invalidState) << error.what();
        }
    }
    EXPECT_EQ(*calls, 0);
    EXPECT_EQ(diarizer.step(features, 48, 0, 16).frameCount, 4 * 8);
}

TEST_F(Nemotron3TinyModelTest, StreamingInAnyBlocksMatchesTheWholeRecording) {
    const auto audio = recording(40000);  // 2.5 s: 251 mel frames, 8 chunks, the cache compressed
    const std::int64_t expectedRows = (40000 + 112) / 160 + 1;
    Nemotron3Diarizer diarizer(tinyConfig(), load());
    const auto whole = stream(diarizer, audio, audio.size());
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(expectedRows * 8));
    EXPECT_EQ(diarizer.streamedFrameCount(), expectedRows);
    EXPECT_TRUE(diarizer.finishStream().empty());
    EXPECT_THROW(diarizer.appendAudio(std::vector<float>(10, 0.0f)), Nemotron3Error);

    for (const std::size_t block : {1000u, 4096u, 777u}) {
        diarizer.reset();
        EXPECT_EQ(stream(diarizer, audio, block), whole) << block;
    }

    const auto complete = diarizer.processComplete(audio, std::nullopt);
    EXPECT_EQ(complete.frameCount, expectedRows);
    EXPECT_EQ(complete.probabilities, whole);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 8);

    // A mask without speech runs nothing and gives zeros; beyond a short mask is silence too.
    const auto silent = diarizer.processComplete(audio, std::vector<bool>(10, false));
    EXPECT_EQ(silent.frameCount, expectedRows);
    EXPECT_TRUE(std::all_of(silent.probabilities.begin(), silent.probabilities.end(), [](float p) { return p == 0; }));
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 8);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);

    const auto empty = diarizer.processComplete({}, std::nullopt);
    EXPECT_EQ(empty.frameCount, 0);
    diarizer.reset();
    EXPECT_TRUE(diarizer.finishStream().empty());
}

TEST_F(Nemotron3TinyModelTest, AFailedChunkLosesNoRows) {
    const auto config = tinyConfig();
    const auto audio = recording(40000);
    Nemotron3Diarizer reference(config, load());
    const auto expected = stream(reference, audio, audio.size());

    // The same model failing twice in a row (the bundle's retry without output backings fails too), then
    // once more in the last chunk.
    const auto real = load().model();
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto flaky = ml::FunctionModel::make(real->description(), [real, calls](const ml::FeatureProvider& inputs, ml::ModelState*) {
        const int call = ++*calls;
        if (call == 3 || call == 4 || call == 10) throw std::runtime_error("device lost");
        return real->prediction(inputs);
    });
    Nemotron3Models models(config, flaky, load().silenceEmbedding(), std::nullopt, 0);
    Nemotron3Diarizer diarizer(config, models);
    diarizer.appendAudio(audio);
    std::vector<float> rows;
    const auto take = [&](const std::vector<Nemotron3ChunkResult>& results) {
        for (const auto& result : results) rows.insert(rows.end(), result.probabilities.begin(), result.probabilities.end());
    };
    EXPECT_THROW(diarizer.processBufferedAudio(), std::runtime_error);
    take(diarizer.processBufferedAudio());
    EXPECT_THROW(diarizer.finishStream(), std::runtime_error);
    // The tail's frames were cut as final, so audio arriving now would not join them.
    EXPECT_THROW(diarizer.appendAudio(audio), Nemotron3Error);
    take(diarizer.finishStream());  // the retry finishes what the failure left
    EXPECT_EQ(rows.size(), expected.size());
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(calls->load(), 11);
    EXPECT_TRUE(diarizer.finishStream().empty());
}

// Outputs a broken model could give: the diarizer either fails with a Nemotron 3 error or gives exactly
// one row per mel frame, and never reads outside what the model returned.
TEST_F(Nemotron3TinyModelTest, HostileOutputsFailCleanlyOrKeepTheRowCount) {
    const auto config = tinyConfig();
    // Undeclared outputs, so the platform lets any shape through and the diarizer's own checks decide.
    auto description = load().model()->description();
    description.outputs.clear();
    struct Case {
        std::string name;
        ml::Shape preds, hires, embs;
        ml::DataType type;
        float value;
        bool fails;
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"NaN everywhere", {1, 26, 8}, {1, 208, 8}, {1, 6, 512}, ml::DataType::float32, nan, false},
        {"infinite everywhere", {1, 26, 8}, {1, 208, 8}, {1, 6, 512}, ml::DataType::float32, -inf, false},
        {"another rank and type", {208}, {26, 8, 8}, {6, 512}, ml::DataType::int32, 1, false},
        {"too few rows", {1, 3, 8}, {1, 208, 8}, {1, 6, 512}, ml::DataType::float32, 0.9f, true},
        {"too few 10 ms rows", {1, 26, 8}, {1, 7, 8}, {1, 6, 512}, ml::DataType::float32, 0.9f, true},
        {"too few embeddings", {1, 26, 8}, {1, 208, 8}, {1, 1, 512}, ml::DataType::float16, 0.9f, true},
        {"empty", {0}, {0}, {0}, ml::DataType::float32, 0, true},
    };
    const auto audio = recording(16000);
    const std::int64_t rows = (16000 + 112) / 160 + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = ml::FunctionModel::make(description, [c](const ml::FeatureProvider&, ml::ModelState*) {
            const auto filled = [&](const ml::Shape& shape) {
                ml::MultiArray array(shape, c.type);
                for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, c.value);
                return array;
            };
            return ml::FeatureProvider{{"speaker_preds", filled(c.preds)},
                                       {"speaker_preds_10ms", filled(c.hires)},
                                       {"chunk_pre_encode_embs", filled(c.embs)}};
        });
        Nemotron3Diarizer diarizer(config, Nemotron3Models(config, model, load().silenceEmbedding(), std::nullopt, 0));
        if (c.fails) {
            EXPECT_THROW(diarizer.processComplete(audio, std::nullopt), Nemotron3Error);
            continue;
        }
        const auto result = diarizer.processComplete(audio, std::nullopt);
        EXPECT_EQ(result.frameCount, rows);
        ASSERT_EQ(result.probabilities.size(), static_cast<std::size_t>(rows * 8));
        Nemotron3Diarizer::segments(result.probabilities, result.frameCount, 8, 0.5f, 0.01f, 0.2f);
    }
}

TEST(Nemotron3Diarizer, SegmentsFromProbabilities) {
    // Two speakers at 0.01 s a row, minimum 0.2 s: 20 rows are too short, 21 are enough.
    const auto rows = [](std::initializer_list<std::pair<int, float>> runs) {
        std::vector<float> values;
        for (const auto& [count, value] : runs) values.insert(values.end(), static_cast<std::size_t>(count), value);
        return values;
    };
    const auto speaker0 = rows({{5, 0.1f}, {21, 0.9f}, {30, 0.5f}, {20, 0.9f}, {4, 0.1f}, {25, 0.8f}});
    const auto speaker1 = rows({{3, 0.9f}, {2, 0.2f}, {100, 0.7f}});
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < speaker0.size(); ++i) {
        interleaved.push_back(speaker0[i]);
        interleaved.push_back(speaker1[i]);
    }
    const auto turns = Nemotron3Diarizer::segments(interleaved, 105, 2, 0.5f, 0.01f, 0.2f);
    // Sorted by start; the tie at 0.05 s keeps speaker order.
    const std::vector<Nemotron3Segment> expected = {{0, 0.05f, 0.26f}, {1, 0.05f, 1.05f}, {0, 0.8f, 1.05f}};
    ASSERT_EQ(turns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(turns[i].speakerIndex, expected[i].speakerIndex) << i;
        EXPECT_FLOAT_EQ(turns[i].startSeconds, expected[i].startSeconds) << i;
        EXPECT_FLOAT_EQ(turns[i].endSeconds, expected[i].endSeconds) << i;
    }
    // A frame count beyond the array reads only what is there.
    EXPECT_EQ(Nemotron3Diarizer::segments(interleaved, 100000, 2, 0.5f, 0.01f, 0.2f).size(), 3u);
    // A frame length that is no length gives no turns rather than NaN times to sort.
    for (const float frameSeconds : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        EXPECT_TRUE(Nemotron3Diarizer::segments(interleaved, 105, 2, 0.5f, frameSeconds, 0.0f).empty()) << frameSeconds;
    }
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

TEST(Nemotron3StreamingFrontend, OfflineChunksWaitForTheirWholeRightContext) {
    Nemotron3StreamingFrontend frontend(Nemotron3Config::offline());
    const auto feed = [&](std::size_t samples) { frontend.append(std::vector<float>(samples, 0.01f)); };
    feed(486495);
    EXPECT_FALSE(frontend.peekChunk(false));
    feed(1);  // 3,040 mel frames now exist
    auto chunk = frontend.peekChunk(false);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->length, 3040);
    EXPECT_EQ(chunk->rightOffset, 320);
    EXPECT_EQ(chunk->coreEnd, 2720);
    // Not consumed until committed.
    EXPECT_EQ(frontend.peekChunk(false)->coreEnd, 2720);
    frontend.commit(*chunk);

    feed(435199);
    EXPECT_FALSE(frontend.peekChunk(false));
    feed(1);
    chunk = frontend.peekChunk(false);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->coreEnd, 5440);
    frontend.commit(*chunk);

    // At the end the rest runs with whatever right context there is.
    chunk = frontend.peekChunk(true);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->coreEnd, frontend.melFramesComputed());
    EXPECT_EQ(chunk->rightOffset, 0);
    frontend.commit(*chunk);
    EXPECT_FALSE(frontend.peekChunk(true));
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

TEST(Nemotron3FeatureLoader, CutsTheChunksTheStreamingFrontEndCuts) {
    // Left context too, so the first chunks have less of it than the rest.
    const Nemotron3Config config(4, 2, 2, 4, 16, 4, "Nemotron3Diarizer_tiny.mlmodelc", false);
    std::vector<float> audio(12345);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (i % 7)));
    const auto whole = Nemotron3StreamingFrontend::makeExtractor(0.97f)->computeFlatTransposed(audio, 0.0f);
    Nemotron3FeatureLoader loader(config, whole.mel, whole.numFrames, whole.numFrames);

    Nemotron3StreamingFrontend frontend(config);
    frontend.append(audio);
    int chunks = 0;
    while (const auto streamed = frontend.peekChunk(true)) {
        frontend.commit(*streamed);
        const auto cut = loader.next();
        ASSERT_TRUE(cut) << chunks;
        EXPECT_EQ(cut->leftOffset, streamed->leftOffset) << chunks;
        EXPECT_EQ(cut->rightOffset, streamed->rightOffset) << chunks;
        EXPECT_EQ(cut->length, streamed->length) << chunks;
        EXPECT_EQ(cut->features, streamed->features) << chunks;
        EXPECT_EQ(loader.startFeat, streamed->coreEnd) << chunks;
        ++chunks;
    }
    EXPECT_EQ(chunks, 3);  // 78 mel frames in cores of 32
    EXPECT_FALSE(loader.next());

    // Lengths that claim more frames than the sequence holds read only what is there.
    Nemotron3FeatureLoader lying(config, std::vector<float>(10 * 128, 1.0f), 1000, 1000);
    const auto first = lying.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 10);
    EXPECT_EQ(first->features[10 * 128], 0.0f);
}

}  // namespace
}  // namespace vocalith
