// The multilingual streaming recogniser's chunk step on a live stream: the CPU time of one 1.12 s chunk
// one minute into the stream and sixty minutes into it. Stand-in models of the real shapes (a joint of
// 13,088 logits, a speech rate of about 3.6 tokens a second, pauses that open and close rescue spans) do
// little work of their own, so the figures are the recogniser's own cost around them; a chunk's cost
// must not grow with the length of the stream.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/BenchSupport.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace {

using namespace vocalith;
namespace ml = platform::ml;

constexpr int64_t vocabulary = 13087;  // the blank follows the pieces
constexpr int64_t framesPerChunk = 14;
constexpr int64_t chunkSamples = 17920;
constexpr int64_t chunksPerMinute = 54;  // 60.48 s
constexpr int64_t framesPerToken = 4;

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The token a frame carries, or none: one every `framesPerToken` frames.
int64_t tokenOf(int64_t frame) {
    return frame % framesPerToken == 0 ? 1 + (frame / framesPerToken) % 5000 : -1;
}

SharedNemotronMultilingualModels standInModels(const std::filesystem::path& folder) {
    nlohmann::json pieces = nlohmann::json::object();
    for (int64_t id = 0; id < vocabulary; ++id) pieces[std::to_string(id)] = "\u2581w" + std::to_string(id);
    pieces[std::to_string(vocabulary)] = "<blank>";
    std::ofstream(folder / "tokenizer.json") << pieces.dump();

    SharedNemotronMultilingualModels set;
    set.config.encoderDim = 4;
    set.config.decoderHidden = 3;
    set.config.cacheChannelShape = {1, 2, 3, 4};
    set.config.cacheTimeShape = {1, 2, 4, 3};
    set.tokenizer = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                          std::unordered_set<int64_t>{});
    const auto f32 = ml::DataType::float32;
    const auto i32 = ml::DataType::int32;

    // The encoder numbers the stream's frames in channel 0 of its output.
    ml::ModelDescription encoder;
    encoder.inputs = {{"mel", f32, {1, 128, 121}, {}, {}},
                      {"mel_length", i32, {1}, {}, {}},
                      {"cache_channel", f32, {1, 2, 3, 4}, {}, {}},
                      {"cache_time", f32, {1, 2, 4, 3}, {}, {}},
                      {"cache_len", i32, {1}, {}, {}},
                      {"prompt_id", i32, {1}, {}, {}}};
    encoder.outputs = {{"encoded", f32, {1, 4, framesPerChunk}, {}, {}},
                       {"cache_channel_out", f32, {1, 2, 3, 4}, {}, {}},
                       {"cache_time_out", f32, {1, 2, 4, 3}, {}, {}},
                       {"cache_len_out", i32, {1}, {}, {}}};
    auto frames = std::make_shared<int64_t>(0);
    set.encoder = ml::FunctionModel::make(encoder, [frames](const ml::FeatureProvider& in, ml::ModelState*) {
        ml::MultiArray encoded(ml::Shape{1, 4, framesPerChunk}, ml::DataType::float32);
        for (int64_t t = 0; t < framesPerChunk; ++t) encoded.setValue(t, double((*frames)++));
        ml::MultiArray length(ml::Shape{1}, ml::DataType::int32);
        length.setValue(int64_t{0}, in.multiArray("cache_len").value(int64_t{0}) + 1);
        return ml::FeatureProvider{{"encoded", encoded},
                                   {"cache_channel_out", in.multiArray("cache_channel")},
                                   {"cache_time_out", in.multiArray("cache_time")},
                                   {"cache_len_out", length}};
    });

    // The fused step emits a frame's token once, then blank; its logits are one array it rewrites.
    const ml::Shape state{2, 1, 3};
    ml::ModelDescription step;
    step.inputs = {{"token", i32, {1, 1}, {}, {}},
                   {"token_length", i32, {1}, {}, {}},
                   {"h_in", f32, state, {}, {}},
                   {"c_in", f32, state, {}, {}},
                   {"encoder", f32, {1, 4, 1}, {}, {}}};
    step.outputs = {{"logits", f32, {1, vocabulary + 1}, {}, {}},
                    {"h_out", f32, state, {}, {}},
                    {"c_out", f32, state, {}, {}}};
    auto logits = std::make_shared<ml::MultiArray>(ml::Shape{1, vocabulary + 1}, ml::DataType::float32);
    auto winner = std::make_shared<int64_t>(0);
    set.decoderJoint =
        ml::FunctionModel::make(step, [logits, winner](const ml::FeatureProvider& in, ml::ModelState*) {
            const auto frame = static_cast<int64_t>(in.multiArray("encoder").value(int64_t{0}));
            const auto last = static_cast<int64_t>(in.multiArray("token").value(int64_t{0}));
            const int64_t token = tokenOf(frame);
            const int64_t chosen = token >= 0 && token != last ? token : vocabulary;
            float* scores = logits->data<float>();
            scores[*winner] = 0.0f;
            scores[chosen] = 5.0f;
            *winner = chosen;
            return ml::FeatureProvider{
                {"logits", *logits}, {"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
        });
    return set;
}

// A chunk of speech-like sound with a pause at its end, so that rescue spans open and close.
std::vector<float> chunkAudio() {
    std::vector<float> samples(chunkSamples, 0.0f);
    for (int64_t i = 0; i < chunkSamples - 5 * 1280; ++i) {
        samples[static_cast<std::size_t>(i)] =
            0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * double(i) / 16000.0));
    }
    return samples;
}

// Median CPU seconds of the chunks of the minute that ends at `minute`.
double medianChunk(const std::vector<double>& chunkCpu, int64_t minute) {
    const auto end = static_cast<std::ptrdiff_t>(minute * chunksPerMinute);
    return bench::median(
        std::vector<double>(chunkCpu.begin() + end - chunksPerMinute, chunkCpu.begin() + end));
}

void BM_ChunkCostAlongTheStream(benchmark::State& state) {
    AppLogger::setMinimumLevel(AppLogger::Level::warning);
    const bench::ScratchFolder scratch;
    const std::vector<float> audio = chunkAudio();
    std::vector<bench::RunTime> early;
    std::vector<bench::RunTime> late;
    std::size_t partials = 0;
    std::size_t lastLength = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int run = 0; run < bench::runCount(3); ++run) {
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadFromShared(standInModels(scratch.path()));
            // A live listener: every chunk that emits hands over the whole transcript so far.
            manager.setPartialCallback([&](const std::string& text) {
                ++partials;
                lastLength = text.size();
            });
            std::vector<double> chunkCpu;
            chunkCpu.reserve(60 * chunksPerMinute);
            for (int64_t chunk = 0; chunk < 60 * chunksPerMinute; ++chunk) {
                const double before = threadCpuSeconds();
                manager.process(std::span<const float>(audio));
                chunkCpu.push_back(threadCpuSeconds() - before);
            }
            const double one = medianChunk(chunkCpu, 1);
            const double sixty = medianChunk(chunkCpu, 60);
            early.push_back({one, one, 0});
            late.push_back({sixty, sixty, 0});
            if (manager.getTokenTimings().size() < 60 * chunksPerMinute * 3) {
                std::fprintf(stderr, "the stand-in stream emitted only %zu tokens\n",
                             manager.getTokenTimings().size());
                std::abort();
            }
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    bench::printRatio(
        "multilingual streaming chunk step, 1.12 s chunk at 60 min of stream (ours) vs at 1 min (peer)", late,
        early, "the same recogniser one minute into the stream");
    std::printf(
        "figure | multilingual streaming chunk step | median CPU per chunk: %.3f ms at 1 min, %.3f ms at 60 "
        "min | %zu partial transcripts, the last %zu bytes\n",
        bench::median(bench::cpus(early)) * 1e3, bench::median(bench::cpus(late)) * 1e3, partials,
        lastLength);
}

}  // namespace

BENCHMARK(BM_ChunkCostAlongTheStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
